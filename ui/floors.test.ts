// @vitest-environment node
// ui/ is built in floors, as src/ is: a floor imports only the floors below it that it names
// here, so that no import runs upward and a shared piece never reaches into what uses it.
import { readdirSync, readFileSync, statSync } from 'node:fs'
import { dirname, join, posix, relative } from 'node:path'
import { fileURLToPath } from 'node:url'
import ts from 'typescript'
import { parse } from 'vue/compiler-sfc'
import { describe, expect, test } from 'vitest'

const UI = dirname(fileURLToPath(import.meta.url))

/** The floors, lowest first, each with the floors it may import. `.` is the page's entry. */
const FLOORS: [floor: string, mayImport: string[]][] = [
  ['bridge', []],
  ['i18n', []],
  ['styles', []],
  ['data', ['bridge']],
  ['components', ['bridge', 'i18n']],
  ['documents', ['components']],
  ['pdf', ['bridge', 'i18n', 'components', 'documents']],
  ['vault', ['bridge', 'i18n', 'data', 'components']],
  ['views', ['bridge', 'i18n', 'data', 'components', 'documents', 'pdf', 'vault']],
  ['app', ['bridge', 'i18n', 'styles', 'data', 'components', 'documents', 'pdf', 'vault', 'views']],
  // The script of the shell's script world, built on its own: it shares only the bridge's framing.
  ['shell', ['bridge']],
  ['.', ['bridge', 'i18n', 'styles', 'data', 'components', 'documents', 'pdf', 'vault', 'views', 'app']],
]
/** The tests' own support: it may import any floor, and a test of any floor may import it. */
const TEST_SUPPORT = 'test'

const isTestCode = (file: string) => /\.test\.ts$|\.core\.ts$|\/testing\//.test(file) || floorOf(file) === TEST_SUPPORT

/** The floor of a file or folder below ui/: its first folder; the files beside ui/'s folders are
 *  the entry's. */
function floorOf(path: string): string {
  const [first, ...rest] = path.split('/')
  return rest.length === 0 && /\.[a-z]+$/.test(first) ? '.' : first
}

function sourceFiles(dir = UI): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name)
    if (statSync(path).isDirectory()) return sourceFiles(path)
    return /\.(ts|vue)$/.test(name) && !name.endsWith('.d.ts') ? [relative(UI, path).split('\\').join('/')] : []
  })
}

/** Every module a script names: imports and exports, `import()` and `import('…')` types, and the
 *  modules a test mocks or reads unmocked. */
function importedModules(code: string, fileName: string): string[] {
  const found: string[] = []
  const named = (node: ts.Node | undefined) => {
    if (node && ts.isStringLiteralLike(node)) found.push(node.text)
  }
  const visit = (node: ts.Node) => {
    if (ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) named(node.moduleSpecifier)
    else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument)) named(node.argument.literal)
    else if (ts.isCallExpression(node)) {
      const callee = node.expression
      const mocking =
        ts.isPropertyAccessExpression(callee) &&
        ts.isIdentifier(callee.expression) &&
        callee.expression.text === 'vi' &&
        ['mock', 'doMock', 'unmock', 'importActual', 'importMock'].includes(callee.name.text)
      if (callee.kind === ts.SyntaxKind.ImportKeyword || mocking) named(node.arguments[0])
    }
    ts.forEachChild(node, visit)
  }
  visit(ts.createSourceFile(fileName, code, ts.ScriptTarget.Latest, true, ts.ScriptKind.TS))
  return found
}

function scriptsOf(file: string): string {
  const text = readFileSync(join(UI, file), 'utf8')
  if (!file.endsWith('.vue')) return text
  const { descriptor } = parse(text, { filename: file })
  return [descriptor.script?.content ?? '', descriptor.scriptSetup?.content ?? ''].join('\n')
}

/** The file below ui/ a specifier names, or null for a package; `..` outside ui/ stays as it is. */
function target(specifier: string, from: string): string | null {
  const bare = specifier.replace(/\?.*$/, '')
  if (bare.startsWith('@/')) return bare.slice(2)
  if (!bare.startsWith('.')) return null
  return posix.normalize(posix.join(posix.dirname(from), bare))
}

