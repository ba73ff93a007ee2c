import { ref } from 'vue'

const STORAGE_KEY = 'sidebar-minimized'

function readStored(): boolean {
  try {
    return localStorage.getItem(STORAGE_KEY) === 'true'
  } catch {
    return false
  }
}

const isMinimized = ref(readStored())

function toggle(): void {
  isMinimized.value = !isMinimized.value
  try {
    localStorage.setItem(STORAGE_KEY, String(isMinimized.value))
  } catch {
    // storage unavailable: the width lasts for this page only
  }
}

export function useSidebarState() {
  return { isMinimized, toggle }
}
