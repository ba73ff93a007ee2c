// Development host: the application's assets, dispatcher, grants and bridges over HTTP on
// 127.0.0.1, so that tests drive the real interface over the real core in a browser.
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sodium.h>
#include <string.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/call.h"
#include "app/dispatch.h"
#include "app/runtime.h"
#include "bridges/quiet_bridge.h"
#include "app/startup.h"
#include "bridges/fs_bridge.h"
#include "scripted_biometric.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/random.h"
#include "shell/gobject.h"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

struct Options {
  fs::path data_dir;
  fs::path save_dir;
  unsigned port = 0;
  bool scripted_biometric = false;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr, "velmora-devhost: %s\nusage: velmora-devhost --data-dir DIR [--port N] [--save-dir DIR] [--biometric none|scripted]\n", why);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(("missing value for " + a).c_str());
      return argv[++i];
    };
    if (a == "--data-dir") o.data_dir = value();
    else if (a == "--save-dir") o.save_dir = value();
    else if (a == "--port") o.port = static_cast<unsigned>(std::stoul(value()));
    else if (a == "--biometric") {
      std::string b = value();
      if (b != "none" && b != "scripted") usage("--biometric takes none or scripted");
      o.scripted_biometric = b == "scripted";
    } else usage(("unknown argument " + a).c_str());
  }
  if (o.data_dir.empty()) usage("--data-dir is required");
  return o;
}

class NoWindow final : public Bridge {
 public:
  std::string_view name() const override { return "window"; }
  void call(std::string_view method, const Json& args, Reply reply) override {
    {
      std::lock_guard lock(mutex);
      calls.push_back(Json{{"method", std::string(method)}, {"args", args}});
    }
    if (method == "set_background_color" || method == "start_dragging" || method == "toggle_maximize")
      return reply(Json(nullptr));
    reply(fail("unknown window call " + std::string(method)));
  }
  std::mutex mutex;
  Json calls = Json::array();
};

// Stands in for the save dialog: the proposed file name inside --save-dir.
class SaveDirDialog final : public Bridge {
 public:
  explicit SaveDirDialog(fs::path dir) : dir_(std::move(dir)) {}
  std::string_view name() const override { return "dialog"; }
  void call(std::string_view method, const Json& args, Reply reply) override {
    if (method != "save") return reply(fail("unknown dialog call " + std::string(method)));
    if (dir_.empty()) return reply(Json(nullptr));  // as if cancelled
    std::string proposed = fs::path(args.value("defaultPath", std::string("download"))).filename().string();
    fs::path chosen = fs::absolute(dir_ / proposed);
    files::allow_user_chosen_path(chosen);
    reply(Json(chosen.string()));
  }

 private:
  fs::path dir_;
};

class NoBiometrics final : public Bridge {
 public:
  std::string_view name() const override { return "biometric"; }
  void call(std::string_view method, const Json&, Reply reply) override {
    if (method == "status") return reply(Json{{"isAvailable", false}, {"biometryType", 0}});
    if (method == "authenticate") return reply(fail("Biometry is not available on this device"));
    reply(fail("unknown biometric call " + std::string(method)));
  }
};

// A test holds the answer of one call, the n-th of a name after the hold was set, once the call
// has run: the step is done on disk and the page has not heard of it, so the test can end the
// host with SIGKILL exactly there, or let the page go on.
struct Hold {
  std::string cmd;
  std::int64_t occurrence = 0;  // 0: nothing to hold
  std::int64_t seen = 0;
  bool held = false;
  std::function<void()> release;  // answers the held call
};

struct Host {
  Options options;
  std::string token;
  unsigned port = 0;
  Dispatcher* dispatcher = nullptr;
  NoWindow* window = nullptr;
  ScriptedBiometrics* biometrics = nullptr;
  AppContext context;
  Hold hold;
  Json calls = Json::array();  // the name of every call dispatched, for a test to find its steps
};

void respond(SoupServerMessage* msg, int status, const char* type, const std::string& body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

// Hands the text to the response as it is: an answer runs to hundreds of megabytes, and a copy
// of it would be one more.
void respond_taking(SoupServerMessage* msg, int status, const char* type, std::string body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Content-Type", type);
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), bytes);
  g_bytes_unref(bytes);
}

