// Where the window's page may go, and which links leave for the system handler.
#include <gtest/gtest.h>

#include "shell/page_rules.h"

namespace velmora::shell {
namespace {

// Each URI in the first list must count as the application's page, and each in the second must
// not, with the failing URI streamed into the message. The rejected ones each differ from the
// accepted origin in one part: a host suffix, a port, user info, the scheme's case, a single
// slash, another scheme, or the empty string.
TEST(PageRules, OnlyTheApplicationsOwnOriginIsItsPage) {
  for (const char* uri : {"velmora://localhost", "velmora://localhost/", "velmora://localhost/customers?x=1",
                          "velmora://localhost/#top", "velmora://localhost?q"})
    EXPECT_TRUE(is_app_page(uri)) << uri;
  for (const char* uri : {"velmora://localhost.example/", "velmora://localhost:8080/", "velmora://other/",
                          "velmora://user@localhost/", "VELMORA://localhost/", "velmora:/localhost/",
                          "http://localhost/", "about:blank", "file:///tmp/x.html", "data:text/html,x", ""})
    EXPECT_FALSE(is_app_page(uri)) << uri;
}

// Each case gives a URI, whether a user's link click started the request, and whether it asks for
// a new window. The application's page may load in this window but never in a second one. Outside
// web, mailto and tel links open outside only on a click. Anything not started by a click is
// refused, as are file, data, javascript and about URIs and a URL with no host.
TEST(PageRules, NavigationsOfTheWindow) {
  struct Case {
    const char* uri;
    bool link_click, new_window;
    Navigation expected;
  } cases[] = {
      {"velmora://localhost/invoices", false, false, Navigation::Allow},  // reload, first load
      {"velmora://localhost/invoices", true, false, Navigation::Allow},
      {"velmora://localhost/invoices", true, true, Navigation::Refuse},  // no second window
      {"https://example.org/", true, false, Navigation::OpenOutside},    // a plain click
      {"https://example.org/", true, true, Navigation::OpenOutside},     // target=_blank, Ctrl/Shift click
      {"http://127.0.0.1:8000/", true, false, Navigation::OpenOutside},
      {"mailto:ana@example.org", true, false, Navigation::OpenOutside},
      {"tel:+4930123456", true, true, Navigation::OpenOutside},
      {"http://127.0.0.1:8000/", false, false, Navigation::Refuse},  // location.href, a redirect, a drop
      {"https://example.org/", false, true, Navigation::Refuse},     // window.open from a script
      {"file:///etc/passwd", true, false, Navigation::Refuse},
      {"about:blank", false, false, Navigation::Refuse},
      {"data:text/html,<p>x</p>", true, false, Navigation::Refuse},
      {"javascript:alert(1)", true, false, Navigation::Refuse},
      {"velmora://elsewhere/", false, false, Navigation::Refuse},
      {"http://", true, false, Navigation::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide_navigation(c.uri, c.link_click, c.new_window), c.expected)
        << c.uri << " link=" << c.link_click << " new_window=" << c.new_window;
}

}  // namespace
}  // namespace velmora::shell
