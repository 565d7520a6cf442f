// This test executable doubles as the X client that asks a window to close
// (as a window manager's close button does): started with
// KELDRIN_CLOSE_WINDOW set to a window id, it sends WM_DELETE_WINDOW and
// exits before any test runs.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#if defined(KELDRIN_TEST_HAVE_XCB)
#include <xcb/xcb.h>
#endif

#include "tests/desktop_child_modes.h"

namespace {

#if defined(KELDRIN_TEST_HAVE_XCB)
xcb_atom_t closeWindowAtom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

int closeWindowRun(const char* id) {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    std::printf("no display\n");
    return 2;
  }
  const auto window = static_cast<xcb_window_t>(std::strtoul(id, nullptr, 0));
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = closeWindowAtom(connection, "WM_PROTOCOLS");
  event.data.data32[0] = closeWindowAtom(connection, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(connection, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  // A reply to a later request means the server has handled the event: a
  // client gone straight after the flush lost the request now and then on a
  // busy server, and the window waited for the next ask.
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  xcb_disconnect(connection);
  std::printf("sent\n");
  return 0;
}
#else
int closeWindowRun(const char*) {
  std::printf("built without an X client\n");
  return 2;
}
#endif

std::optional<int> closeWindowMode() {
  const char* id = std::getenv("KELDRIN_CLOSE_WINDOW");
  if (!id || !*id) return std::nullopt;
  return closeWindowRun(id);
}

[[maybe_unused]] const bool g_close_window_mode = keldrin::test::addChildMode(&closeWindowMode);

}  // namespace
