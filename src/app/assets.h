#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// One embedded file: its path key ("/index.html", "/assets/...") and its Brotli-compressed bytes.
struct Asset {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// The table the interface build produced (generated at build time).
std::span<const Asset> embedded_assets();

struct ServedAsset {
  std::string path;  // the key that answered
  std::string content_type;
  std::string body;  // decompressed
  bool is_html() const { return content_type.starts_with("text/html"); }
};

// The same lookup without a copy: the decompressed bytes are the ones the process keeps.
struct SharedAsset {
  std::string path;
  std::string content_type;
  std::shared_ptr<const std::string> body;
  bool is_html() const { return content_type.starts_with("text/html"); }
};

// The page's content security policy, sent with every HTML response.
std::string_view content_security_policy();
std::string content_type_for(std::string_view path);

// Lookup with the page's fallbacks: trailing "/" removed, empty means "index.html", then the
// path, path + ".html", path + "/index.html", and "index.html" itself.
std::optional<ServedAsset> serve_asset(std::span<const Asset> table, std::string_view request_path);
std::optional<SharedAsset> find_asset(std::span<const Asset> table, std::string_view request_path);

class TaskPool;

// Decompresses "/index.html" and the assets it names (the main module, the stylesheet) on the
// pool's workers, so that the page's first requests find them ready. A request that comes while
// its asset is still being decompressed waits for that work instead of doing it again.
void decompress_ahead(std::span<const Asset> table, TaskPool& pool);

}  // namespace velmora
