import { createApp } from 'vue'
import './styles/main.css'
import App from './app/App.vue'
import { initTheme } from './components/useTheme'
import { i18n } from './i18n'
import { router } from './app/router'
import { installFoldedChunks } from './app/foldedChunks'
import { askKeyFilesEarly } from './vault/setUpAndUnlock'

installFoldedChunks()
askKeyFilesEarly()
// Theme first, so the first paint already has the stored choice.
initTheme()

createApp(App).use(router).use(i18n).mount('#app')
