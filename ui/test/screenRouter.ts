// Test support: a router on memory history where one path shows the screen under test and every
// other path a blank page, so that navigation from the screen can be read back.
import { createMemoryHistory, createRouter, type Router } from 'vue-router'
import { defineComponent, h, type Component } from 'vue'

const Blank = defineComponent({ render: () => h('div', { 'data-blank': '' }) })

/** The router opened at `at`; `route` is the path pattern that shows `screen`. */
export async function screenRouter(paths: string[], route: string, screen: Component, at: string): Promise<Router> {
  const router = createRouter({
    history: createMemoryHistory(),
    routes: paths.map((path) => ({ path, component: path === route ? screen : Blank })),
  })
  await router.push(at)
  await router.isReady()
  return router
}
