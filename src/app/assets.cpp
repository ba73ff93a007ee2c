/*
 * Serves embedded Brotli-compressed files by request path. `lookup` trims the path and tries its
 * fallbacks in order. `decompressed` keeps one body per asset for the whole process, keyed by the
 * address of its compressed bytes and shared by every caller. `find_asset` pairs that body with a
 * content type, `serve_asset` copies it out, and `decompress_ahead` fills the cache on pool
 * workers before the page asks.
 */
#include "app/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "app/task_pool.h"

namespace velmora {

std::string_view content_security_policy() {
  return "default-src 'self'; "
         "script-src 'self' 'wasm-unsafe-eval' blob:; "
         "worker-src 'self' blob:; "
         "style-src 'self' 'unsafe-inline'; "
         "img-src 'self' data: blob:; "
         "font-src 'self' data:; "
         "connect-src 'self' data: blob: https://*.sync.velmora.app wss://*.sync.velmora.app; "
         "frame-src 'none'; "
         "object-src 'none'; "
         "base-uri 'self'";
}

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain"},
  }};
  // The extension counts only when the last dot follows the last slash: "/x.min.js" gives ".js",
  // while "/a.b/c" falls through to octet-stream.
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    auto ext = path.substr(dot);
    for (auto& [e, type] : kTypes)
      if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

namespace {

const Asset* find(std::span<const Asset> table, std::string_view key) {
  // Linear scan with exact comparison; the first match wins.
  for (const auto& a : table)
    if (a.path == key) return &a;
  return nullptr;
}

std::optional<std::string> decompress(std::span<const std::uint8_t> in) {
  std::string out;
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  std::size_t avail_in = in.size();
  const std::uint8_t* next_in = in.data();
  BrotliDecoderResult r;
  std::array<std::uint8_t, 65536> buf;
  // The output goes out in 64 KiB pieces for as long as the decoder asks for more room; truncated
  // input ends as NEEDS_MORE_INPUT and so yields nullopt.
  do {
    std::size_t avail_out = buf.size();
    std::uint8_t* next_out = buf.data();
    r = BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf.data()), buf.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(s);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

// Each asset is decompressed once per process: the page's module is megabytes and every
// reload asks for it again. The first caller decompresses; one that comes meanwhile waits for it.
struct Decompressed {
  std::once_flag once;
  std::shared_ptr<const std::string> body;  // empty when the bytes do not decompress
};

std::shared_ptr<const std::string> decompressed(const Asset& asset) {
  static std::mutex mutex;
  // Entries are never removed, and the unique_ptr keeps each entry's address stable across
  // rehashing, so `entry` stays valid once the lock is released. Decompression runs outside the
  // lock, so different assets decompress in parallel.
  static std::unordered_map<const std::uint8_t*, std::unique_ptr<Decompressed>> cache;
  Decompressed* entry;
  {
    std::lock_guard lock(mutex);
    auto& slot = cache[asset.brotli.data()];
    if (!slot) slot = std::make_unique<Decompressed>();
    entry = slot.get();
  }
  // A failed decompression still completes the once_flag, so every later call gets a null body
  // without retrying.
  std::call_once(entry->once, [&] {
    if (auto body = decompress(asset.brotli)) entry->body = std::make_shared<const std::string>(std::move(*body));
  });
  return entry->body;
}

const Asset* lookup(std::span<const Asset> table, std::string_view request_path) {
  std::string path(request_path);
  // For example, "/docs/?x=1" becomes "/docs" and tries "/docs", "/docs.html", "/docs/index.html",
  // then "/index.html". Both "" and "/" end as "/index.html".
  if (auto q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";
  if (path.front() != '/') path.insert(path.begin(), '/');

  for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("/index.html")}) {
    if (const Asset* hit = find(table, candidate)) return hit;
  }
  return nullptr;
}

}  // namespace

std::optional<SharedAsset> find_asset(std::span<const Asset> table, std::string_view request_path) {
  const Asset* hit = lookup(table, request_path);
  if (!hit) return std::nullopt;
  auto body = decompressed(*hit);
  // An asset whose bytes do not decompress answers as not found.
  if (!body) return std::nullopt;
  return SharedAsset{std::string(hit->path), content_type_for(hit->path), std::move(body)};
}

std::optional<ServedAsset> serve_asset(std::span<const Asset> table, std::string_view request_path) {
  auto asset = find_asset(table, request_path);
  if (!asset) return std::nullopt;
  // Copies the shared body into the returned value.
  return ServedAsset{std::move(asset->path), std::move(asset->content_type), *asset->body};
}

void decompress_ahead(std::span<const Asset> table, TaskPool& pool) {
  const Asset* page = find(table, "/index.html");
  if (!page) return;
  // The tasks hold pointers into `table` and a reference to `pool`, so both must outlive them. Any
  // asset whose path appears anywhere in the page's text counts as named.
  pool.submit([table, page, &pool] {
    auto html = decompressed(*page);
    if (!html) return;
    for (const Asset& asset : table)
      if (&asset != page && html->find(asset.path) != std::string::npos)
        pool.submit([&asset] { decompressed(asset); });
  });
}

}  // namespace velmora
