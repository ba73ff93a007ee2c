// pdf.js extends the global Iterator, which engines without iterator helpers (Node 20, where
// the interface's unit tests run) lack. The webview has it; elsewhere the shared prototype of
// all built-in iterators stands in.
const scope = globalThis as { Iterator?: unknown }
if (typeof scope.Iterator === 'undefined') {
  const prototype = Object.getPrototypeOf(Object.getPrototypeOf([][Symbol.iterator]()))
  function Iterator() {}
  Iterator.prototype = prototype
  scope.Iterator = Iterator
}
export {}
