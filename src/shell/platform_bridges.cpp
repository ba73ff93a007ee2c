/*
 * Supplies the shell's platform bridges: make_platform_bridges fills one PlatformBridges with a
 * window bridge, a save-dialog bridge, two QuietBridge instances and the system biometric bridge.
 * The window and dialog bridges share the WindowState the shell fills in, reading its window and
 * its last mouse press. Each call picks its work by method name and answers through reply, with an
 * error for unknown methods; the save dialog answers later, from its response signal.
 */
#include <gtk/gtk.h>

#include <cstdio>

#include "bridges/fs_bridge.h"
#include "bridges/quiet_bridge.h"
#include "shell/biometric.h"
#include "shell/gobject.h"
#include "shell/window_shell.h"

namespace velmora::shell {

namespace {


class WindowBridge final : public Bridge {
 public:
  explicit WindowBridge(std::shared_ptr<WindowState> s) : state_(std::move(s)) {}
  std::string_view name() const override { return "window"; }
  void call(std::string_view method, const Json& args, Reply reply) override {
    GtkWindow* w = state_->window;
    // state_->window stays null until open_window sets it, so calls made before then fail here.
    if (!w) return reply(fail("window is not open"));
    if (method == "set_background_color") {
      std::string color = args.value("color", std::string());
      GdkRGBA rgba;
      if (!gdk_rgba_parse(&rgba, color.c_str())) return reply(fail("invalid colour: " + color));
      // Painted by the window's draw handler whenever the window is drawn next, which the page
      // above it brings about itself. Restyling or redrawing the window here made the view wait
      // for the web process, busy with the page it was starting, for as long as 100 ms.
      set_window_background(*state_, rgba);
      // Only a change between light and dark ink reloads the button style sheet.
      set_window_buttons_dark(is_dark_background(rgba));
      return reply(Json(nullptr));
    }
    if (method == "start_dragging") {
      // The drag starts from the last press the view's button-press handler stored; while no press
      // is recorded (button 0) the call does nothing but still answers null.
      if (state_->press_button)
        gtk_window_begin_move_drag(w, static_cast<gint>(state_->press_button), state_->press_x_root,
                                   state_->press_y_root, state_->press_time);
      return reply(Json(nullptr));
    }
    if (method == "toggle_maximize") {
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
      return reply(Json(nullptr));
    }
    reply(fail("unknown window call " + std::string(method)));
  }

 private:
  std::shared_ptr<WindowState> state_;
};

// The save dialog with one file-type filter; answers the chosen path or null.
class DialogBridge final : public Bridge {
 public:
  explicit DialogBridge(std::shared_ptr<WindowState> s) : state_(std::move(s)) {}
  std::string_view name() const override { return "dialog"; }
  void call(std::string_view method, const Json& args, Reply reply) override {
    if (method != "save") return reply(fail("unknown dialog call " + std::string(method)));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        args.value("title", std::string("Save")).c_str(), state_->window, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    // A folder of the user's, not the process's working folder.
    const char* documents = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
    // The documents folder can be null; it is passed on as an empty string.
    const auto folder = files::save_dialog_folder(documents ? documents : "", g_get_home_dir());
    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    if (auto it = args.find("defaultPath"); it != args.end() && it->is_string())
      gtk_file_chooser_set_current_name(chooser, it->get<std::string>().c_str());
    if (auto it = args.find("filters"); it != args.end() && it->is_array() && !it->empty()) {
      // Only the first filter is used; any further ones are ignored.
      const Json& f = (*it)[0];
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.value("name", std::string("Files")).c_str());
      for (const auto& ext : f.value("extensions", Json::array()))
        if (ext.is_string()) gtk_file_filter_add_pattern(filter, ("*." + ext.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(chooser, filter);
    }
    // The call returns before the user answers, so the reply moves to the heap; the response
    // handler calls it, deletes it and drops the dialog's reference.
    auto* pending = new Reply(std::move(reply));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                       auto* r = static_cast<Reply*>(p);
                       Json answer = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GString_ path(gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d)));
                         answer = std::string(path.c_str());
                         // The accepted path is passed to files::allow_user_chosen_path before the
                         // page receives it.
                         files::allow_user_chosen_path(path.c_str());
                       }
                       (*r)(answer);
                       delete r;
                       g_object_unref(d);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  }

 private:
  std::shared_ptr<WindowState> state_;
};

}  // namespace

// The window and dialog bridges share state with the shell, so they see the window once
// open_window sets it.
PlatformBridges make_platform_bridges(std::shared_ptr<WindowState> state) {
  PlatformBridges p;
  p.shell = std::make_unique<QuietBridge>("shell");
  p.dialog = std::make_unique<DialogBridge>(state);
  p.opener = std::make_unique<QuietBridge>("opener");
  p.biometric = make_system_biometric_bridge();
  p.window = std::make_unique<WindowBridge>(state);
  return p;
}

}  // namespace velmora::shell
