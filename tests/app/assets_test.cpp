// Threads: requests from several threads wait for the assets decompressed ahead on the pool.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/assets.h"
#include "app/task_pool.h"

using namespace velmora;

namespace {

// n goes in as the buffer's capacity and comes out as the compressed length, to which out is cut.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &n, out.data());
  out.resize(n);
  return out;
}

// Keeps the compressed bytes alive beside the Asset entries built from them.
struct Table {
  std::vector<std::vector<std::uint8_t>> blobs;
  std::vector<Asset> assets;
  Table(std::initializer_list<std::pair<std::string_view, std::string>> files) {
    // With the room reserved, push_back never reallocates blobs while Assets are being built from
    // blobs.back().
    blobs.reserve(files.size());
    for (auto& [path, text] : files) {
      blobs.push_back(brotli(text));
      assets.push_back(Asset{path, blobs.back()});
    }
  }
};

// Built once and shared by the tests that use it. The font text is six bytes, including a NUL, so
// its length is given explicitly.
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

// "/" and "" map to the page. A query string is dropped. "/docs" finds "/docs.html", and "/help"
// finds "/help/index.html". Unknown routes, including missing asset files, fall back to
// "/index.html".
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

// The page and what it names are decompressed on the pool before the page asks; requests that
// come meanwhile, from any thread, wait for that work and all get the one copy it made.
TEST(Assets, DecompressAheadSharesOneCopyWithRequestsThatComeMeanwhile) {
  // One mebibyte, large enough that the requests below can arrive while the pool is still
  // decompressing it.
  const std::string module(1 << 20, 'x');
  const Table t{{"/index.html", R"(<script type="module" src="/assets/app.js"></script><link href="/assets/app.css">)"},
                {"/assets/app.js", module},
                {"/assets/app.css", "body{}"},
                {"/assets/on-demand.js", "later"}};
  TaskPool pool(2);
  decompress_ahead(t.assets, pool);
  // Each of the four threads stores the body pointer it got, so the pointers can be compared
  // afterwards.
  std::vector<std::shared_ptr<const std::string>> seen(4);
  std::vector<std::thread> requests;
  for (std::size_t i = 0; i < seen.size(); ++i)
    requests.emplace_back([&, i] {
      if (auto a = find_asset(t.assets, "/assets/app.js")) seen[i] = a->body;
    });
  for (auto& r : requests) r.join();
  pool.shutdown();
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(*seen[0], module);
  // Compares the pointers, not the texts: every thread received the one copy.
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(*find_asset(t.assets, "/assets/app.css")->body, "body{}");
  // "/" resolves to the very same decompressed body as "/index.html".
  EXPECT_EQ(find_asset(t.assets, "/")->body, find_asset(t.assets, "/index.html")->body);
  // What the page does not name is decompressed when it is asked for, as before.
  EXPECT_EQ(serve_asset(t.assets, "/assets/on-demand.js")->body, "later");
}

// Bytes that do not decompress answer nothing, ahead or on request, however often asked.
TEST(Assets, BrokenAssetAnswersNothing) {
  // Bytes that are not a valid brotli stream.
  const std::vector<std::uint8_t> junk{0xff, 0x00, 0x13, 0x37};
  const std::vector<Asset> broken{{"/index.html", junk}};
  TaskPool pool(1);
  decompress_ahead(broken, pool);
  pool.shutdown();
  // Even after the failed decompression on the pool, a lookup finds nothing and falls back to
  // nothing.
  EXPECT_FALSE(find_asset(broken, "/"));
  EXPECT_FALSE(serve_asset(broken, "/index.html"));
}

TEST(Assets, ContentTypes) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {{"/a.html", "text/html"},  {"/a.js", "text/javascript"}, {"/a.css", "text/css"},
               {"/a.png", "image/png"},   {"/a.woff", "font/woff"},     {"/a.woff2", "font/woff2"},
               {"/a.svg", "image/svg+xml"}, {"/a", "application/octet-stream"},
               {"/dir.v2/file", "application/octet-stream"}};
  // The type follows the extension of the last path segment. "/dir.v2/file" shows that a dot in a
  // directory name does not count.
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// With no entries, not even the "/index.html" fallback can answer.
TEST(Assets, EmptyTableAnswersNothing) { EXPECT_FALSE(serve_asset({}, "/")); }

TEST(Assets, ContentSecurityPolicyDirectives) {
  std::string csp(content_security_policy());
  for (const char* directive :
       {"default-src 'self'", "script-src 'self' 'wasm-unsafe-eval' blob:", "worker-src 'self' blob:",
        "style-src 'self' 'unsafe-inline'", "img-src 'self' data: blob:", "font-src 'self' data:",
        "connect-src 'self' data: blob: https://*.", "frame-src 'none'", "object-src 'none'", "base-uri 'self'"}) {
    EXPECT_NE(csp.find(directive), std::string::npos) << directive;
  }
  // find returns the first match, so this checks that the first "unsafe-eval'" is the tail of
  // "wasm-unsafe-eval'", five characters in. No bare 'unsafe-eval' appears before it.
  EXPECT_EQ(csp.find("unsafe-eval'"), csp.find("wasm-unsafe-eval'") + 5);
}
