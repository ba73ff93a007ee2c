#include "sync/nats_urls.h"

#include <cctype>
#include <string>

namespace velmora::sync::nats_client {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// (libnats does check the certificate chain against the system trust store and the host name
// against the URL once TLS is on.)
bool wants_tls(std::string_view urls) {
  while (!urls.empty()) {
    auto comma = urls.find(',');
    if (starts_with_nocase(trim(urls.substr(0, comma)), "tls://")) return true;
    // An empty part, like the middle one of "a,,b", matches nothing and is stepped over; after the
    // last comma the view becomes empty and the loop ends.
    urls = comma == std::string_view::npos ? std::string_view() : urls.substr(comma + 1);
  }
  return false;
}

std::vector<std::string_view> url_list(std::string_view urls) {
  std::vector<std::string_view> out;
  // There is always at least one part: "" gives one empty view, and "a," gives "a" and an empty
  // one.
  while (true) {
    auto comma = urls.find(',');
    out.push_back(trim(urls.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    urls.remove_prefix(comma + 1);
  }
  return out;
}

Result<void> check_server_urls(std::string_view urls) {
  if (trim(urls).empty()) return fail("Invalid server URL: no server URL given");
  for (std::string_view url : url_list(urls)) {
    std::size_t scheme = starts_with_nocase(url, "nats://") ? 7 : starts_with_nocase(url, "tls://") ? 6 : 0;
    bool plain = scheme > 0 && url.size() > scheme;
    for (char c : url) plain = plain && !std::isspace(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) >= 0x20;
    if (!plain) return fail("Invalid server URL: " + std::string(url) + " (a nats:// or tls:// address is needed)");
  }
  return {};
}

}  // namespace velmora::sync::nats_client
