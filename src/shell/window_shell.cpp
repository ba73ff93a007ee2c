#include "shell/window_shell.h"

#include <glib-unix.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "app/call.h"
#include "app/runtime.h"
#include "base/settings.h"
#include "bridges/core_bridges.h"
#include "shell/gobject.h"
#include "shell/page_rules.h"

namespace velmora::shell {

namespace {

constexpr const char* kScheme = "velmora";
constexpr const char* kStartUrl = "velmora://localhost/";
constexpr const char* kHandler = "velmora";

struct Shell {
  const AppContext* context;
  Dispatcher* dispatcher;
  std::shared_ptr<WindowState> state;
};

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto asset = find_asset(shell->context->assets, path ? path : "/");
  if (!asset) {
    g_autoptr(GError) err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(request, err);
    return;
  }
  // The stream reads the process's one decompressed copy, which it keeps alive while it needs it.
  gsize len = asset->body->size();
  g_autoptr(GBytes) bytes = g_bytes_new_with_free_func(
      asset->body->data(), len, [](gpointer keep) { delete static_cast<std::shared_ptr<const std::string>*>(keep); },
      new std::shared_ptr<const std::string>(asset->body));
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  auto response = GRef<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), len));
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(response.get(), asset->content_type.c_str());
  // The headers call replaces all headers, so the type goes in again here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  if (asset->is_html()) soup_message_headers_append(headers, "Content-Security-Policy", shell->context->csp.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// One call from the page: a JSON text {"cmd", "args"}; the answer is a JSON text {"ok"} or {"err"}.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  GString_ text(jsc_value_to_string(value));
  webkit_script_message_reply_ref(reply);
  auto js = GRef<JSCContext>::retain(jsc_value_get_context(value));
  auto answer = [reply, js](Result<Json> r) {
    std::string out = answer_text(std::move(r));
    auto send = [reply, js, out = std::move(out)] {
      auto v = GRef<JSCValue>::adopt(jsc_value_new_string(js.get(), out.c_str()));
      webkit_script_message_reply_return_value(reply, v.get());
      webkit_script_message_reply_unref(reply);
    };
    // "main" commands answer on the main thread already; the others come back to it.
    if (g_main_context_is_owner(g_main_context_default()))
      send();
    else
      on_main(std::move(send));
  };
  // The handler lives in a script world only the application's own page reaches; this holds
  // even if that page were ever replaced.
  const char* page = webkit_web_view_get_uri(shell->state->view);
  if (!page || !is_app_page(page)) {
    answer(fail("calls are answered only for the application's own page"));
    return TRUE;
  }
  wipe_stack_when_idle();
  auto call = take_call(text.chars());
  if (!call) {
    answer(fail(call.error()));
    return TRUE;
  }
  shell->dispatcher->invoke(call->cmd, call->args, answer);
  return TRUE;
}

// The window shows only the application: links the user clicks may leave for the system
// handler, every other way off the application's page is refused.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  bool link = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
              webkit_navigation_action_is_user_gesture(action);
  switch (decide_navigation(uri ? uri : "", link, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)) {
    case Navigation::Allow:
      return FALSE;
    case Navigation::OpenOutside: {
      GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
      gtk_show_uri_on_window(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr, uri, GDK_CURRENT_TIME, nullptr);
      break;
    }
    case Navigation::Refuse:
      std::fprintf(stderr, "Velmora Invoice: refused to navigate to %s\n", uri ? uri : "(none)");
      break;
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A drag from another application (a link, a file) is refused before the view sees it: the
// view would load it in place of the application. Drags within the page go on as before.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (gtk_drag_get_source_widget(context)) return FALSE;
  gdk_drag_status(context, static_cast<GdkDragAction>(0), time);
  return TRUE;
}

gboolean on_drag_drop(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
  if (gtk_drag_get_source_widget(context)) return FALSE;
  gtk_drag_finish(context, FALSE, FALSE, time);
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* state = static_cast<WindowState*>(data);
  state->press_button = event->button;
  state->press_x_root = static_cast<gint>(event->x_root);
  state->press_y_root = static_cast<gint>(event->y_root);
  state->press_time = event->time;
  return FALSE;
}

