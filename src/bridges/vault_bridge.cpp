// "vault": encrypted snapshot files of clients with records of bytes. Opening hashes the
// password (Argon2id, tens of milliseconds), so it runs on the bridge's own worker. Sign-out
// (lock_vault) closes every snapshot and wipes what it held.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "base/atomic_file.h"
#include "base/os_error.h"
#include "base/random.h"
#include "base/serial_worker.h"
#include "bridges/biometric_confirmations.h"
#include "bridges/core_bridges.h"
#include "bridges/vault_container.h"
#include "crypto/field_cipher.h"
#include "crypto/vault_files.h"

namespace velmora {

namespace {

struct Snapshot {
  std::filesystem::path path;
  GuardedBytes password_hash;
  vault_container::Contents contents;
};

Result<std::string> text_arg(const Json& args, const char* key, std::string_view method) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (it == args.end() || !it->is_string())
    return fail("vault." + std::string(method) + ": `" + key + "` must be a string");
  return it->get<std::string>();
}

Result<std::string> name_arg(const Json& args, const char* key, std::string_view method) {
  auto name = text_arg(args, key, method);
  if (!name) return name;
  if (name->empty() || name->size() > vault_container::kMaxNameBytes)
    return fail("vault." + std::string(method) + ": `" + key + "` must be a non-empty name");
  return name;
}

// The biometric vault opens with a password the page bundle carries, so its opening needs a
// proof from outside the page: a biometric confirmation the platform's bridge reported, or the
// password vault opened with its own password (which the biometric vault only repeats), a
// moment before. Each proof opens it once.
constexpr auto kProofWindow = kBiometricWindow;
constexpr const char* kBiometricRefused =
    "The biometric vault opens only right after a biometric confirmation";
constexpr const char* kLockedWhileOpening = "The vault was locked while the snapshot opened";

// Handles a script cannot guess: random, below 2^53 so that the page's numbers hold them exactly.
std::int64_t random_handle() {
  std::uint64_t raw = 0;
  random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&raw), sizeof raw));
  return static_cast<std::int64_t>(raw & ((std::uint64_t{1} << 53) - 1));
}

class VaultBridge final : public Bridge {
 public:
  VaultBridge(VaultPasswordHash hash, std::shared_ptr<BiometricConfirmations> confirmations)
      : hash_(hash), confirmations_(std::move(confirmations)) {
    worker_.start();
  }
  std::string_view name() const override { return "vault"; }
  Result<void> setup(const AppHandle& app) override {
    app_ = app;
    return {};
  }

  void call(std::string_view method, const Json& args, Reply reply) override {
    if (method == "initialize") return initialize(args, std::move(reply));
    if (method == "create_client") return reply(create_client(args));
    if (method == "load_client") return reply(load_client(args));
    if (method == "get_store_record") return reply(get_store_record(args));
    if (method == "save_store_record") return reply(save_store_record(args));
    if (method == "save") return reply(save(args));
    reply(fail("unknown vault call " + std::string(method)));
  }

 private:
  // Only the vault files of the data folder, named exactly as the page forms them.
  Result<std::filesystem::path> vault_path(const std::string& requested) const {
    auto dir = app_.data_dir();
    if (!dir) return fail(dir.error());
    for (auto name : {crypto::kPasswordVaultFile, crypto::kBiometricVaultFile, crypto::kOldVaultFile}) {
      auto path = *dir / std::string(name);
      if (requested == path.string() || requested == dir->string() + "/" + std::string(name)) return path;
    }
    return fail("Invalid vault path: " + requested);
  }

