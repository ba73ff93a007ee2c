#pragma once
// Server addresses as the sync configuration holds them: one or more "nats://" or "tls://" URLs,
// separated by commas.
#include <string_view>
#include <vector>

#include "base/result.h"

namespace velmora::sync::nats_client {

// "Invalid server URL: ..." unless every part is a plain nats:// or tls:// address.
Result<void> check_server_urls(std::string_view urls);

// Each comma-separated part of a server address, trimmed.
std::vector<std::string_view> url_list(std::string_view urls);

// Whether any part asks for TLS ("tls://"): libnats does not enforce the scheme by itself.
bool wants_tls(std::string_view urls);

// The text without the blanks around it.
std::string_view trim(std::string_view s);

}  // namespace velmora::sync::nats_client
