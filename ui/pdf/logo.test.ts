// @vitest-environment node
import { describe, expect, test, vi } from 'vitest'
import { fitLogoBox, printPixels, printableLogo, svgNaturalSize } from './logo'

describe('the size an SVG logo is drawn at', () => {
  test.each([
    { name: 'width and height in pixels', root: { width: '400', height: '100', viewBox: null }, size: [400, 100] },
    { name: 'width and height in millimetres', root: { width: '40mm', height: '2cm', viewBox: '0 0 1 1' }, size: [151.18, 75.59] },
    { name: 'only a view box', root: { width: null, height: null, viewBox: '0 0 300 100' }, size: [300, 100] },
    { name: 'a view box with commas and a relative width', root: { width: '100%', height: null, viewBox: '10,10,50,50' }, size: [50, 50] },
    { name: 'one length and a view box', root: { width: '200px', height: null, viewBox: '0 0 400 100' }, size: [200, 50] },
    { name: 'nothing to go by', root: { width: '100%', height: 'auto', viewBox: null }, size: null },
    { name: 'a broken view box', root: { width: null, height: null, viewBox: '0 0 0 10' }, size: null },
  ])('$name', ({ root, size }) => {
    const natural = svgNaturalSize(root)
    if (size === null) expect(natural).toBeNull()
    else {
      expect(natural!.width).toBeCloseTo(size[0], 1)
      expect(natural!.height).toBeCloseTo(size[1], 1)
    }
  })

  test('a wide logo fills the width, a tall one the height, print pixels at 300 dpi', () => {
    expect(fitLogoBox(400, 100)).toEqual({ width: 40, height: 10 })
    expect(fitLogoBox(100, 100)).toEqual({ width: 20, height: 20 })
    expect(fitLogoBox(0, 0)).toEqual({ width: 40, height: 20 })
    expect([printPixels(40), printPixels(10)]).toEqual([472, 118])
  })
})

describe('the logo a document prints', () => {
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="4" height="1"><text>Ł</text></svg>'
  const png = 'data:image/png;base64,iVBORw0KGgo='

  test.each([
    ['Base64', `data:image/svg+xml;base64,${Buffer.from(svg).toString('base64')}`],
    ['percent-encoded', `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`],
  ])('an SVG (%s) is handed to the renderer as its text, and its picture is printed', async (_, logo) => {
    const draw = vi.fn(async () => png)
    expect(await printableLogo(logo, draw)).toBe(png)
    expect(draw).toHaveBeenCalledWith(svg)
  })

  test('PNG and JPEG go in unchanged; nothing, a broken SVG or a failed drawing give no logo', async () => {
    const draw = vi.fn(async (): Promise<string | null> => {
      throw new Error('cannot draw')
    })
    expect(await printableLogo(png, draw)).toBe(png)
    expect(await printableLogo('data:image/jpeg;base64,/9j/', draw)).toBe('data:image/jpeg;base64,/9j/')
    expect(await printableLogo(null, draw)).toBeNull()
    expect(await printableLogo('data:image/svg+xml;base64,%%%', draw)).toBeNull()
    vi.spyOn(console, 'error').mockImplementation(() => {})
    expect(await printableLogo(`data:image/svg+xml,${encodeURIComponent(svg)}`, draw)).toBeNull()
    // without a browser to draw it (as here, in Node) the SVG is left out
    expect(await printableLogo(`data:image/svg+xml,${encodeURIComponent(svg)}`)).toBeNull()
  })
})
