#include "shell/page_rules.h"

namespace velmora::shell {

bool is_app_page(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // "velmora://localhost.example/" or "velmora://localhost:81/" is another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_external_link(std::string_view uri) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"})
    if (uri.size() > scheme.size() && uri.substr(0, scheme.size()) == scheme) return true;
  return false;
}

Navigation decide_navigation(std::string_view uri, bool link_click, bool new_window) {
  if (link_click && is_external_link(uri)) return Navigation::OpenOutside;
  if (!new_window && is_app_page(uri)) return Navigation::Allow;
  return Navigation::Refuse;
}

// Calls and answers travel as events whose detail is a text: an event's text is handed from one
// script world to the other as it is, where a posted message is copied twice on its way, and an
// answer of megabytes cost the page tens of megabytes in copies.
const char* const kBridgeScript = R"js((() => {
  const handler = window.webkit.messageHandlers.velmora;
  window.addEventListener('velmora-call', (event) => {
    const call = event.detail;
    if (typeof call !== 'string') return;
    const space = call.indexOf(' ');
    const id = Number(call.slice(0, space));
    if (space < 1 || !Number.isSafeInteger(id)) return;
    const answer = (text) => window.dispatchEvent(new CustomEvent('velmora-answer-' + id, { detail: text }));
    handler.postMessage(call.slice(space + 1)).then(
      (text) => answer(String(text)),
      (e) => answer(JSON.stringify({ err: e instanceof Error ? e.message : String(e) })));
  });
  // Another window (a frame of another origin among them) can only post messages to this one;
  // a call that comes that way is refused.
  const refusal = JSON.stringify({ err: "calls are answered only for the application's own page" });
  window.addEventListener('message', (event) => {
    const m = event.data;
    if (!m || typeof m !== 'object' || typeof m.velmoraCall !== 'number' || !event.source) return;
    event.source.postMessage({ velmoraAnswer: m.velmoraCall, answer: refusal }, '*');
  });
})();)js";

}  // namespace velmora::shell
