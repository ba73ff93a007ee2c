// The fifteen sync entries of the command table; each reads its arguments in the table's order.
#include "sync_commands/commands.h"

#include "base/args.h"
#include "sync_commands/engine.h"
#include "sync_commands/state.h"

namespace velmora::sync_commands {

namespace {

using Run = Result<Json> (*)(const AppHandle&);

// Adapts a body that needs only the app handle to the command signature; the JSON arguments are
// ignored and the function pointer is captured by value.
Command with_handle(std::string_view name, Runs runs, Run body) {
  return {name, runs, [body](const Json&, const AppHandle& handle) { return body(handle); }};
}

// Same for bodies that need neither arguments nor handle.
Command without_args(std::string_view name, Runs runs, Result<Json> (*body)()) {
  return {name, runs, [body](const Json&, const AppHandle&) { return body(); }};
}

}  // namespace

// Each entry runs either on Runs::Main or as a Runs::Task; the vector is built anew on every call,
// in the order the header calls table order.
std::vector<Command> commands() {
  return {
      {"get_device_id", Runs::Main, [](const Json&, const AppHandle&) -> Result<Json> { return Json(get_device_id()); }},
      with_handle("sync_config_exists", Runs::Main, sync_config_exists),
      with_handle("sync_save_config", Runs::Main, sync_save_config),
      with_handle("sync_load_config", Runs::Main, sync_load_config),
      without_args("sync_generate_qr", Runs::Main, sync_generate_qr),
      {"sync_get_paired_devices", Runs::Main,
       [](const Json&, const AppHandle&) -> Result<Json> { return Json::array(); }},
      {"sync_setup_primary", Runs::Task,
       [](const Json& a, const AppHandle&) -> Result<Json> {
         // The command name goes to every args reader so that an error text names the command it
         // came from.
         constexpr std::string_view cmd = "sync_setup_primary";
         auto server_url = args::text(a, "serverUrl", cmd);
         if (!server_url) return fail(server_url.error());
         auto auth_value = args::object(a, "auth", cmd);
         if (!auth_value) return fail(auth_value.error());
         // auth must first read as a JSON object and then convert through nats_auth_from_json; a
         // conversion error is wrapped by args::error under the field name "auth".
         auto auth = sync::protocol::nats_auth_from_json(**auth_value);
         if (!auth) return fail(args::error(cmd, "auth", auth.error()));
         // deviceName may be left out; only a read that fails stops the command.
         auto device_name = args::optional_text(a, "deviceName", cmd);
         if (!device_name) return fail(device_name.error());
         // Arguments are read in the order serverUrl, auth, deviceName, and the first that fails
         // ends the command before anything is set up.
         return sync_setup_primary(*server_url, *auth, *device_name);
       }},
      {"sync_join_with_code", Runs::Task,
       [](const Json& a, const AppHandle&) -> Result<Json> {
         constexpr std::string_view cmd = "sync_join_with_code";
         // pairingCode is required text; it is read before deviceName, so its error is reported
         // first.
         auto code = args::text(a, "pairingCode", cmd);
         if (!code) return fail(code.error());
         auto device_name = args::optional_text(a, "deviceName", cmd);
         if (!device_name) return fail(device_name.error());
         return sync_join_with_code(*code, *device_name);
       }},
      without_args("sync_connect", Runs::Task, sync_connect),
      without_args("sync_disconnect", Runs::Task, sync_disconnect),
      with_handle("sync_disable", Runs::Task, sync_disable),
      with_handle("sync_now", Runs::Task, sync_now),
      with_handle("sync_export_snapshot", Runs::Task, sync_export_snapshot),
      {"sync_import_snapshot", Runs::Task,
       [](const Json& a, const AppHandle& handle) -> Result<Json> {
         // The snapshot arrives as text and is handed on together with the app handle.
         auto snapshot = args::text(a, "snapshot", "sync_import_snapshot");
         if (!snapshot) return fail(snapshot.error());
         return sync_import_snapshot(handle, *snapshot);
       }},
      with_handle("sync_status", Runs::Task, sync_status),
  };
}

}  // namespace velmora::sync_commands