// The window buttons draw over the page's top bar in the page's colours, not the GTK theme's:
// its light-theme grey was dim on the dark page, and in an unfocused window dimmer still. The
// page's theme reaches the shell as the window's background colour.
constexpr const char* kButtonClass = "velmora-window-button";

std::string window_button_css(bool dark) {
  const char* ink = dark ? "#e1e1e1" : "#37352f";  // the page's on-surface colours
  const char* hover = dark ? "rgba(225, 225, 225, 0.12)" : "rgba(55, 53, 47, 0.08)";
  const char* press = dark ? "rgba(225, 225, 225, 0.2)" : "rgba(55, 53, 47, 0.16)";
  std::string b = std::string("button.") + kButtonClass;
  // Where nothing composites windows, the theme fills the window's frame in its border grey over
  // the window's own colour; the frame keeps only its border.
  return std::string("decoration { background: none; }\n") + b + ", " + b + ":backdrop { color: " + ink +
         "; background: none; border: none; box-shadow: none; text-shadow: none; -gtk-icon-shadow: none; " +
         "min-width: 16px; min-height: 16px; padding: 4px; " +
         "border-radius: 6px; }\n" + b + ":hover { background-color: " + hover + "; }\n" + b +
         ":active { background-color: " + press + "; }\n";
}

GtkCssProvider* window_button_style() {
  static GtkCssProvider* provider = [] {
    GtkCssProvider* p = gtk_css_provider_new();
    gtk_css_provider_load_from_data(p, window_button_css(false).c_str(), -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(p),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return p;
  }();
  return provider;
}

GtkWidget* window_button(const char* icon, const char* tooltip, GCallback cb, GtkWindow* window) {
  GtkWidget* b = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_MENU);
  gtk_widget_set_tooltip_text(b, tooltip);
  gtk_widget_set_can_focus(b, FALSE);
  gtk_button_set_relief(GTK_BUTTON(b), GTK_RELIEF_NONE);
  gtk_style_context_add_class(gtk_widget_get_style_context(b), kButtonClass);
  g_signal_connect_swapped(b, "clicked", cb, window);
  return b;
}

// The window buttons' width depends on the GTK theme. The page keeps its own controls clear of
// them, so it learns where they end (in CSS pixels, which are GTK's logical pixels) from a user
// style sheet: it applies to every load, reloads included, and needs no script.
void on_buttons_allocated(GtkWidget* buttons, GdkRectangle* box, gpointer data) {
  static int last_end = -1;
  // The overlay places the box at its x (see place_buttons); its allocation is its own size.
  (void)buttons;
  auto* shell = static_cast<Shell*>(data);
  const int end = shell->context->window.buttons_x + box->width;
  if (end == last_end) return;
  last_end = end;
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(shell->state->view);
  const std::string css = ":root{--window-buttons-end:" + std::to_string(end) + "px}";
  g_autoptr(WebKitUserStyleSheet) sheet = webkit_user_style_sheet_new(
      css.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_remove_all_style_sheets(manager);
  webkit_user_content_manager_add_style_sheet(manager, sheet);
}

// The buttons stand at their x and have their middle at their y, whatever height the theme gives
// them: placed by their top edge, they reached past the page's top bar and were cut off there.
gboolean place_buttons(GtkOverlay*, GtkWidget* widget, GdkRectangle* box, gpointer data) {
  const auto* wc = static_cast<const WindowConfig*>(data);
  GtkRequisition natural;
  gtk_widget_get_preferred_size(widget, nullptr, &natural);
  box->x = wc->buttons_x;
  box->y = std::max(0, wc->buttons_y - natural.height / 2);
  box->width = natural.width;
  box->height = natural.height;
  return TRUE;
}

void toggle_maximize(GtkWindow* w) {
  if (gtk_window_is_maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
}

// WebKitWebDriver asks for the session's view; it is the one window's view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->context->product_name.c_str());
  webkit_application_info_set_version(info, settings::kVersionMajor, settings::kVersionMinor, settings::kVersionPatch);
  webkit_automation_session_set_application_info(session, info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     return static_cast<Shell*>(d)->state->view;
                   }),
                   shell);
}

