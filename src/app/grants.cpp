/*
 * Answers whether a bridge call name is in a fixed list of granted calls. The check is an exact
 * match of the whole name, so a name that differs in case or spacing is refused.
 */
#include "app/grants.h"

#include <algorithm>
#include <array>

namespace velmora {

namespace {
constexpr std::array<std::string_view, 25> kGranted = {
    "app.version",
    "biometric.status",
    "biometric.authenticate",
    "dialog.save",
    "fs.write_file",
    "path.app_data_dir",
    "sql.load",
    "sql.execute",
    "sql.select",
    "sql.batch",
    "sql.commit",
    "sql.close",
    "store.load",
    "store.get",
    "store.set",
    "store.save",
    "vault.initialize",
    "vault.create_client",
    "vault.load_client",
    "vault.get_store_record",
    "vault.save_store_record",
    "vault.save",
    "window.set_background_color",
    "window.start_dragging",
    "window.toggle_maximize",
};
}  // namespace

bool bridge_call_granted(std::string_view call) {
  // A linear scan over the 25 names; any name not listed yields false.
  return std::find(kGranted.begin(), kGranted.end(), call) != kGranted.end();
}

}  // namespace velmora