bool host_allowed(Host& host, SoupServerMessage* msg) {
  const char* h = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), "Host");
  if (!h) return false;
  std::string hv = h, port = std::to_string(host.port);
  return hv == "127.0.0.1:" + port || hv == "localhost:" + port;
}

// The name of the cookie a browser sends the token in; the tests' browsers are given it.
constexpr std::string_view kTokenCookie = "velmora-devhost-token";

// The token as the request carries it: the header the page's bridge calls send, or the cookie.
std::string_view offered_token(SoupServerMessage* msg) {
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(msg);
  if (const char* t = soup_message_headers_get_one(headers, "X-Velmora-Token")) return t;
  const char* cookies = soup_message_headers_get_one(headers, "Cookie");
  std::string_view rest = cookies ? cookies : "";
  while (!rest.empty()) {
    auto end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.starts_with(kTokenCookie) && pair.size() > kTokenCookie.size() && pair[kTokenCookie.size()] == '=')
      return pair.substr(kTokenCookie.size() + 1);
  }
  return {};
}

// Every route: another account of this machine may reach the loopback port, but not the token,
// which only the process that started the host reads from its output. Compared in constant time.
bool authorized(Host& host, SoupServerMessage* msg) {
  std::string_view offered = offered_token(msg);
  return host_allowed(host, msg) && offered.size() == host.token.size() &&
         sodium_memcmp(offered.data(), host.token.data(), host.token.size()) == 0;
}

// {available?: true|false, type?: whole number, outcomes?: [true|false, ...]}; a test that
// sends anything else gets an error, and the host goes on.
Result<ScriptedBiometrics::Script> biometric_script(const Json& args) {
  const std::string call = "devhost.biometric";
  if (!args.is_object()) return fail(call + ": the arguments must be a JSON object");
  auto field = [&](const char* key) -> const Json* {
    auto it = args.find(key);
    return it == args.end() || it->is_null() ? nullptr : &*it;
  };
  ScriptedBiometrics::Script s;
  if (const Json* v = field("available")) {
    if (!v->is_boolean()) return fail(call + ": `available` must be true or false");
    s.available = v->get<bool>();
  }
  if (const Json* v = field("type")) {
    // The biometric bridge numbers its types 0 (none) to 4 (iris).
    if (!v->is_number_integer() || v->get<std::int64_t>() < 0 || v->get<std::int64_t>() > 4)
      return fail(call + ": `type` must be a whole number from 0 to 4");
    s.type = v->get<int>();
  }
  if (const Json* v = field("outcomes")) {
    if (!v->is_array()) return fail(call + ": `outcomes` must be a list of true or false");
    for (const auto& o : *v) {
      if (!o.is_boolean()) return fail(call + ": `outcomes` must be a list of true or false");
      s.outcomes.push_back(o.get<bool>());
    }
  }
  return s;
}

// Calls only the dev host answers: the scripted biometrics and what the window was asked.
bool devhost_call(Host& host, const std::string& cmd, const Json& args, Json& out) {
  if (cmd == "bridge:devhost.biometric") {
    if (!host.biometrics) {
      out = Json{{"err", "the dev host was started with --biometric none"}};
      return true;
    }
    auto script = biometric_script(args);
    if (!script) {
      out = Json{{"err", script.error()}};
      return true;
    }
    host.biometrics->set_script(std::move(*script));
    out = Json{{"ok", nullptr}};
    return true;
  }
  if (cmd == "bridge:devhost.biometric_prompts") {
    out = Json{{"ok", host.biometrics ? Json(host.biometrics->prompts()) : Json::array()}};
    return true;
  }
  if (cmd == "bridge:devhost.hold") {
    auto name = args.is_object() ? args.find("cmd") : args.end();
    auto nth = args.is_object() ? args.find("occurrence") : args.end();
    if (name == args.end() || !name->is_string() || nth == args.end() || !nth->is_number_integer() ||
        nth->get<std::int64_t>() < 1) {
      out = Json{{"err", "devhost.hold: `cmd` must be a call name and `occurrence` a whole number from 1"}};
    } else if (host.hold.held) {
      out = Json{{"err", "devhost.hold: a call is held; release it first"}};
    } else {
      host.hold = Hold{name->get<std::string>(), nth->get<std::int64_t>(), 0, false, {}};
      out = Json{{"ok", nullptr}};
    }
    return true;
  }
  if (cmd == "bridge:devhost.held") {
    out = Json{{"ok", host.hold.held}};
    return true;
  }
  if (cmd == "bridge:devhost.release") {
    auto release = std::move(host.hold.release);
    host.hold = Hold{};
    if (release) release();
    out = Json{{"ok", static_cast<bool>(release)}};
    return true;
  }
  if (cmd == "bridge:devhost.calls") {
    out = Json{{"ok", host.calls}};
    return true;
  }
  if (cmd == "bridge:devhost.window_calls") {
    std::lock_guard lock(host.window->mutex);
    out = Json{{"ok", host.window->calls}};
    return true;
  }
  return false;
}

