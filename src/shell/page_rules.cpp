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

const char* const kBridgeScript = R"js((() => {
  const handler = window.webkit.messageHandlers.velmora;
  const refusal = JSON.stringify({ err: "calls are answered only for the application's own page" });
  window.addEventListener('message', (event) => {
    const m = event.data;
    if (!m || typeof m !== 'object' || typeof m.velmoraCall !== 'number') return;
    if (event.source !== window || event.origin !== location.origin || typeof m.text !== 'string') {
      if (event.source) event.source.postMessage({ velmoraAnswer: m.velmoraCall, answer: refusal }, '*');
      return;
    }
    const answer = (text) => window.postMessage({ velmoraAnswer: m.velmoraCall, answer: text }, location.origin);
    handler.postMessage(m.text).then(
      (text) => answer(String(text)),
      (e) => answer(JSON.stringify({ err: e instanceof Error ? e.message : String(e) })));
  });
})();)js";

}  // namespace velmora::shell
