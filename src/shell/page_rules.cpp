/*
 * Decides where the view may go: the application's page only when its origin is followed by
 * nothing, a path, a query or a fragment, and outside only for a user's external link click.
 */
#include "shell/page_rules.h"

namespace velmora::shell {

bool is_app_page(std::string_view uri) {
  if (!uri.starts_with(kAppOrigin)) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  // "velmora://localhost.example/" or "velmora://localhost:81/" is another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool is_external_link(std::string_view uri) {
  // A bare scheme such as "mailto:" with nothing after it does not count, since the length must
  // exceed the scheme's.
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"})
    if (uri.size() > scheme.size() && uri.substr(0, scheme.size()) == scheme) return true;
  return false;
}

Navigation decide_navigation(std::string_view uri, bool link_click, bool new_window) {
  if (link_click && is_external_link(uri)) return Navigation::OpenOutside;
  // A new window is refused even for the application's own page.
  if (!new_window && is_app_page(uri)) return Navigation::Allow;
  return Navigation::Refuse;
}

}  // namespace velmora::shell