void handle_bridge(Host& host, SoupServer* server, SoupServerMessage* msg) {
  if (std::strcmp(soup_server_message_get_method(msg), "POST") != 0) {
    respond(msg, 405, "text/plain", "POST only");
    return;
  }
  shell::wipe_stack_when_idle();
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  GBytes* bytes = soup_message_body_flatten(body);
  gsize len = 0;
  // The body is this process's memory, and may hold a password or a key: wiped once read, with
  // the chunks it was received in.
  auto* data = static_cast<char*>(const_cast<void*>(g_bytes_get_data(bytes, &len)));
  auto call = take_call(std::span<char>(data, data ? len : 0));
  g_bytes_unref(bytes);
  for (goffset at = 0;;) {
    GBytes* chunk = soup_message_body_get_chunk(body, at);
    if (!chunk) break;
    gsize n = 0;
    if (auto* d = const_cast<void*>(g_bytes_get_data(chunk, &n))) ::explicit_bzero(d, n);
    g_bytes_unref(chunk);
    if (n == 0) break;
    at += static_cast<goffset>(n);
  }
  // Answered as the window's handler answers it: an error the page's promise rejects with.
  if (!call) {
    respond(msg, 200, "application/json", answer_text(fail(call.error())));
    return;
  }
  const std::string& cmd = call->cmd;
  const Json& args = call->args;
  Json out;
  if (devhost_call(host, cmd, args, out)) {
    respond(msg, 200, "application/json", out.dump());
    return;
  }
  // Names only: the arguments may hold passwords. A vault's file and snapshot tell which vault a
  // step wrote: an opening records the snapshot it answered, a save the snapshot it saved.
  Json seen{{"cmd", cmd}};
  const bool opening = cmd == "bridge:vault.initialize";
  if (opening && args.is_object()) {
    if (auto p = args.find("snapshotPath"); p != args.end() && p->is_string())
      seen["file"] = fs::path(p->get<std::string>()).filename().string();
    auto r = args.find("replace");
    seen["replace"] = r != args.end() && r->is_boolean() && r->get<bool>();
  }
  if (cmd == "bridge:vault.save" && args.is_object()) {
    if (auto s = args.find("snapshot"); s != args.end() && s->is_number_integer()) seen["snapshot"] = *s;
  }
  const std::size_t index = host.calls.size();
  host.calls.push_back(std::move(seen));
  const bool held = host.hold.occurrence > 0 && cmd == host.hold.cmd && ++host.hold.seen == host.hold.occurrence;
  soup_server_message_pause(msg);
  g_object_ref(msg);
  g_object_ref(server);
  host.dispatcher->invoke(cmd, args, [&host, msg, server, held, opening, index](Result<Json> r) {
    std::string text = answer_text(std::move(r));
    shell::on_main([&host, msg, server, held, opening, index, text = std::move(text)]() mutable {
      if (opening) {
        Json answer = Json::parse(text, nullptr, false);
        if (answer.is_object() && answer.contains("ok")) host.calls[index]["snapshot"] = answer["ok"];
      }
      auto answer = [msg, server, text = std::move(text)]() mutable {
        respond_taking(msg, 200, "application/json", std::move(text));
        soup_server_message_unpause(msg);
        g_object_unref(msg);
        g_object_unref(server);
      };
      if (!held) return answer();
      host.hold.held = true;
      host.hold.release = std::move(answer);
    });
  });
}

