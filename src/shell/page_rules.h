#pragma once
// What the window lets its page do: where the main frame may go, which links leave for the
// system handler, and how the page reaches the message handler.
#include <string_view>

namespace velmora::shell {

inline constexpr std::string_view kAppOrigin = "velmora://localhost";

// An address of the application's own page (scheme and host; any path, query or fragment).
bool is_app_page(std::string_view uri);

// The schemes a link click hands to the system's default handler.
bool is_external_link(std::string_view uri);

enum class Navigation {
  Allow,        // the application's own page, in this window
  OpenOutside,  // a link for the system handler; the window stays where it is
  Refuse,
};

// A navigation of the window's view. Only a link click that the user made opens anything
// outside; any other way out (script, redirect, form, drop, new window) goes nowhere.
Navigation decide_navigation(std::string_view uri, bool link_click, bool new_window);

// The script world that alone holds the message handler; no page script runs in it.
inline constexpr const char* kBridgeWorld = "velmora-bridge";

// Runs in that world on the application's own page only (top frame): it carries the page's
// calls, events on its window, to the handler and answers each with another event. Only scripts
// of the page itself can dispatch events on its window; a call posted as a message from another
// window gets a refusal and reaches nothing. Written in ui/shell with the page's side of the
// same events (ui/bridge/bridgeProtocol.ts); the build embeds it here as one script.
extern const char* const kBridgeScript;

}  // namespace velmora::shell
