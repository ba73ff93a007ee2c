// The core project runs modules as Node code, where the build's defines are not replaced in
// the source; they are given here as globals of the same values.
import { defines } from '../../vite.config'

for (const [name, value] of Object.entries(defines)) {
  if (!(name in globalThis)) Object.assign(globalThis, { [name]: JSON.parse(value) })
}
