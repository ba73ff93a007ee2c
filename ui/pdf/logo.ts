// The company logo as a document carries it. PNG and JPEG logos go in as they are; an SVG logo
// is drawn to a PNG first, at print resolution for the size it is printed at, since a PDF page
// takes only raster images from jsPDF.

import { base64ToBytes, bytesToBase64 } from '@/bridge/base64'

/** The logo box: at most 40 wide and 20 high, keeping the proportions. */
export const LOGO_BOX = { width: 40, height: 20 }
export const PRINT_DPI = 300
const MM_PER_INCH = 25.4

/** Width and height of the logo in millimetres for a picture of the given proportions; the
 *  whole box for a picture without a size of its own. */
export function fitLogoBox(naturalWidth: number, naturalHeight: number): { width: number; height: number } {
  if (!(naturalWidth > 0 && naturalHeight > 0)) return { ...LOGO_BOX }
  const ratio = naturalWidth / naturalHeight
  return ratio > LOGO_BOX.width / LOGO_BOX.height
    ? { width: LOGO_BOX.width, height: LOGO_BOX.width / ratio }
    : { width: LOGO_BOX.height * ratio, height: LOGO_BOX.height }
}

// CSS pixels per unit of an SVG length; percentages and font-relative units have no size of
// their own.
const PX_PER_UNIT: Record<string, number> = {
  '': 1,
  px: 1,
  pt: 96 / 72,
  pc: 16,
  in: 96,
  cm: 96 / 2.54,
  mm: 96 / 25.4,
  q: 96 / 101.6,
}

/** An SVG length attribute in CSS pixels, or null when it is missing, relative or not positive. */
export function svgLength(text: string | null | undefined): number | null {
  const m = /^\s*([0-9]*\.?[0-9]+(?:e[+-]?\d+)?)\s*([a-z]*)\s*$/i.exec(text ?? '')
  if (!m) return null
  const factor = PX_PER_UNIT[m[2].toLowerCase()]
  const value = Number(m[1]) * (factor ?? NaN)
  return value > 0 && Number.isFinite(value) ? value : null
}

export interface SvgRootAttributes {
  width: string | null
  height: string | null
  viewBox: string | null
}

function viewBoxSize(viewBox: string | null): { width: number; height: number } | null {
  const parts = (viewBox ?? '').trim().split(/[\s,]+/).map(Number)
  if (parts.length !== 4 || parts.some((n) => !Number.isFinite(n))) return null
  const [, , width, height] = parts
  return width > 0 && height > 0 ? { width, height } : null
}

/** The size an SVG draws at in CSS pixels (its width and height, or its view box), or null
 *  when it has none. */
export function svgNaturalSize(root: SvgRootAttributes): { width: number; height: number } | null {
  const width = svgLength(root.width)
  const height = svgLength(root.height)
  const box = viewBoxSize(root.viewBox)
  if (width && height) return { width, height }
  if (box && width) return { width, height: (width * box.height) / box.width }
  if (box && height) return { width: (height * box.width) / box.height, height }
  return box
}

/** Pixels across a printed length at print resolution. */
export function printPixels(mm: number): number {
  return Math.max(1, Math.round((mm / MM_PER_INCH) * PRINT_DPI))
}

const SVG_DATA_URL = /^data:image\/svg\+xml(;[^,]*)?,/i

export function isSvgDataUrl(logo: string): boolean {
  return SVG_DATA_URL.test(logo)
}

/** The SVG text a data URL carries (Base64 or percent-encoded), or null. */
export function svgText(logo: string): string | null {
  const m = SVG_DATA_URL.exec(logo)
  if (!m) return null
  const body = logo.slice(m[0].length)
  try {
    if (/;base64$/i.test(m[1] ?? '')) {
      return new TextDecoder().decode(base64ToBytes(body))
    }
    return decodeURIComponent(body)
  } catch {
    return null
  }
}

function utf8Base64(text: string): string {
  return bytesToBase64(new TextEncoder().encode(text))
}

/** Draws an SVG to a PNG data URL with the browser's own renderer, at print resolution for the
 *  box it is printed in; null where there is no renderer or the SVG cannot be drawn. An SVG
 *  drawn as an image runs no scripts and loads nothing from outside. */
export async function rasterizeSvg(svg: string): Promise<string | null> {
  if (typeof DOMParser === 'undefined' || typeof document === 'undefined' || typeof Image === 'undefined') return null
  const parsed = new DOMParser().parseFromString(svg, 'image/svg+xml')
  const root = parsed.documentElement
  if (root.localName !== 'svg' || parsed.getElementsByTagName('parsererror').length > 0) return null

  const natural = svgNaturalSize({
    width: root.getAttribute('width'),
    height: root.getAttribute('height'),
    viewBox: root.getAttribute('viewBox'),
  })
  const box = natural ? fitLogoBox(natural.width, natural.height) : fitLogoBox(0, 0)
  const width = printPixels(box.width)
  const height = printPixels(box.height)
  // Drawn at the pixel size itself, so that nothing is scaled after the SVG's own renderer.
  if (natural && !root.hasAttribute('viewBox')) root.setAttribute('viewBox', `0 0 ${natural.width} ${natural.height}`)
  root.setAttribute('width', String(width))
  root.setAttribute('height', String(height))
  const source = `data:image/svg+xml;base64,${utf8Base64(new XMLSerializer().serializeToString(root))}`

  const image = new Image()
  image.src = source
  await image.decode()
  const canvas = document.createElement('canvas')
  canvas.width = width
  canvas.height = height
  const context = canvas.getContext('2d')
  if (!context) return null
  context.drawImage(image, 0, 0, width, height)
  return canvas.toDataURL('image/png')
}

/** The logo as a raster data URL for the document, or null when there is none or it cannot
 *  be drawn. */
export async function printableLogo(
  logo: string | null | undefined,
  drawSvg: (svg: string) => Promise<string | null> = rasterizeSvg,
): Promise<string | null> {
  if (!logo) return null
  if (!isSvgDataUrl(logo)) return logo
  const svg = svgText(logo)
  if (!svg) return null
  try {
    return await drawSvg(svg)
  } catch (e) {
    console.error('Failed to draw the SVG logo:', e)
    return null
  }
}
