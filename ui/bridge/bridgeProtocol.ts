// How the page and the shell's script world speak in the window. The page dispatches a call
// event on its window whose detail is "<number> <call text>"; the shell's script hands the call
// text to the message handler and answers with an event named after the number, whose detail
// is the handler's answer text. Events carry their text from one world to the other as it is,
// where a posted message is copied twice on its way.
//
// The shell's script is built from this module too (ui/shell), so that both ends share one copy.

export const CALL_EVENT = 'velmora-call'

export function answerEvent(id: number): string {
  return 'velmora-answer-' + id
}

export function frameCall(id: number, text: string): string {
  return id + ' ' + text
}

export interface Call {
  id: number
  text: string
}

/** The number and call text of a call event's detail, or null for anything that is no call. */
export function parseCall(detail: unknown): Call | null {
  if (typeof detail !== 'string') return null
  const space = detail.indexOf(' ')
  const id = Number(detail.slice(0, space))
  if (space < 1 || !Number.isSafeInteger(id)) return null
  return { id, text: detail.slice(space + 1) }
}

/** The answer text of a call the handler failed: the shape of the core's own refusals. */
export function errorAnswer(e: unknown): string {
  return JSON.stringify({ err: e instanceof Error ? e.message : String(e) })
}

// Another window (a frame of another origin among them) cannot dispatch events on the page's
// window, only post messages to it; a call that comes that way gets this answer and reaches
// nothing.
export interface MessageCall {
  velmoraCall: number
}
export interface MessageAnswer {
  velmoraAnswer: number
  answer: string
}

export const REFUSAL = errorAnswer("calls are answered only for the application's own page")

export function isMessageCall(data: unknown): data is MessageCall {
  return !!data && typeof data === 'object' && typeof (data as Partial<MessageCall>).velmoraCall === 'number'
}

export function refuseMessageCall(call: MessageCall): MessageAnswer {
  return { velmoraAnswer: call.velmoraCall, answer: REFUSAL }
}
