// The page's way to the core in the window, for scripts that WebDriver runs in the page: a
// "velmora-call" event on the window, answered by a "velmora-answer-<number>" event (the shell's
// bridge script; ui/bridge/bridge.ts does the same). Defines `call(text)` for a call's JSON text and
// `command(cmd, args)`; both resolve with the parsed answer.
export const WINDOW_CALL = `
  let nextCall = 1000;
  const call = (text) => new Promise((ok) => {
    const id = nextCall++;
    window.addEventListener('velmora-answer-' + id, (e) => ok(JSON.parse(e.detail)), { once: true });
    window.dispatchEvent(new CustomEvent('velmora-call', { detail: id + ' ' + text }));
  });
  const command = (cmd, args = {}) => call(JSON.stringify({ cmd, args }));`
