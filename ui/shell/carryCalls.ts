// The shell's side of the window's bridge. It runs in a script world of its own, the only one
// that holds the message handler, on the application's own page (top frame): no page script
// runs there, and only scripts of the page itself can dispatch events on its window.
import {
  CALL_EVENT,
  answerEvent,
  errorAnswer,
  isMessageCall,
  parseCall,
  refuseMessageCall,
} from '../bridge/bridgeProtocol'

export interface MessageHandler {
  postMessage(text: string): Promise<unknown>
}

export function carryCalls(win: Window, handler: MessageHandler): void {
  win.addEventListener(CALL_EVENT, (event) => {
    const call = parseCall((event as CustomEvent<unknown>).detail)
    if (!call) return
    const answer = (text: string) => win.dispatchEvent(new CustomEvent(answerEvent(call.id), { detail: text }))
    handler.postMessage(call.text).then(
      (text) => answer(String(text)),
      (e) => answer(errorAnswer(e)),
    )
  })
  win.addEventListener('message', (event) => {
    const m: unknown = event.data
    if (!isMessageCall(m) || !event.source) return
    ;(event.source as Window).postMessage(refuseMessageCall(m), '*')
  })
}
