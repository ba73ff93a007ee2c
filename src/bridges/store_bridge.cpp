// "store": JSON key-value files in the data folder, saved after every change.
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/args.h"
#include "base/atomic_file.h"
#include "bridges/core_bridges.h"

namespace velmora {

namespace {

// One limit for the file, the same where it is written and where it is read: a value set
// through the bridge must load again after a restart.
constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;
// A value nests no deeper in the file than the call that set it (the file is level 1, as the
// call's arguments are).
constexpr int kMaxStoreDepth = kMaxArgsDepth;

// A settings file is named, never pathed: letters, digits, "-", "_" and ".", ending ".json".
// The other files of the data folder (database, vaults, key files) cannot be reached.
bool plain_store_name(std::string_view name) {
  if (name.size() < 6 || name.size() > 128 || !name.ends_with(".json") || name.front() == '.') return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

// Refuses duplicated keys at any depth, which a plain parse would silently collapse, and
// nesting deeper than a call may set.
Result<Json> parse_object(std::string_view text) {
  std::vector<std::set<std::string>> open;
  bool duplicate = false, too_deep = false;
  std::string duplicate_key;
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start:
        // The parser counts from 0; levels of nesting count from 1. A level too deep is
        // dropped while it is read, so nothing deep is ever built.
        if (depth + 1 > kMaxStoreDepth) {
          too_deep = true;
          if (event == Json::parse_event_t::object_start) open.emplace_back();
          return false;
        }
        if (event == Json::parse_event_t::object_start) open.emplace_back();
        break;
      case Json::parse_event_t::object_end: open.pop_back(); break;
      case Json::parse_event_t::key:
        if (!open.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = true;
          duplicate_key = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    return true;
  };
  Json doc;
  try {
    doc = Json::parse(text.begin(), text.end(), check);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (too_deep) return fail("nested deeper than " + std::to_string(kMaxStoreDepth) + " levels");
  if (duplicate) return fail("duplicate key \"" + duplicate_key + "\"");
  if (!doc.is_object()) return fail(std::string("expected a JSON object, found ") + doc.type_name());
  return doc;
}

// A settings file's values as a load finds them: an empty object while the file is missing.
Result<Json> read_values(const AppHandle& app, const std::string& name) {
  if (!plain_store_name(name)) return fail("Invalid settings store name: " + name);
  auto dir = app.data_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  auto path = *dir / name;
  if (std::filesystem::symlink_status(path, ec).type() == std::filesystem::file_type::not_found) return Json::object();
  auto bytes = files::read_file(path, kMaxStoreBytes);
  if (!bytes) return fail("Failed to read settings store " + name + ": " + bytes.error());
  auto doc = parse_object(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!doc) return fail("Failed to read settings store " + name + ": " + doc.error());
  return doc;
}

struct Store {
  std::string name;
  Json values = Json::object();
};

class StoreBridge final : public Bridge {
 public:
  std::string_view name() const override { return "store"; }
  Result<void> setup(const AppHandle& app) override {
    app_ = app;
    return {};
  }

  void call(std::string_view method, const Json& args, Reply reply) override {
    if (method == "load") return reply(load(args));
    if (method == "get") return reply(get(args));
    if (method == "set") return reply(set(args));
    if (method == "save") return reply(save(args));
    reply(fail("unknown store call " + std::string(method)));
  }

 private:
  static Result<std::string> text_arg(const Json& args, const char* key, std::string_view method) {
    auto it = args.is_object() ? args.find(key) : args.end();
    if (it == args.end() || !it->is_string())
      return fail("store." + std::string(method) + ": `" + key + "` must be a string");
    return it->get<std::string>();
  }

  Result<Store*> store_arg(const Json& args, std::string_view method) {
    auto it = args.is_object() ? args.find("rid") : args.end();
    if (it == args.end() || !it->is_number_integer())
      return fail("store." + std::string(method) + ": `rid` must be a store handle");
    auto found = stores_.find(it->get<std::int64_t>());
    if (found == stores_.end()) return fail("store." + std::string(method) + ": no store with handle " + it->dump());
    return &found->second;
  }

  Result<Json> load(const Json& args) {
    auto name = text_arg(args, "path", "load");
    if (!name) return fail(name.error());
    if (!plain_store_name(*name)) return fail("Invalid settings store name: " + *name);
    for (const auto& [rid, s] : stores_)
      if (s.name == *name) return Json(rid);
    // A file we cannot read is reported and left untouched: it is not opened, so never saved over.
    auto values = read_values(app_, *name);
    if (!values) return fail(values.error());
    std::int64_t rid = next_rid_++;
    stores_.emplace(rid, Store{*name, std::move(*values)});
    return Json(rid);
  }

  Result<Json> get(const Json& args) {
    auto store = store_arg(args, "get");
    if (!store) return fail(store.error());
    auto key = text_arg(args, "key", "get");
    if (!key) return fail(key.error());
    auto it = (*store)->values.find(*key);
    return it == (*store)->values.end() ? Json(nullptr) : *it;
  }

  Result<Json> set(const Json& args) {
    auto store = store_arg(args, "set");
    if (!store) return fail(store.error());
    auto key = text_arg(args, "key", "set");
    if (!key) return fail(key.error());
    if (!args.contains("value")) return fail("store.set: `value` is missing");
    Json before = (*store)->values;
    (*store)->values[*key] = args["value"];
    if (auto r = write(**store); !r) {
      // Memory and file agree: a change that could not be saved is not kept.
      (*store)->values = std::move(before);
      return fail(r.error());
    }
    return Json(nullptr);
  }

  Result<Json> save(const Json& args) {
    auto store = store_arg(args, "save");
    if (!store) return fail(store.error());
    if (auto r = write(**store); !r) return fail(r.error());
    return Json(nullptr);
  }

  Result<void> write(const Store& store) {
    std::string text = store.values.dump(2) + "\n";
    if (text.size() > kMaxStoreBytes)
      return fail("Failed to save settings store " + store.name + ": the file would be larger than " +
                  std::to_string(kMaxStoreBytes) + " bytes");
    auto dir = app_.ensure_data_dir();
    if (!dir) return fail("Failed to save settings store " + store.name + ": " + dir.error());
    if (auto r = files::write_atomic(*dir / store.name, text); !r)
      return fail("Failed to save settings store " + store.name + ": " + r.error());
    return {};
  }

  AppHandle app_;
  std::int64_t next_rid_ = 1;
  std::unordered_map<std::int64_t, Store> stores_;
};

}  // namespace

std::unique_ptr<Bridge> make_store_bridge() { return std::make_unique<StoreBridge>(); }

Result<Json> read_store_value(const AppHandle& app, const std::string& file, std::string_view key) {
  auto values = read_values(app, file);
  if (!values) return fail(values.error());
  auto it = values->find(std::string(key));
  return it == values->end() ? Json(nullptr) : *it;
}

}  // namespace velmora