  void initialize(const Json& args, Reply reply) {
    auto requested = text_arg(args, "snapshotPath", "initialize");
    if (!requested) return reply(fail(requested.error()));
    auto password = text_arg(args, "password", "initialize");
    if (!password) return reply(fail(password.error()));
    if (auto r = crypto::check_password_length(*password); !r) return reply(fail(r.error()));
    auto path = vault_path(*requested);
    if (!path) return reply(fail(path.error()));
    // "replace" starts an empty snapshot under a new password without reading the file; the
    // file keeps its old content until save swaps the new one in whole.
    bool replace = false;
    if (auto it = args.find("replace"); it != args.end() && !it->is_null()) {
      if (!it->is_boolean()) return reply(fail("vault.initialize: `replace` must be true or false"));
      replace = it->get<bool>();
    }
    Opening opening{*path, replace, path->filename() == crypto::kBiometricVaultFile, false, 0};
    // Taken as the call comes in: a proof counts for the opening it was given for.
    if (opening.biometric && !replace) opening.proven = take_proof();
    {
      std::lock_guard lock(mutex_);
      opening.generation = generation_;
    }
    auto secret = std::make_shared<std::string>(std::move(*password));
    worker_.submit([this, opening, secret, reply = std::move(reply)] {
      auto opened = open_snapshot(opening, *secret);
      sodium_memzero(secret->data(), secret->size());
      if (!opened) return reply(fail(opened.error()));
      std::int64_t id = 0;
      {
        std::lock_guard lock(mutex_);
        // After a sign-out while it opened, what it read goes as the other snapshots went.
        if (generation_ == opening.generation) {
          // The latest opening of a file is the one that counts.
          std::erase_if(snapshots_, [&](const auto& entry) { return entry.second->path == opening.path; });
          do id = random_handle();
          while (id == 0 || snapshots_.contains(id));
          snapshots_.emplace(id, std::move(opened->snapshot));
          if (opened->proves_password) password_proof_ = Clock::now();
        }
      }
      reply(id ? Result<Json>(Json(id)) : fail(kLockedWhileOpening));
    });
  }

  using Clock = std::chrono::steady_clock;

  struct Opening {
    std::filesystem::path path;
    bool replace;
    bool biometric;  // the biometric vault
    bool proven;     // a proof was taken for it
    std::uint64_t generation;
  };

  bool take_proof() {
    if (confirmations_ && confirmations_->take()) return true;
    std::lock_guard lock(mutex_);
    const bool recent = password_proof_ && Clock::now() - *password_proof_ <= kProofWindow;
    password_proof_.reset();
    return recent;
  }

  // Sign-out: every snapshot closes, wiped as it is freed (outside the lock), and no proof or
  // opening from before it counts.
  void close_all() {
    std::map<std::int64_t, std::shared_ptr<Snapshot>> closing;
    {
      std::lock_guard lock(mutex_);
      closing.swap(snapshots_);
      ++generation_;
      password_proof_.reset();
    }
    if (confirmations_) confirmations_->forget();
  }

  struct Opened {
    std::shared_ptr<Snapshot> snapshot;
    bool proves_password = false;  // the password vault, read from its file with its password
  };

