// Start-up to the first script of the page, and the command round trip from the page, each
// against a bare WebKitGTK window on the same machine in the same run. Needs X (starts Xvfb on a
// free display itself when DISPLAY is unset). Prints the ratios last, each the median over
// alternating rounds with its min and max.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/startup.h"
#include "rounds.h"
#include "shell/page_rules.h"
#include "shell/window_shell.h"
#include "xvfb.h"

namespace fs = std::filesystem;
using namespace velmora::bench;

namespace {

// Each start-up round spawns two child processes, one per side, and the order alternates with the
// round, so the median of the seven sorted ratios is the fourth.
constexpr int kStartRounds = 7;
constexpr int kTripRounds = 9;

// Set first thing in main, so in a child it marks the process start that on_bench_message measures
// from.
Clock::time_point g_start;
// Empty in the parent; in a child it is argv[2], and only "roundtrip" makes add_bench_handlers
// install the round-trip handlers instead of the first-script one.
const char* kMode = "";

constexpr const char* kFirstScript = "window.webkit.messageHandlers.bench.postMessage('up');";

// The bare side's handler is reached by the same script as the application's, in a world of its
// own under other names, so both sides carry their calls the same way: an event on the page's
// window out, an event back.
constexpr const char* kBareWorld = "bench-bare";
// Replaces every "velmora" in the bridge script, so its events become "benchbare-call" and
// "benchbare-answer-<id>"; the page script gets the same name as bareName.
constexpr const char* kBareName = "benchbare";

std::string bare_bridge_script() {
  std::string s = velmora::shell::kBridgeScript;
  const std::string from = "velmora";
  // The search restarts one past the replaced spot; the replacement holds no "velmora", so each
  // occurrence is replaced once.
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) s.replace(at, from.size(), kBareName);
  return s;
}

// In the page's own world, as the interface's window transport sends its calls: "<id> <call>"
// in a "<name>-call" event, the answer (a JSON text) in a "<name>-answer-<id>" event. The ids start
// far above the page's own, so that a late call of the page cannot take a bench answer.
constexpr const char* kRoundTrips = R"JS(
  const n = 10000;
  const msg = JSON.stringify({ cmd: 'is_vault_unlocked', args: {} });
  let next = 1e9;
  const transport = (name) => () => new Promise((resolve) => {
    const id = next++;
    window.addEventListener(name + '-answer-' + id, (e) => resolve(JSON.parse(String(e.detail))), { once: true });
    window.dispatchEvent(new CustomEvent(name + '-call', { detail: id + ' ' + msg }));
  });
  const ours = transport('velmora'), bare = transport(bareName);
  async function loop(send) {
    const t = performance.now();
    for (let i = 0; i < n; i++) {
      const answer = await send();
      if (!('ok' in answer)) throw new Error(JSON.stringify(answer));
    }
    return performance.now() - t;
  }
  // One loop of each to warm up, then rounds with the first side alternating.
  await loop(ours); await loop(bare);
  const times = [[], []];
  for (let r = 0; r < rounds; r++) {
    if (r % 2 === 0) { times[0].push(await loop(ours)); times[1].push(await loop(bare)); }
    else { times[1].push(await loop(bare)); times[0].push(await loop(ours)); }
  }
  return JSON.stringify(times);
)JS";

// Reads the numbers of the next bracketed list at p and leaves p after its ']', so two calls read
// two lists. For "[1.5,2],[3,4]" the first call gives {1.5, 2} and leaves p at ",[3,4]".
std::vector<double> numbers(const char*& p) {
  std::vector<double> v;
  while (*p && *p != '[') ++p;
  while (*p && *p != ']') {
    char* end = nullptr;
    double d = std::strtod(p + 1, &end);
    // Stops when strtod consumes nothing, such as at a ']' right after '['.
    if (end == p + 1) break;
    v.push_back(d);
    p = end;
  }
  if (*p) ++p;
  return v;
}

// Prints the script's JSON text of both sides' times for the parent to read through popen. On
// failure it prints to stderr and exits 1, and the parent then finds no figures.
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

// The round trips start once the page has loaded; the guard's first calls are answered by then.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  // Every other load event is ignored, so the round trips start once, after the page is ready.
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The vardict's keys become the names bareName and rounds inside the script's function body.
  GVariantBuilder args;
  g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&args, "{sv}", "bareName", g_variant_new_string(kBareName));
  g_variant_builder_add(&args, "{sv}", "rounds", g_variant_new_int32(kTripRounds));
  webkit_web_view_call_async_javascript_function(view, kRoundTrips, -1, g_variant_builder_end(&args), nullptr,
                                                 nullptr, nullptr, on_round_trips, nullptr);
}

// Prints the milliseconds from process start to the first page script's message. Then it exits at
// once, so the child's whole output is that one number, which the parent reads with atof.
gboolean on_bench_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer) {
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - g_start).count();
  std::printf("%.3f\n", ms);
  std::fflush(stdout);
  std::_Exit(0);
}

// Answers at once, as the cheapest possible command would.
gboolean on_bare_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  // The page script only checks that the answer has an "ok" key, so false passes.
  JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), "{\"ok\":false}");
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  return TRUE;
}