WebKitWebView* create_view(Shell& shell, WebKitWebContext* web_context, bool automation) {
  auto owned_manager = GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  WebKitUserContentManager* manager = owned_manager.get();
  g_signal_connect(manager, "script-message-with-reply-received::velmora", G_CALLBACK(on_message), &shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, kBridgeWorld);
  const std::string app_pages = std::string(kAppOrigin) + "/*";
  const char* allow[] = {app_pages.c_str(), nullptr};
  g_autoptr(WebKitUserScript) bridge =
      webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
  webkit_user_content_manager_add_script(manager, bridge);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            manager, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                            nullptr));
  WebKitSettings* s = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(s, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
  // Flat pages of text and tables draw as fast on the CPU; the GL compositor's buffers and
  // driver (a software one where there is no GPU) cost the web process some 100 MB.
  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // Where the page paints nothing yet (before its style sheet and theme apply), the view shows
  // the colour the window starts in. A clear view let its first, empty frames through as black,
  // or as the desktop where windows are composited.
  webkit_web_view_set_background_color(view, &shell.state->background);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), shell.state.get());
  // A reload, or a page leaving: what the page before left open (a held write) goes at once.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(data)->dispatcher->page_replaced();
                   }),
                   &shell);
  return view;
}

}  // namespace

void open_window(const AppContext& context, Dispatcher& dispatcher, std::shared_ptr<WindowState> state,
                 ShellOptions options) {
  static Shell shell;
  shell = Shell{&context, &dispatcher, state};

  WebKitWebContext* web_context = webkit_web_context_get_default();
  // A resource cache, so that what the page preloads for its first screen is still there when its
  // first layout asks for it: the document viewer model drops a resource as soon as nothing holds
  // it, and the preloads are let go once the page is parsed. One page and no history: the page
  // cache stays empty.
  webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(web_context, kScheme, serve_scheme, &shell, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), &shell);
  }

  const WindowConfig& wc = context.window;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The page draws its own top bar; an empty title bar widget removes the system one.
  GtkWidget* titlebar = gtk_event_box_new();
  gtk_widget_set_size_request(titlebar, -1, 0);
  gtk_window_set_titlebar(GTK_WINDOW(window), titlebar);
  if (wc.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  state->window = GTK_WINDOW(window);
  // Shown by the display from the moment the window is mapped, before GTK has drawn it.
  g_signal_connect_after(window, "realize", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                           auto* s = static_cast<WindowState*>(data);
                           set_window_background(*s, s->background);
                         }),
                         state.get());
  // The colour the page asked for, beneath the view; the children draw after this handler.
  g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                     const GdkRGBA& c = static_cast<WindowState*>(data)->background;
                     cairo_save(cr);
                     cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                     cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
                     cairo_paint(cr);
                     cairo_restore(cr);
                     return FALSE;
                   }),
                   state.get());

  WebKitWebView* view = create_view(shell, web_context, options.automation);
  state->view = view;

  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
  window_button_style();
  gtk_box_pack_start(GTK_BOX(buttons), window_button("window-close-symbolic", "Close", G_CALLBACK(gtk_window_close), GTK_WINDOW(window)), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), window_button("window-minimize-symbolic", "Minimise", G_CALLBACK(gtk_window_iconify), GTK_WINDOW(window)), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(buttons), window_button("window-maximize-symbolic", "Zoom", G_CALLBACK(toggle_maximize), GTK_WINDOW(window)), FALSE, FALSE, 0);
  g_signal_connect(buttons, "size-allocate", G_CALLBACK(on_buttons_allocated), &shell);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), buttons);
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(place_buttons), const_cast<WindowConfig*>(&wc));
  gtk_container_add(GTK_CONTAINER(window), overlay);

  // Ended from outside (the session closing, a kill), the application closes as through its
  // window, and shuts down in order after the loop.
  static guint signal_sources[2];
  auto close = +[](gpointer w) -> gboolean {
    gtk_window_close(GTK_WINDOW(w));
    return G_SOURCE_CONTINUE;
  };
  signal_sources[0] = g_unix_signal_add(SIGTERM, close, window);
  signal_sources[1] = g_unix_signal_add(SIGINT, close, window);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     for (guint& id : signal_sources)
                       if (id) g_source_remove(std::exchange(id, 0u));
                     gtk_main_quit();
                   }),
                   nullptr);
  webkit_web_view_load_uri(view, kStartUrl);
  // The load has started the web process, which waits for its first messages until the loop
  // runs again: realising the window before that held the page back by as long as it took.
  g_idle_add(+[](gpointer w) -> gboolean {
    gtk_widget_show_all(GTK_WIDGET(w));
    gtk_window_present(GTK_WINDOW(w));
    return G_SOURCE_REMOVE;
  }, window);
}

