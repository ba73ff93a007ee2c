// What the shell injects into its script world: built on its own into one self-contained script
// (vite.shell.config.ts) that the executable embeds; the page's asset table never holds it.
import { carryCalls, type MessageHandler } from './carryCalls'

// Typed here alone: in that world, and nowhere in the page, the handler is there.
const shellWindow = window as unknown as Window & { webkit: { messageHandlers: { velmora: MessageHandler } } }
carryCalls(shellWindow, shellWindow.webkit.messageHandlers.velmora)