interface Arrow {
  from: string
  to: string
  specifier: string
}

function arrows(): Arrow[] {
  return sourceFiles().flatMap((from) =>
    importedModules(scriptsOf(from), from).flatMap((specifier) => {
      const to = target(specifier, from)
      return to === null ? [] : [{ from, to, specifier }]
    }),
  )
}

const mayImport = new Map(FLOORS)

/** Why an import may not be, or null when it may. */
function refusal({ from, to }: Arrow): string | null {
  const floor = floorOf(from)
  if (floor === TEST_SUPPORT) return null
  if (to.startsWith('../')) return isTestCode(from) ? null : 'reaches outside ui/'
  const toFloor = floorOf(to)
  if (toFloor === floor) return null
  if (toFloor === TEST_SUPPORT) return isTestCode(from) ? null : 'is test support'
  const allowed = mayImport.get(floor)
  if (!allowed) return `stands in ${floor}/, which is on no floor`
  return allowed.includes(toFloor) ? null : `runs from ${floor}/ to ${toFloor}/`
}

describe('the floors of ui/', () => {
  test('the table itself runs downward only, and every folder of ui/ stands on it', () => {
    const order = FLOORS.map(([floor]) => floor)
    for (const [floor, allowed] of FLOORS)
      for (const lower of allowed) expect(order.indexOf(lower), `${floor} may import ${lower}`).toBeGreaterThan(-1)
    for (const [floor, allowed] of FLOORS)
      for (const lower of allowed) expect(order.indexOf(lower), `${floor} imports ${lower}, listed above it`).toBeLessThan(order.indexOf(floor))
    const folders = readdirSync(UI).filter((name) => statSync(join(UI, name)).isDirectory())
    expect(folders.filter((f) => f !== TEST_SUPPORT && !mayImport.has(f))).toEqual([])
  })

  test('no import runs upward', () => {
    const found = arrows()
    // The reader sees the screens the router imports; a reader that missed them would pass anything.
    expect(found.filter((a) => a.from === 'app/router.ts' && floorOf(a.to) === 'views').length).toBeGreaterThan(5)
    const upward = found.flatMap((a) => {
      const why = refusal(a)
      return why ? [`${a.from} imports ${a.specifier}: ${why}`] : []
    })
    expect(upward).toEqual([])
  })

  test.each([
    ['an import of a screen by a shared component', 'components/X.vue', "import V from '@/views/HomeView.vue'", ['runs from components/ to views/']],
    ['a relative import one floor up', 'data/x.ts', "import { a } from '../vault/useAuth'", ['runs from data/ to vault/']],
    ['a deferred import', 'pdf/x.ts', "import defer * as S from '@/views/S.vue'", ['runs from pdf/ to views/']],
    ['a lazy import', 'documents/x.ts', "const s = () => import('@/vault/AuthView.vue')", ['runs from documents/ to vault/']],
    ['a re-export', 'bridge/x.ts', "export { t } from '@/i18n'", ['runs from bridge/ to i18n/']],
    ['a type from above', 'components/x.ts', "type C = import('@/data').Customer", ['runs from components/ to data/']],
    ['a library of the build', 'components/x.ts', "import load from '@/pdf/documentLibrary?library'", ['runs from components/ to pdf/']],
    ['a mocked module in a test', 'components/x.test.ts', "vi.mock('@/vault/storedUser', () => ({}))", ['runs from components/ to vault/']],
    ['test support outside a test', 'data/x.ts', "import { fake } from '@/test/fakeCore'", ['is test support']],
    ['test support in a test', 'data/x.test.ts', "import { fake } from '@/test/fakeCore'", []],
    ['a floor below', 'views/x.ts', "import { sql } from '@/bridge/bridge'\nimport V from './documents/DocumentItemsCard.vue'", []],
    ['a package', 'bridge/x.ts', "import { ref } from 'vue'", []],
  ])('%s is seen for what it is', (_name, from, code, expected) => {
    const found = importedModules(code, from).flatMap((specifier) => {
      const to = target(specifier, from)
      return to === null ? [] : [refusal({ from, to, specifier })]
    })
    expect(found.filter((why) => why !== null)).toEqual(expected)
  })
})
