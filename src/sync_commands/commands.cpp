// Placeholder entries until the sync engine lands: every name answers, none does sync work yet.
#include "app/args.h"
#include "app/commands.h"

namespace velmora::sync_commands {

namespace {
Result<Json> not_yet(const Json&, const AppHandle&) { return fail("Sync not configured"); }
}  // namespace

std::vector<Command> commands() {
  return {
      {"get_device_id", Runs::Main, not_yet},
      {"sync_config_exists", Runs::Main, [](const Json&, const AppHandle&) -> Result<Json> { return Json(false); }},
      {"sync_save_config", Runs::Main, not_yet},
      {"sync_load_config", Runs::Main, [](const Json&, const AppHandle&) -> Result<Json> { return Json(false); }},
      {"sync_generate_qr", Runs::Main, not_yet},
      {"sync_get_paired_devices", Runs::Main,
       [](const Json&, const AppHandle&) -> Result<Json> { return Json::array(); }},
      {"sync_setup_primary", Runs::Task,
       [](const Json& a, const AppHandle& h) -> Result<Json> {
         if (auto r = args::text(a, "serverUrl", "sync_setup_primary"); !r) return fail(r.error());
         if (auto r = args::object(a, "auth", "sync_setup_primary"); !r) return fail(r.error());
         if (auto r = args::optional_text(a, "deviceName", "sync_setup_primary"); !r) return fail(r.error());
         return not_yet(a, h);
       }},
      {"sync_join_with_code", Runs::Task,
       [](const Json& a, const AppHandle& h) -> Result<Json> {
         if (auto r = args::text(a, "pairingCode", "sync_join_with_code"); !r) return fail(r.error());
         if (auto r = args::optional_text(a, "deviceName", "sync_join_with_code"); !r) return fail(r.error());
         return not_yet(a, h);
       }},
      {"sync_connect", Runs::Task, not_yet},
      {"sync_disconnect", Runs::Task, [](const Json&, const AppHandle&) -> Result<Json> { return Json(nullptr); }},
      {"sync_disable", Runs::Task, not_yet},
      {"sync_now", Runs::Task, not_yet},
      {"sync_export_snapshot", Runs::Task, not_yet},
      {"sync_import_snapshot", Runs::Task,
       [](const Json& a, const AppHandle& h) -> Result<Json> {
         if (auto r = args::text(a, "snapshot", "sync_import_snapshot"); !r) return fail(r.error());
         return not_yet(a, h);
       }},
      {"sync_status", Runs::Task, not_yet},
  };
}

}  // namespace velmora::sync_commands
