#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/assets.h"

using namespace velmora;

namespace {

std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &n, out.data());
  out.resize(n);
  return out;
}

struct Table {
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<Asset> assets;
  Table(std::initializer_list<std::pair<std::string_view, std::string>> files) {
    blobs.reserve(files.size());
    for (auto& [path, text] : files) {
      blobs.push_back(brotli(text));
      assets.push_back(Asset{path, blobs.back()});
    }
  }
};

const Table& table() {
  static const Table t{{"/index.html", "<html>page</html>"},
                       {"/assets/index-abc.js", "console.log(1)"},
                       {"/assets/index-abc.css", "body{}"},
                       {"/assets/dm-sans-latin.woff2", std::string("wOF2\0\1", 6)},
                       {"/docs.html", "<html>docs</html>"},
                       {"/help/index.html", "<html>help</html>"}};
  return t;
}

}  // namespace

TEST(Assets, LookupFallsBackInOrder) {
  struct Case {
    const char* request;
    const char* answered_by;
  } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/index-abc.js", "/assets/index-abc.js"},
      {"/assets/index-abc.js?v=1", "/assets/index-abc.js"},
      {"/docs", "/docs.html"},
      {"/docs/", "/docs.html"},
      {"/help", "/help/index.html"},
      {"/customers", "/index.html"},      // a route of the interface after a reload
      {"/invoices/42", "/index.html"},
      {"/assets/missing.js", "/index.html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(table().assets, c.request);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.answered_by) << c.request;
  }
}

TEST(Assets, ServesDecompressedBytesWithTheirType) {
  auto js = serve_asset(table().assets, "/assets/index-abc.js");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->body, "console.log(1)");
  EXPECT_EQ(js->content_type, "text/javascript");
  EXPECT_FALSE(js->is_html());
  auto font = serve_asset(table().assets, "/assets/dm-sans-latin.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->body, std::string("wOF2\0\1", 6));
  EXPECT_EQ(font->content_type, "font/woff2");
  // Served twice, the same bytes: the decompressed copy is kept.
  EXPECT_EQ(serve_asset(table().assets, "/assets/index-abc.js")->body, "console.log(1)");
  auto page = serve_asset(table().assets, "/");
  EXPECT_TRUE(page->is_html());
}

TEST(Assets, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/a.html", "text/html"},  {"/a.js", "text/javascript"}, {"/a.css", "text/css"},
               {"/a.png", "image/png"},   {"/a.woff", "font/woff"},     {"/a.woff2", "font/woff2"},
               {"/a.svg", "image/svg+xml"}, {"/a", "application/octet-stream"},
               {"/dir.v2/file", "application/octet-stream"}};
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

TEST(Assets, EmptyTableAnswersNothing) { EXPECT_FALSE(serve_asset({}, "/")); }

TEST(Assets, ContentSecurityPolicyDirectives) {
  std::string csp(content_security_policy());
  for (const char* directive :
       {"default-src 'self'", "script-src 'self' 'wasm-unsafe-eval' blob:", "worker-src 'self' blob:",
        "style-src 'self' 'unsafe-inline'", "img-src 'self' data: blob:", "font-src 'self' data:",
        "connect-src 'self' data: blob: https://*.", "frame-src 'none'", "object-src 'none'", "base-uri 'self'"}) {
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  }
  EXPECT_EQ(csp.find("unsafe-eval'"), csp.find("wasm-unsafe-eval'") + 5);
}