void handle_request(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
  auto& host = *static_cast<Host*>(data);
  if (!authorized(host, msg)) return respond(msg, 403, "text/plain", "forbidden");
  if (std::strcmp(path, "/__bridge") == 0) return handle_bridge(host, server, msg);
  const char* method = soup_server_message_get_method(msg);
  if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)
    return respond(msg, 405, "text/plain", "GET only");
  auto asset = serve_asset(host.context.assets, path);
  if (!asset) return respond(msg, 404, "text/plain", "not found");
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  if (asset->is_html()) {
    // The page loads anew, as the window's does on a reload: what the one before held open goes.
    if (host.dispatcher) host.dispatcher->page_replaced();
    soup_message_headers_append(headers, "Content-Security-Policy", host.context.csp.c_str());
    // The page's bridge transport reads the token from here.
    std::string meta = "<meta name=\"velmora-devhost-token\" content=\"" + host.token + "\">";
    auto at = asset->body.find("<head>");
    if (at != std::string::npos) asset->body.insert(at + 6, meta);
    else asset->body.insert(0, meta);
  }
  respond(msg, 200, asset->content_type.c_str(), asset->body);
}

gboolean on_signal(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// VELMORA_DEVHOST_CLOCK_OFFSET_MS: this host's clock runs that many milliseconds ahead of the
// system's (behind when negative), to stand for a device whose clock is wrong. The application
// reads no such setting.
void set_clock_from_environment() {
  const char* text = std::getenv("VELMORA_DEVHOST_CLOCK_OFFSET_MS");
  if (!text || !*text) return;
  char* end = nullptr;
  errno = 0;
  const long long ms = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') usage("VELMORA_DEVHOST_CLOCK_OFFSET_MS must be a whole number of milliseconds");
  clock::set_offset(std::chrono::milliseconds(ms));
}

}  // namespace

int main(int argc, char** argv) {
  install_terminate_handler();
  keep_memory_private();
  static Host host;
  host.options = parse(argc, argv);
  set_clock_from_environment();
  std::error_code ec;
  // Created as the application creates its own data folder: private to the user.
  if (auto made = AppHandle(fs::absolute(host.options.data_dir)).ensure_data_dir(); !made)
    fatal("cannot create data folder: " + made.error());
  host.options.data_dir = fs::canonical(host.options.data_dir);
  if (!host.options.save_dir.empty()) fs::create_directories(host.options.save_dir, ec);

  std::uint8_t raw[24];
  random_bytes(raw);
  host.token = base64_encode_unpadded(raw);
  for (char& c : host.token) c = c == '+' ? '-' : c == '/' ? '_' : c;

  Runtime runtime(AppHandle(host.options.data_dir));
  Dispatcher& dispatcher = runtime.dispatcher();
  host.dispatcher = &dispatcher;
  PlatformBridges platform;
  platform.shell = std::make_unique<QuietBridge>("shell");
  platform.dialog = std::make_unique<SaveDirDialog>(host.options.save_dir);
  platform.opener = std::make_unique<QuietBridge>("opener");
  if (host.options.scripted_biometric) {
    auto b = std::make_unique<ScriptedBiometrics>();
    host.biometrics = b.get();
    platform.biometric = std::move(b);
  } else {
    platform.biometric = std::make_unique<NoBiometrics>();
  }
  auto window = std::make_unique<NoWindow>();
  host.window = window.get();
  platform.window = std::move(window);
  register_bridges(dispatcher, std::move(platform));
  host.context = build_context_on_large_stack(embedded_assets());
  if (auto r = dispatcher.setup_bridges(); !r) fatal("error while running the dev host: " + r.error());

  SoupServer* server = soup_server_new("server-header", "velmora-devhost", nullptr);
  soup_server_add_handler(server, nullptr, handle_request, &host, nullptr);
  GError* err = nullptr;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* addr = g_inet_socket_address_new(loopback, host.options.port);
  g_object_unref(loopback);
  if (!soup_server_listen(server, addr, static_cast<SoupServerListenOptions>(0), &err)) {
    fatal(std::string("cannot listen: ") + (err ? err->message : "unknown error"));
  }
  g_object_unref(addr);
  GSList* uris = soup_server_get_uris(server);
  host.port = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : 0;
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  std::printf("VELMORA_DEVHOST http://127.0.0.1:%u %s\n", host.port, host.token.c_str());
  std::fflush(stdout);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, on_signal, loop);
  g_unix_signal_add(SIGINT, on_signal, loop);
  g_main_loop_run(loop);
  // Calls stop, tasks end, and only then go the bridges; answers still to come are queued for a
  // loop that no longer runs.
  runtime.shutdown();
  host.dispatcher = nullptr;
  soup_server_disconnect(server);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
