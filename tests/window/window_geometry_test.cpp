// The window comes back as it was: a real WebKitGTK window is moved and resized from outside
// (as a window manager or the user would, through the X server), its place is in its file while
// it is open and when it closes, and the next window opens there. A file naming a place on no
// monitor and a size larger than every monitor still gives a window wholly on the screen.
//
// Xvfb has no window manager: positions are honoured as they are asked for, there are no
// frames, and nothing maximises a window, so the maximised state is left to the unit tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "kelvaro/window/geometry.hpp"
#include "kelvaro/window/window.hpp"
#include "support/eventually.hpp"
#include "support/geometry_printing.hpp"
#include "support/temp_dir.hpp"
#include "support/window_harness.hpp"

// Last: Xlib's macros (Bool, Status, None) would break the headers above.
#include <X11/Xlib.h>

#include "support/x11_close.hpp"

namespace fs = std::filesystem;
namespace window = kelvaro::window;
using kelvaro::testing::eventually;
using kelvaro::window::Geometry;
using kelvaro::window::load_geometry;
using kelvaro::window::Rect;
using namespace std::chrono_literals;

namespace {

const char* const TITLE = "geometry test window";

// The test's own connection to the X server, acting on the window of TITLE.
class XSide {
 public:
  XSide() : _display(XOpenDisplay(nullptr)) {}
  ~XSide() {
    if (_display != nullptr) XCloseDisplay(_display);
  }
  XSide(const XSide&) = delete;
  XSide& operator=(const XSide&) = delete;

  // Waits until the window is on the screen; false when it never comes.
  bool find_window() {
    if (_display == nullptr) return false;
    return eventually(
        [&] {
          _window = top_level_named(TITLE);
          if (_window == 0) return false;
          XWindowAttributes a{};
          return XGetWindowAttributes(_display, _window, &a) != 0 && a.map_state == IsViewable;
        },
        20s, 50ms);
  }
  // Where the window is on the screen, and its size.
  Rect rect() {
    XWindowAttributes a{};
    XGetWindowAttributes(_display, _window, &a);
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(_display, _window, DefaultRootWindow(_display), 0, 0, &x, &y, &child);
    return {x, y, a.width, a.height};
  }
  Rect screen() {
    return {0, 0, DisplayWidth(_display, DefaultScreen(_display)),
            DisplayHeight(_display, DefaultScreen(_display))};
  }
  // What a window manager sends when the user clicks the close button.
  void close_as_the_user_would() { kelvaro::testing::close_as_window_manager(_display, _window); }
  void move_resize(const Rect& r) {
    XMoveResizeWindow(_display, _window, r.x, r.y, static_cast<unsigned>(r.width),
                      static_cast<unsigned>(r.height));
    XFlush(_display);
  }

 private:
  ::Window top_level_named(const char* title) {
    ::Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(_display, DefaultRootWindow(_display), &root, &parent, &children, &n) == 0) {
      return 0;
    }
    ::Window found = 0;
    for (unsigned int i = 0; i < n && found == 0; ++i) {
      char* name = nullptr;
      if (XFetchName(_display, children[i], &name) != 0 && name != nullptr) {
        if (std::string(name) == title) found = children[i];
        XFree(name);
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  Display* _display;
  ::Window _window = 0;
};

// Opens a window that remembers its place in `file`, runs `driver` beside its GUI loop, and
// closes it when the driver returns.
void with_window(const fs::path& file, const std::function<void(XSide&)>& driver) {
  window::WindowProperties props;
  props.title = TITLE;
  props.url = "about:blank";
  props.geometry_file = file;
  std::unique_ptr<window::Window> window = window::create_window(props);
  kelvaro::testing::drive_window(*window, window::GuiOptions{}, [&] {
    XSide x;
    ASSERT_TRUE(x.find_window()) << "the window never showed";
    driver(x);
  });
}

TEST(WindowGeometry, ComesBackWhereTheUserLeftIt) {
  kelvaro::testing::TempDir dir;
  const fs::path file = dir.path() / "VumoHantu" / "window.json";
  fs::create_directories(file.parent_path());
  const Rect resized{130, 90, 1200, 780};
  const Rect moved{150, 110, 1200, 780};

  with_window(file, [&](XSide& x) {
    // The first start: the default size.
    EXPECT_EQ(std::pair(x.rect().width, x.rect().height), std::pair(1400, 900));
    // Two changes in quick succession: the last is in the file while the window is open.
    x.move_resize(resized);
    x.move_resize(moved);
    EXPECT_TRUE(eventually(
        [&] {
          return load_geometry(file) == Geometry{moved, false};
        },
        10s, 20ms))
        << "the place where the moving stopped is written while the window is open";
  });
  EXPECT_EQ(load_geometry(file), (Geometry{moved, false}));

  // Back where it was; then a move written at once (the window was quiet), and one that only
  // the closing writes: the user closes the window within the second.
  const Rect first_move{160, 70, 1100, 720};
  const Rect closed_at{170, 60, 1100, 720};
  with_window(file, [&](XSide& x) {
    EXPECT_EQ(x.rect(), moved);
    x.move_resize(first_move);
    EXPECT_TRUE(eventually(
        [&] {
          return load_geometry(file) == Geometry{first_move, false};
        },
        10s, 20ms));
    x.move_resize(closed_at);
    x.close_as_the_user_would();
  });
  EXPECT_EQ(load_geometry(file), (Geometry{closed_at, false}));

  with_window(file, [&](XSide& x) { EXPECT_EQ(x.rect(), closed_at); });
}

TEST(WindowGeometry, AFileNamingNoMonitorStillGivesAWindowOnTheScreen) {
  kelvaro::testing::TempDir dir;
  const fs::path file = dir.path() / "window.json";
  // A monitor far to the left that is gone, and a size larger than every monitor.
  kelvaro::window::save_geometry(file, Geometry{{-60000, 40000, 90000, 70000}, false});
  with_window(file, [&](XSide& x) {
    const Rect screen = x.screen();
    EXPECT_EQ(x.rect(), screen) << "shrunk to the screen and placed on it";
  });
}

}  // namespace