int run_window(const AppContext& context, Dispatcher& dispatcher, std::shared_ptr<WindowState> state,
               ShellOptions options) {
  open_window(context, dispatcher, std::move(state), std::move(options));
  gtk_main();
  return 0;
}

namespace {

// The web process's script engine sizes its heap by the machine's memory: with many gigabytes
// it lets garbage grow to several times what the page holds before it collects, and a sitting
// through every list, a preview and the dashboard took the process past 300 MB. The page holds
// some 30 MB of script objects; sized as on a machine of 256 MiB, the engine collects sooner, at
// much the same speed (sized as on 1 GiB, the peak was 40 MB higher). The web process inherits
// this process's environment; set before any thread starts, and a value set from outside is kept.
void size_script_heap() {
  constexpr const char* kScriptHeapRam = "268435456";
  g_setenv("JSC_forceRAMSize", kScriptHeapRam, FALSE);
}

}  // namespace

bool is_dark_background(const GdkRGBA& c) {
  // Relative luminance of the colour: the buttons take the ink that reads on it.
  return 0.2126 * c.red + 0.7152 * c.green + 0.0722 * c.blue < 0.5;
}

GdkRGBA start_background(const AppHandle& app) {
  GdkRGBA colour = {1, 1, 1, 1};
  // A settings file that cannot be read is the page's to report, as it reads it next.
  auto kept = read_store_value(app, kSettingsFile, kWindowColourKey);
  GdkRGBA parsed;
  if (kept && kept->is_string() && gdk_rgba_parse(&parsed, kept->get<std::string>().c_str())) {
    colour = parsed;
    colour.alpha = 1;  // the window is never see-through
  }
  return colour;
}

void set_window_background(WindowState& state, const GdkRGBA& colour) {
  state.background = colour;
  // The display's own fill of the window, for what it shows before GTK draws (a map, a window
  // grown). Setting it redraws nothing.
  if (GdkWindow* w = state.window ? gtk_widget_get_window(GTK_WIDGET(state.window)) : nullptr) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(w, &colour);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

void set_window_buttons_dark(bool dark) {
  // Loading the screen's provider restyles every widget: only a change of ink is worth it.
  static bool current = false;  // window_button_style starts with light-background ink
  window_button_style();
  if (dark == current) return;
  current = dark;
  gtk_css_provider_load_from_data(window_button_style(), window_button_css(dark).c_str(), -1, nullptr);
}

void run(ShellOptions options) {
  install_terminate_handler();
  keep_memory_private();
  size_script_heap();
  const AppHandle app = options.data_dir.empty() ? AppHandle::from_environment() : AppHandle(options.data_dir);
  Runtime runtime(app);
  Dispatcher& dispatcher = runtime.dispatcher();
  // The page's first requests find their assets decompressed: the pool does it while the
  // bridges are set up and the window and its web process start.
  decompress_ahead(embedded_assets(), runtime.pool());
  auto state = std::make_shared<WindowState>();
  // The window's first frames show the theme the page last had, before the page has loaded.
  state->background = start_background(app);
  register_bridges(dispatcher, make_platform_bridges(state));
  AppContext context = build_context_on_large_stack(embedded_assets());
  if (auto r = dispatcher.setup_bridges(); !r) fatal("error while running Velmora Invoice application: " + r.error());
  if (!gtk_init_check(nullptr, nullptr)) fatal("error while running Velmora Invoice application: cannot open display");
  set_window_buttons_dark(is_dark_background(state->background));
  run_window(context, dispatcher, state, options);
  // The window is gone; what the tasks use goes only once they have ended. Their answers are
  // queued for a loop that no longer runs.
  runtime.shutdown();
  std::exit(0);
}

}  // namespace velmora::shell
