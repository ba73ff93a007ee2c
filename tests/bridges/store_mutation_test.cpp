// The settings store's reader against mutated settings files, through the store bridge as the
// page calls it: a file loads, or is refused with the store's message and left as it was; what
// loads can be read, and a store saved after a change loads again with the same values.
#include <gtest/gtest.h>

#include <fstream>

#include "app/call.h"
#include "bridges/core_bridges.h"
#include "support/mutation.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

using testing::Mutator;

constexpr int kRounds = 20000;

class StoreMutation : public ::testing::Test {
 protected:
  // A store bridge as a fresh start has it: nothing loaded yet.
  std::unique_ptr<Bridge> fresh() {
    auto b = make_store_bridge();
    EXPECT_TRUE(b->setup(AppHandle(dir_.path())));
    return b;
  }
  static Result<Json> call(Bridge& b, std::string_view method, const Json& args) {
    Result<Json> out = fail("<no answer>");
    b.call(method, args, [&](Result<Json> r) { out = std::move(r); });
    return out;
  }
  void put(const std::string& text) { std::ofstream(file_, std::ios::binary | std::ios::trunc) << text; }
  std::string content() {
    std::ifstream in(file_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  testing::TempDir dir_{testing::fast_temp_base()};
  std::filesystem::path file_ = dir_.path() / "settings.json";
};

TEST_F(StoreMutation, EveryFileLoadsOrIsRefusedAndLeftAlone) {
  Mutator m(testing::load_corpus("settings"));
  std::size_t loaded = 0;
  testing::run_mutations(m, kRounds, [&](const std::string& text, testing::MutationFailures& failures) {
    put(text);
    auto store = fresh();
    auto rid = call(*store, "load", {{"path", "settings.json"}});
    const std::string answer = answer_text(rid);
    if (!failures.check(testing::is_utf8(answer), m, text, "unsendable answer")) return true;
    if (!rid) {
      if (!failures.check(rid.error().starts_with("Failed to read settings store settings.json: "), m, text,
                          "not the store's message: " + rid.error()))
        return true;
      return failures.check(content() == text, m, text, "a refused file was changed");
    }
    ++loaded;
    for (const char* key : {"enabled_auth_modes", "vault_initialized", "window", "missing"}) {
      auto value = call(*store, "get", {{"rid", *rid}, {"key", key}});
      if (!failures.check(value && testing::is_utf8(answer_text(value)), m, text, std::string("get ") + key))
        return true;
    }
    if (loaded % 16) return true;
    // A change is saved, and the saved file loads again with every value.
    auto set = call(*store, "set", {{"rid", *rid}, {"key", "probe"}, {"value", {{"n", loaded}, {"list", {1, "two"}}}}});
    if (!failures.check(set.has_value(), m, text, "set failed: " + (set ? "" : set.error()))) return true;
    auto again = fresh();
    auto rid2 = call(*again, "load", {{"path", "settings.json"}});
    if (!failures.check(rid2.has_value(), m, text, "the saved store does not load: " + (rid2 ? "" : rid2.error())))
      return true;
    auto probe = call(*again, "get", {{"rid", *rid2}, {"key", "probe"}});
    return failures.check(probe && (*probe)["n"] == loaded, m, text, "the saved value is lost");
  });
  EXPECT_GT(loaded, 0u);
}

TEST_F(StoreMutation, TheCorpusLoads) {
  for (const auto& text : testing::load_corpus("settings")) {
    put(text);
    auto store = fresh();
    EXPECT_TRUE(call(*store, "load", {{"path", "settings.json"}})) << text;
  }
}

}  // namespace
}  // namespace velmora
