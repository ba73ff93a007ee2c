/// <reference types="vite/client" />
declare const __BIOMETRIC_VAULT_PASSWORD__: string
declare module '*.vue' {
  import type { DefineComponent } from 'vue'
  const component: DefineComponent<object, object, unknown>
  export default component
}
declare module '*?library' {
  /** Runs the module's code the first time it is called and answers its exports. */
  const load: () => Promise<unknown>
  export default load
}
// jsPDF's on-demand helper, loaded only by name; its typings are not reachable through its exports.
declare module 'canvg'
