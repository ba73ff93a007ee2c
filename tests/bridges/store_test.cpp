// The settings store: JSON files of the data folder, saved on every change.
#include <gtest/gtest.h>

#include "bridges/core_bridges.h"
#include "support/dispatcher.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::call;

class Store : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path data = tmp.path() / "app.velmora.invoice";

  std::unique_ptr<Dispatcher> start(fs::path dir) {
    auto d = std::make_unique<Dispatcher>(AppHandle(std::move(dir)), testing::pool());
    d->add_bridge(make_store_bridge());
    EXPECT_TRUE(d->setup_bridges());
    return d;
  }
  std::int64_t load(Dispatcher& d, const std::string& name = "settings.json") {
    auto r = call(d, "bridge:store.load", {{"path", name}});
    EXPECT_TRUE(r) << r.error();
    return r ? r->get<std::int64_t>() : -1;
  }
};

// A missing file loads as an empty store, and each set writes the whole file at once. The first
// set also creates the data folder.
TEST_F(Store, MissingFileIsEmptyAndSetSavesAtOnceInOrder) {
  auto d = start(data);
  auto rid = load(*d);
  EXPECT_FALSE(fs::exists(data));  // loading writes nothing
  // A key the store does not hold answers JSON null, not an error.
  EXPECT_EQ(call(*d, "bridge:store.get", {{"rid", rid}, {"key", "vault_initialized"}}), Json(nullptr));
  EXPECT_EQ(load(*d), rid);  // one instance per file

  Json modes = {"biometric", "password"};
  // A successful set answers null. This first set is what creates the data folder and
  // settings.json.
  ASSERT_EQ(call(*d, "bridge:store.set", {{"rid", rid}, {"key", "enabled_auth_modes"}, {"value", modes}}), Json(nullptr));
  ASSERT_TRUE(call(*d, "bridge:store.set", {{"rid", rid}, {"key", "vault_initialized"}, {"value", true}}));
  ASSERT_TRUE(call(*d, "bridge:store.set", {{"rid", rid}, {"key", "vault_auth_mode"}, {"value", "biometric"}}));
  // This rewrites a key that already exists. The key-order check below shows it keeps its first
  // position instead of moving to the end.
  ASSERT_TRUE(call(*d, "bridge:store.set", {{"rid", rid}, {"key", "enabled_auth_modes"}, {"value", {"password"}}}));
  EXPECT_EQ(call(*d, "bridge:store.get", {{"rid", rid}, {"key", "enabled_auth_modes"}}), Json({"password"}));
  EXPECT_EQ(call(*d, "bridge:store.save", {{"rid", rid}}), Json(nullptr));

  // 0700 and 0600 are POSIX permission bits that give access to the owner alone, for both the
  // folder and the file.
  EXPECT_EQ(testing::mode_of(data), 0700u);
  EXPECT_EQ(testing::mode_of(data / "settings.json"), 0600u);
  Json file = Json::parse(testing::slurp(data / "settings.json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : file.items()) keys.push_back(k);
  // The file keeps keys in the order they were first set. Sorted order would put vault_auth_mode
  // before vault_initialized, so this is not alphabetical.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled_auth_modes", "vault_initialized", "vault_auth_mode"}));

  // Another run of the application reads the same values.
  d.reset();
  // The reset above destroyed the first dispatcher, so this new one can only learn the values by
  // reading the file from disk.
  auto again = start(data);
  auto rid2 = load(*again);
  EXPECT_EQ(call(*again, "bridge:store.get", {{"rid", rid2}, {"key", "enabled_auth_modes"}}), Json({"password"}));
  EXPECT_EQ(call(*again, "bridge:store.get", {{"rid", rid2}, {"key", "vault_initialized"}}), Json(true));
  std::vector<std::string> dirs;
  for (const auto& e : fs::directory_iterator(data)) dirs.push_back(e.path().filename().string());
  EXPECT_EQ(dirs, std::vector<std::string>{"settings.json"});  // no temporary file left behind
}

// Each bad text gets a fresh dispatcher. The load must fail, name the file, and leave its bytes
// exactly as they were.
TEST_F(Store, ACorruptFileIsAnErrorAndNeverOverwritten) {
  fs::create_directories(data);
  // These are empty, truncated, trailing-comma, top-level array, top-level string, duplicate keys
  // at the top and one level down, and not JSON at all. So the loader wants a single object with
  // unique keys throughout.
  const std::string bad[] = {"", "{", "{\"a\": 1,}", "[1, 2]", "\"text\"", "{\"a\": 1, \"a\": 2}",
                             "{\"x\": {\"b\": 1, \"b\": 2}}", "not json at all"};
  for (const auto& content : bad) {
    testing::spit(data / "settings.json", content);
    auto d = start(data);
    auto r = call(*d, "bridge:store.load", {{"path", "settings.json"}});
    ASSERT_FALSE(r) << content;
    EXPECT_NE(r.error().find("settings.json"), std::string::npos) << r.error();
    // The load was refused, so no store exists under id 1. The set must fail with "no store" and
    // never reach the file.
    EXPECT_EQ(call(*d, "bridge:store.set", {{"rid", 1}, {"key", "k"}, {"value", 1}}).error().find("no store") != std::string::npos, true);
    // The file must match byte for byte, so a failed load never rewrites or empties it.
    EXPECT_EQ(testing::slurp(data / "settings.json"), content);
  }
  // Once repaired, it loads.
  testing::spit(data / "settings.json", "{\"vault_auth_mode\": \"password\"}");
  auto d = start(data);
  EXPECT_EQ(call(*d, "bridge:store.get", {{"rid", load(*d)}, {"key", "vault_auth_mode"}}), Json("password"));
}

// A store name must be a plain "name.json" that sits directly in the data folder.
TEST_F(Store, OnlyPlainJsonNamesOfTheDataFolder) {
  auto d = start(data);
  // This refuses parent, absolute and subfolder paths, hidden names, other extensions, the vault
  // and key files, a bare extension, and an empty name. It also refuses a name with an embedded
  // NUL (the length 17 keeps the bytes after it), a trailing space, and a backslash.
  const std::string names[] = {"../settings.json", "/tmp/settings.json", "sub/settings.json", ".settings.json", "invoice.db",
                           "vault-password.hold", ".encryption_key", "sync-config.enc", ".json", "",
                           std::string("settings.json\0.db", 17), "settings.json ", "settings\\x.json"};
  for (const auto& name : names) {
    auto r = call(*d, "bridge:store.load", {{"path", name}});
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().find("Invalid settings store name"), std::string::npos) << r.error();
  }
  // A path that is not a string is refused as well.
  EXPECT_FALSE(call(*d, "bridge:store.load", {{"path", 5}}));
  // No refused name creates the data folder.
  EXPECT_FALSE(fs::exists(data));
  // Any other plain .json name is accepted, and each file gets its own store id.
  EXPECT_NE(load(*d, "other.json"), load(*d, "settings.json"));
}

TEST_F(Store, AChangeThatCannotBeSavedIsNotKept) {
  // A regular file stands where a parent folder would have to be, so the data folder can never be
  // created.
  testing::spit(tmp.path() / "a-file", "");
  auto d = start(tmp.path() / "a-file" / "app");  // the data folder cannot be created
  auto rid = load(*d);
  // The load still succeeds because loading writes nothing. The set fails because its save fails.
  EXPECT_FALSE(call(*d, "bridge:store.set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}}));
  // The failed set leaves no trace in memory either: the key still reads as null.
  EXPECT_EQ(call(*d, "bridge:store.get", {{"rid", rid}, {"key", "theme"}}), Json(nullptr));
  EXPECT_FALSE(call(*d, "bridge:store.save", {{"rid", rid}}));
}

// The file is written only as large and as deep as it can be read again after a restart.
TEST_F(Store, WritesNothingItCouldNotReadBack) {
  auto d = start(data);
  auto rid = load(*d);
  ASSERT_TRUE(call(*d, "bridge:store.set", {{"rid", rid}, {"key", "enabled_auth_modes"}, {"value", {"password"}}}));
  // This keeps the file's bytes after a good save, so the refused set below can be shown to leave
  // them untouched.
  const std::string before = testing::slurp(data / "settings.json");
  // With the keys and the indentation around it, this text takes the file past 16 MiB.
  auto r = call(*d, "bridge:store.set", {{"rid", rid}, {"key", "big"}, {"value", std::string(16 * 1024 * 1024 - 20, 'x')}});
  ASSERT_FALSE(r);
  // The limit is 16 * 1024 * 1024 = 16777216 bytes. The check runs on the text that would be
  // written, so keys and indentation count too.
  EXPECT_EQ(r.error(), "Failed to save settings store settings.json: the file would be larger than 16777216 bytes");
  // The refused value is dropped from memory as well as from disk.
  EXPECT_EQ(call(*d, "bridge:store.get", {{"rid", rid}, {"key", "big"}}), Json(nullptr));
  EXPECT_EQ(testing::slurp(data / "settings.json"), before);
  // One that fits is written and loads again.
  ASSERT_TRUE(call(*d, "bridge:store.set", {{"rid", rid}, {"key", "big"}, {"value", std::string(1024 * 1024, 'y')}}));
  d.reset();
  auto again = start(data);
  // The reload succeeds with the 1 MiB value inside, which shows that a file the store wrote is
  // one it can read back.
  EXPECT_EQ(call(*again, "bridge:store.get", {{"rid", load(*again)}, {"key", "enabled_auth_modes"}}), Json({"password"}));

  // Nesting: a value at the deepest level a call may carry loads back; one level more is refused.
  auto nested = [](int levels) {  // the file object is level 1
    std::string v;
    // This builds levels - 1 opening brackets and then as many closing ones. For example,
    // nested(3) gives {"k": [[]]}: the object, then two arrays.
    for (int i = 1; i < levels; ++i) v += "[";
    for (int i = 1; i < levels; ++i) v += "]";
    return "{\"k\": " + (levels > 1 ? v : std::string("1")) + "}";
  };
  // 16 is the deepest accepted level and 17 is one past it. 100000 shows that much deeper input
  // gets the same error.
  for (int levels : {16, 17, 100'000}) {
    SCOPED_TRACE(levels);
    // The nested text is written straight to disk, bypassing set, so only the loader's depth check
    // is tested.
    testing::spit(data / "settings.json", nested(levels));
    auto host = start(data);
    auto loaded = call(*host, "bridge:store.load", {{"path", "settings.json"}});
    if (levels <= 16) {
      EXPECT_TRUE(loaded) << loaded.error();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error(), "Failed to read settings store settings.json: nested deeper than 16 levels");
    }
  }
}

// What the process reads before the page runs sees the file as a load of the store would.
TEST_F(Store, OneValueReadWithoutTheBridge) {
  // The app handle is built without any dispatcher. read_store_value opens the file itself for a
  // single key.
  const AppHandle app(data);
  EXPECT_EQ(read_store_value(app, "settings.json", "window_background"), Json(nullptr));  // no folder yet
  auto d = start(data);
  auto rid = load(*d);
  ASSERT_TRUE(call(*d, "bridge:store.set", {{"rid", rid}, {"key", "window_background"}, {"value", "#191919"}}));
  // Set saves at once, so a direct read of the file already sees the value.
  EXPECT_EQ(read_store_value(app, "settings.json", "window_background"), Json("#191919"));
  EXPECT_EQ(read_store_value(app, "settings.json", "other"), Json(nullptr));

  testing::spit(data / "settings.json", "{\"window_background\": ");
  // A truncated file is an error here too, not null.
  auto corrupt = read_store_value(app, "settings.json", "window_background");
  ASSERT_FALSE(corrupt);
  EXPECT_NE(corrupt.error().find("Failed to read settings store settings.json"), std::string::npos) << corrupt.error();
  // The failed direct read leaves the file exactly as it was.
  EXPECT_EQ(testing::slurp(data / "settings.json"), "{\"window_background\": ");
  // Direct reads apply the same name rules as store.load.
  EXPECT_FALSE(read_store_value(app, "../settings.json", "window_background"));
}

// Each case omits or mistypes an argument. Every case must fail, and none may write the file.
TEST_F(Store, ArgumentFaults) {
  auto d = start(data);
  auto rid = load(*d);
  struct Case {
    const char* call;
    Json args;
  } cases[] = {{"bridge:store.get", {{"rid", rid}}},
               {"bridge:store.get", {{"rid", "1"}, {"key", "k"}}},
               {"bridge:store.get", {{"rid", 999}, {"key", "k"}}},
               {"bridge:store.set", {{"rid", rid}, {"key", "k"}}},
               {"bridge:store.set", {{"rid", rid}, {"key", 3}, {"value", 1}}},
               {"bridge:store.save", Json::object()}};
  // The cases cover a missing key, a rid given as text, a rid no store holds, a set without a
  // value, a non-string key, and a save without a rid.
  for (const auto& c : cases) EXPECT_FALSE(call(*d, c.call, c.args)) << c.args.dump();
  // The file is still absent, because load wrote nothing and every faulty call was refused.
  EXPECT_FALSE(fs::exists(data / "settings.json"));
}

}  // namespace
}  // namespace velmora
