// Start-up to the first script of the page, and the command round trip from the page, each
// against a bare WebKitGTK window on the same machine in the same run. Needs X (starts Xvfb
// itself when DISPLAY is unset). Prints the ratios last.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/startup.h"
#include "shell/window_shell.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

Clock::time_point g_start;
const char* kMode = "";

constexpr const char* kFirstScript = "window.webkit.messageHandlers.bench.postMessage('up');";

constexpr const char* kRoundTrips = R"JS(
  const h = window.webkit.messageHandlers;
  const n = 10000;
  const msg = JSON.stringify({ cmd: 'is_vault_unlocked', args: {} });
  async function loop(handler) {
    const t = performance.now();
    for (let i = 0; i < n; i++) JSON.parse(await handler.postMessage(msg));
    return performance.now() - t;
  }
  // Alternate and keep the later pair, so neither side pays for warming up.
  await loop(h.velmora); await loop(h.bare);
  const ours = await loop(h.velmora);
  const bare = await loop(h.bare);
  return JSON.stringify([ours, bare]);
)JS";

void on_round_trips(GObject* view, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
  if (!v) {
    std::fprintf(stderr, "script failed: %s\n", err ? err->message : "?");
    std::exit(1);
  }
  char* text = jsc_value_to_string(v);
  std::printf("%s\n", text);
  std::fflush(stdout);
  std::_Exit(0);
}

gboolean on_bench_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* view = static_cast<WebKitWebView*>(data);
  if (std::string(kMode) == "roundtrip") {
    webkit_web_view_call_async_javascript_function(view, kRoundTrips, -1, nullptr, nullptr, nullptr, nullptr,
                                                   on_round_trips, nullptr);
    return TRUE;
  }
  (void)value;
  (void)reply;
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
  std::printf("%.3f\n", ms);
  std::fflush(stdout);
  std::_Exit(0);
}

// Answers at once, as the cheapest possible command would.
gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":false}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

void add_bench_handlers(WebKitWebView* view) {
  WebKitUserContentManager* m = webkit_web_view_get_user_content_manager(view);
  g_signal_connect(m, "script-message-with-reply-received::bench", G_CALLBACK(on_bench_message), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(m, "bench", nullptr);
  g_signal_connect(m, "script-message-with-reply-received::bare", G_CALLBACK(on_bare_message), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(m, "bare", nullptr);
  WebKitUserScript* s = webkit_user_script_new(kFirstScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m, s);
  webkit_user_script_unref(s);
}

int child_ours(const fs::path& data) {
  using namespace velmora;
  install_terminate_handler();
  static TaskPool pool;
  static Dispatcher dispatcher{AppHandle(data), pool};
  auto state = std::make_shared<shell::WindowState>();
  register_bridges(dispatcher, shell::make_platform_bridges(state));
  AppContext context = build_context_on_large_stack(embedded_assets());
  if (auto r = dispatcher.setup_bridges(); !r) fatal(r.error());
  gtk_init(nullptr, nullptr);
  shell::open_window(context, dispatcher, state);
  add_bench_handlers(state->view);
  gtk_main();
  return 0;
}

int child_bare() {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  add_bench_handlers(view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_html(view, "<!doctype html><html><body><p>bare</p></body></html>", "http://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}

double run_child(const char* self, const char* mode, const fs::path& data, std::string* out = nullptr) {
  std::string cmd = std::string(self) + " --child " + mode + " " + data.string();
  FILE* p = popen(cmd.c_str(), "r");
  char buf[4096] = {0};
  std::string text;
  while (fgets(buf, sizeof buf, p)) text += buf;
  pclose(p);
  if (out) *out = text;
  return std::atof(text.c_str());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  g_start = Clock::now();
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    kMode = argv[2];
    if (std::string(kMode) == "bare") return child_bare();
    return child_ours(argv[3]);
  }
  pid_t xvfb = 0;
  if (!std::getenv("DISPLAY")) {
    xvfb = fork();
    if (xvfb == 0) {
      execlp("Xvfb", "Xvfb", ":97", "-screen", "0", "1400x1000x24", "-nolisten", "tcp", nullptr);
      _exit(127);
    }
    setenv("DISPLAY", ":97", 1);
    usleep(500000);
  }
  fs::path base = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(getpid()));
  std::vector<double> ours, bare;
  for (int i = 0; i < 7; ++i) {
    fs::path data = base / std::to_string(i);
    fs::create_directories(data);
    bare.push_back(run_child(argv[0], "bare", data));
    ours.push_back(run_child(argv[0], "startup", data));
  }
  std::string rt;
  fs::create_directories(base / "rt");
  run_child(argv[0], "roundtrip", base / "rt", &rt);
  fs::remove_all(base);
  if (xvfb) kill(xvfb, SIGTERM);

  double o = median(ours), b = median(bare);
  double rt_ours = 0, rt_bare = 0;
  std::sscanf(rt.c_str(), "[%lf,%lf]", &rt_ours, &rt_bare);
  std::printf("start-up to first page script: ours %.1f ms, bare WebKitGTK window %.1f ms (median of 7)\n", o, b);
  std::printf("10,000 is_vault_unlocked round trips: ours %.1f ms, bare reply handler %.1f ms\n", rt_ours, rt_bare);
  std::printf("start-up ratio %.3f (target <= 1.2)\n", o / b);
  std::printf("round-trip ratio %.3f (target <= 1.2)\n", rt_ours / rt_bare);
  return 0;
}
