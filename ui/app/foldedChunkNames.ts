// Names the build (tools/folded-chunks.ts) and the page (foldedChunks.ts) share.
/** The page's loader of a folded chunk, by its file name. */
export const FOLDED_LOADER = '__velmoraFolded'
/** The folded chunks' texts, left by the build at the top of the main module. */
export const FOLDED_DATA = '__velmoraFoldedChunks'
/** How a folded chunk's text names the chunks it imports until it is run. */
export const CHUNK_MARK = 'velmora-chunk:'
