// The active sync configuration carried across restarts in one file, encrypted under the data key.
#include <filesystem>
#include <system_error>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/utf8.h"
#include "crypto/field_cipher.h"
#include "sync_commands/engine.h"
#include "sync_commands/state.h"

namespace velmora::sync_commands {

namespace fs = std::filesystem;
using sync::protocol::parse_sync_config;

namespace {
// Far above any configuration; a larger file is not one of ours.
constexpr std::size_t kConfigFileLimit = 1 << 20;
}  // namespace

Result<Json> sync_save_config(const AppHandle& handle) {
  auto config = copy_config();
  if (!config) return fail("Sync not configured");
  auto json = sync::protocol::to_json_text(*config);
  if (!json) return fail("Failed to serialize sync config: " + json.error());
  // The file holds the sync key and the server credentials: only ever written encrypted.
  auto sealed = crypto::encrypt_data_inner(*json);
  if (!sealed) return fail(sealed.error());
  auto dir = handle.ensure_data_dir();
  if (!dir) return fail(dir.error());
  // Replaced as a whole: a failed save never leaves a file that loads as something else.
  if (auto written = files::write_atomic(*dir / kConfigFile, *sealed); !written) return fail(written.error());
  return Json(nullptr);
}

Result<Json> sync_load_config(const AppHandle& handle) {
  auto dir = handle.data_dir();
  if (!dir) return fail(dir.error());
  const fs::path file = *dir / kConfigFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
    return Json(false);
  }
  auto bytes = files::read_file(file, kConfigFileLimit);
  if (!bytes) return fail(bytes.error());
  auto text = utf8::text(*bytes);
  if (!text) return fail(text.error());
  auto plain = crypto::decrypt_data_inner(*text);
  if (!plain) return fail(plain.error());
  auto config = parse_sync_config(*plain);
  if (!config) return fail("Failed to parse sync config: " + config.error());
  install_config(std::move(*config));
  set_status(SyncStatus::Disconnected);
  return Json(true);
}

Result<Json> sync_config_exists(const AppHandle& handle) {
  auto dir = handle.data_dir();
  if (!dir) return fail(dir.error());
  std::error_code ec;
  bool exists = fs::exists(*dir / kConfigFile, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(ec.message());
  return Json(exists);
}

}  // namespace velmora::sync_commands