  Result<Opened> open_snapshot(const Opening& opening, const std::string& password) const {
    const auto& path = opening.path;
    bool read = !opening.replace;
    if (read) {
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail("Failed to read vault " + path.filename().string() + ": " + os_error(errno));
        read = false;  // a missing file opens empty; nothing is written until it is saved
      }
      if (read && opening.biometric && !opening.proven) return fail(kBiometricRefused);
    }
    auto hash = hash_(password);
    auto key = GuardedBytes::copy_of(hash);
    sodium_memzero(hash.data(), hash.size());
    if (!key) return fail(key.error());
    auto snapshot = std::make_shared<Snapshot>(Snapshot{path, std::move(*key), {}});
    if (!read) return Opened{snapshot};
    auto bytes = files::read_file(path, vault_container::kMaxFileBytes);
    if (!bytes) return fail("Failed to read vault " + path.filename().string() + ": " + bytes.error());
    auto contents = vault_container::open(*bytes, snapshot->password_hash);
    if (!contents) return fail(contents.error());
    snapshot->contents = std::move(*contents);
    return Opened{snapshot, path.filename() == crypto::kPasswordVaultFile};
  }

  Result<std::shared_ptr<Snapshot>> snapshot_arg(const Json& args, std::string_view method) {
    auto it = args.is_object() ? args.find("snapshot") : args.end();
    if (it == args.end() || !it->is_number_integer())
      return fail("vault." + std::string(method) + ": `snapshot` must be a snapshot handle");
    std::lock_guard lock(mutex_);
    auto found = snapshots_.find(it->get<std::int64_t>());
    if (found == snapshots_.end()) return fail("vault." + std::string(method) + ": no open snapshot " + it->dump());
    return found->second;
  }

  using Records = vault_container::Records;
  Result<Records*> client_arg(Snapshot& s, const Json& args, std::string_view method) {
    auto name = name_arg(args, "client", method);
    if (!name) return fail(name.error());
    auto it = s.contents.clients.find(*name);
    if (it == s.contents.clients.end()) return fail("Vault client does not exist: " + *name);
    return &it->second;
  }

  Result<Json> create_client(const Json& args) {
    auto s = snapshot_arg(args, "create_client");
    if (!s) return fail(s.error());
    auto name = name_arg(args, "client", "create_client");
    if (!name) return fail(name.error());
    // An existing client keeps its records.
    (*s)->contents.clients.try_emplace(*name);
    return Json(nullptr);
  }

  Result<Json> load_client(const Json& args) {
    auto s = snapshot_arg(args, "load_client");
    if (!s) return fail(s.error());
    auto client = client_arg(**s, args, "load_client");
    if (!client) return fail(client.error());
    return Json(nullptr);
  }

  Result<Json> get_store_record(const Json& args) {
    auto s = snapshot_arg(args, "get_store_record");
    if (!s) return fail(s.error());
    auto client = client_arg(**s, args, "get_store_record");
    if (!client) return fail(client.error());
    auto key = name_arg(args, "key", "get_store_record");
    if (!key) return fail(key.error());
    auto it = (*client)->find(*key);
    if (it == (*client)->end()) return Json(nullptr);
    Json out = Json::array();
    auto view = it->second.read();
    for (std::uint8_t b : view.bytes()) out.push_back(b);
    return out;
  }

  Result<Json> save_store_record(const Json& args) {
    auto s = snapshot_arg(args, "save_store_record");
    if (!s) return fail(s.error());
    auto client = client_arg(**s, args, "save_store_record");
    if (!client) return fail(client.error());
    auto key = name_arg(args, "key", "save_store_record");
    if (!key) return fail(key.error());
    auto it = args.find("value");
    if (it == args.end() || !it->is_array() || it->size() > vault_container::kMaxRecordBytes)
      return fail("vault.save_store_record: `value` must be an array of bytes");
    auto value = GuardedBytes::make(it->size());
    if (!value) return fail(value.error());
    {
      auto w = value->write();
      std::size_t i = 0;
      for (const auto& b : *it) {
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
          return fail("vault.save_store_record: `value` must hold whole numbers from 0 to 255");
        w.bytes()[i++] = static_cast<std::uint8_t>(b.get<std::int64_t>());
      }
    }
    (*client)->insert_or_assign(*key, std::move(*value));
    return Json(nullptr);
  }

  Result<Json> save(const Json& args) {
    auto s = snapshot_arg(args, "save");
    if (!s) return fail(s.error());
    auto dir = app_.ensure_data_dir();
    if (!dir) return fail("Failed to save vault: " + dir.error());
    auto bytes = vault_container::seal((*s)->contents, (*s)->password_hash);
    if (!bytes) return fail("Failed to save vault: " + bytes.error());
    if (auto r = files::write_atomic((*s)->path, *bytes); !r) return fail("Failed to save vault: " + r.error());
    return Json(nullptr);
  }

  VaultPasswordHash hash_;
  std::shared_ptr<BiometricConfirmations> confirmations_;
  AppHandle app_;
  // Guards the handle table, the generation and the proof; snapshots themselves are used on the
  // main thread.
  std::mutex mutex_;
  std::map<std::int64_t, std::shared_ptr<Snapshot>> snapshots_;
  std::uint64_t generation_ = 0;  // counts sign-outs
  std::optional<Clock::time_point> password_proof_;
  crypto::OnLockVault on_lock_{[this] { close_all(); }};
  // Runs every queued job before it stops, so each job's reply is sent exactly once; a job may
  // hash a password, so the stack it ran on is wiped after it. Last: joined before the rest goes
  // away.
  SerialWorker worker_{SerialWorker::AfterEach::WipeStack};
};

}  // namespace

std::unique_ptr<Bridge> make_vault_bridge(VaultPasswordHash hash, std::shared_ptr<BiometricConfirmations> confirmations) {
  return std::make_unique<VaultBridge>(hash, std::move(confirmations));
}

}  // namespace velmora
