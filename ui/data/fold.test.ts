import { describe, expect, it } from 'vitest'
import { foldedGlobPatterns, foldedMatch, foldText } from './fold'

// What SQLite's GLOB does with one pattern, enough for the classes and ranges the patterns use.
function glob(pattern: string, text: string): boolean {
  const source = pattern
    .replace(/\[([^\]]+)\]|\*|\?|[^[*?]/gu, (m, cls: string | undefined) => {
      if (cls !== undefined) return `[${cls.replace(/[\\^\]]/g, '\\$&')}]`
      if (m === '*') return '.*'
      if (m === '?') return '.'
      return m.replace(/[.*+?^${}()|[\]\\/-]/g, '\\$&')
    })
  return new RegExp(`^${source}$`, 'su').test(text)
}

describe('search folding', () => {
  it.each([
    ['Żółkiewska', 'zolkiewska'],
    ['ŁÓDŹ', 'lodz'],
    ['Søren Ødegård', 'soren odegard'],
    ['Đorđević', 'dordevic'],
    ['Straße', 'strasse'],
    ['STRASSE', 'strasse'],
    ['Æbeltoft', 'aebeltoft'],
    ['Cœur', 'coeur'],
    ['ŒUVRE', 'oeuvre'],
    ['Čermák', 'cermak'],
    ['Müller', 'muller'],
    ['Ðakovo', 'dakovo'],
    ['Ħamrun', 'hamrun'],
    ['Þór', 'thor'],
    ['ǽ ǿ', 'ae o'],
    ['ẞ', 'ss'],
    ['İstanbul', 'istanbul'],
    ['C\u030Cerma\u0301k', 'cermak'],
    ['Αθήνα', 'αθήνα'],
    ['INV-2025-0001', 'inv-2025-0001'],
  ])('folds %s to %s', (text, folded) => {
    expect(foldText(text)).toBe(folded)
  })

  it.each([
    ['Zolk', 'Żółkiewska', true],
    ['żółk', 'ZOLKIEWSKA', true],
    ['strasse', 'Hauptstraße 5', true],
    ['straße', 'Hauptstrasse 5', true],
    ['ae', 'Æsir', true],
    ['oe', 'Bœuf', true],
    ['cerm', 'Čermák', true],
    ['søren', 'Soren', true],
    ['zolk', 'Zolna', false],
    ['ss', 'Sas', false],
  ])('%s in %s: %s', (query, text, found) => {
    expect(foldedMatch(foldText(query), text)).toBe(found)
    expect(foldedMatch(foldText(query), null, undefined)).toBe(false)
  })

  // The SQL patterns find exactly the texts the folding finds, halves of two-letter letters at
  // either end included.
  const texts = ['Żółkiewska', 'Straße', 'Strasse', 'Maß', 'aßb', 'Æon', 'Cœur', 'Łukasz Øst', 'A*B', '[x]', '50% off', 'Đorđe', 'sss', 'ßs', 'Zolna', 'abc']
  it.each(['zolk', 'ŻÓŁK', 'sse', 'ss', 'as', 'sb', 'ße', 'ma', 'aeo', 'eo', 'oeu', 'uka', 'lukasz ost', 'a*b', '[x', 'x]', '0%', 'dord', 'sss', 'ssss', 's'])(
    'GLOB patterns for %s agree with the folding',
    (query) => {
      const folded = foldText(query)
      const { patterns, exact } = foldedGlobPatterns(folded)
      expect(exact).toBe(true)
      for (const text of texts) {
        expect([text, patterns.some((p) => glob(p, text))]).toEqual([text, foldedMatch(folded, text)])
      }
    },
  )

  it('narrows a query of too many two-letter readings to a superset the caller checks', () => {
    const folded = foldText('ß'.repeat(8))
    const { patterns, exact } = foldedGlobPatterns(folded)
    expect(exact).toBe(false)
    expect(patterns.length).toBeLessThanOrEqual(33)
    for (const text of ['ß'.repeat(8), 's'.repeat(16), 'ßs'.repeat(6)]) expect(patterns.some((p) => glob(p, text))).toBe(true)
  })
})