// The "roundtrip" mode wires a second bridge under kBareName in its own world beside the page's,
// and runs the trips when the page has loaded. Any other mode only times the first script.
void add_bench_handlers(WebKitWebView* view) {
  WebKitUserContentManager* m = webkit_web_view_get_user_content_manager(view);
  if (std::string(kMode) == "roundtrip") {
    g_signal_connect(m, (std::string("script-message-with-reply-received::") + kBareName).c_str(),
                     G_CALLBACK(on_bare_message), view);
    webkit_user_content_manager_register_script_message_handler_with_reply(m, kBareName, kBareWorld);
    const std::string script = bare_bridge_script();
    WebKitUserScript* s =
        webkit_user_script_new_for_world(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBareWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(m, s);
    webkit_user_script_unref(s);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    return;
  }
  // The signal detail must match the handler name "bench" that kFirstScript posts to. The default
  // world is used here, the one kFirstScript runs in.
  g_signal_connect(m, "script-message-with-reply-received::bench", G_CALLBACK(on_bench_message), view);
  webkit_user_content_manager_register_script_message_handler_with_reply(m, "bench", nullptr);
  WebKitUserScript* s = webkit_user_script_new(kFirstScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(m, s);
  webkit_user_script_unref(s);
}

// The task pool and dispatcher are static, so they live through gtk_main. The bridges are
// registered and set up before GTK starts and the window opens.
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
  // The bench handlers go on the view of the window just opened.
  add_bench_handlers(state->view);
  gtk_main();
  return 0;
}

// The baseline is a plain window with a WebKit view loading a fixed page. Its handlers are added
// before the load so kFirstScript runs at the page's start.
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

// Runs this same program as "--child <mode> <data>" and returns all it printed. If popen fails it
// returns an empty text, which atof reads as 0.
std::string run_child(const char* self, const char* mode, const fs::path& data) {
  std::string cmd = std::string(self) + " --child " + mode + " " + data.string();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "";
  char buf[4096] = {0};
  std::string text;
  while (fgets(buf, sizeof buf, p)) text += buf;
  pclose(p);
  return text;
}

// The ratios are taken per round, ours over bare, up to the shorter list, and their median is
// printed with min and max.
void print_ratio(const char* what, const std::vector<double>& ours, const std::vector<double>& bare) {
  std::vector<double> ratio;
  for (std::size_t i = 0; i < ours.size() && i < bare.size(); ++i) ratio.push_back(ours[i] / bare[i]);
  if (ratio.empty()) {
    std::printf("%s ratio: no rounds\n", what);
    return;
  }
  Spread r = spread(ratio);
  std::printf("%s ratio %.3f (min %.3f, max %.3f; target <= 1.2)\n", what, r.median, r.min, r.max);
}

}  // namespace

int main(int argc, char** argv) {
  g_start = Clock::now();
  // Child mode is chosen by "--child". run_child always passes both the mode and the data path.
  if (argc >= 3 && std::string(argv[1]) == "--child") {
    kMode = argv[2];
    if (std::string(kMode) == "bare") return child_bare();
    return child_ours(argv[3]);
  }
  pid_t xvfb = 0;
  if (!std::getenv("DISPLAY") && !(xvfb = start_xvfb())) {
    std::fprintf(stderr, "cannot start Xvfb\n");
    return 1;
  }
  // The folder is named after the process id; each start-up round gets a subfolder of its own, and
  // the round trips get "rt".
  fs::path base = fs::temp_directory_path() / ("velmora-bench-" + std::to_string(getpid()));
  std::vector<double> ours, bare;
  for (int i = 0; i < kStartRounds; ++i) {
    fs::path data = base / std::to_string(i);
    fs::create_directories(data);
    auto side = [&](const char* mode, std::vector<double>& into) {
      into.push_back(std::atof(run_child(argv[0], mode, data).c_str()));
    };
    // Even rounds start ours first, odd rounds bare first, so neither side always gets the warmer
    // cache.
    if (i % 2 == 0) {
      side("startup", ours);
      side("bare", bare);
    } else {
      side("bare", bare);
      side("startup", ours);
    }
  }
  fs::create_directories(base / "rt");
  // A single child runs every round trip round inside its page and prints the times once.
  std::string rt = run_child(argv[0], "roundtrip", base / "rt");
  fs::remove_all(base);
  stop_xvfb(xvfb);

  // The text is "[[ours...],[bare...]]". Skipping the outer '[' leaves the two inner lists in the
  // page's times order.
  const char* p = rt.c_str();
  while (*p && *p != '[') ++p;
  if (*p) ++p;
  std::vector<double> rt_ours = numbers(p), rt_bare = numbers(p);
  // Empty or unequal lists mean the child failed or printed something other than the times.
  if (rt_ours.empty() || rt_ours.size() != rt_bare.size()) {
    std::fprintf(stderr, "round trips gave no figures: %s\n", rt.c_str());
    return 1;
  }

  // The start-up lists hold kStartRounds entries each, so spread never sees an empty vector here.
  Spread o = spread(ours), b = spread(bare), to = spread(rt_ours), tb = spread(rt_bare);
  std::printf("start-up to first page script: ours %.1f ms, bare WebKitGTK window %.1f ms (median of %d rounds)\n",
              o.median, b.median, kStartRounds);
  std::printf("10,000 is_vault_unlocked round trips: ours %.1f ms, bare reply handler %.1f ms (median of %d rounds)\n",
              to.median, tb.median, kTripRounds);
  print_ratio("start-up", ours, bare);
  print_ratio("round-trip", rt_ours, rt_bare);
  return 0;
}
