// The window's place on the desktop (size, position, maximised), remembered from one run to the
// next in a small JSON file in the app-data folder, and what every backend needs around it:
// reading that file without trusting it, writing it privately, fitting a remembered rectangle
// onto the monitors there are now, and writing at most once a second while the window moves.
//
// Units: a rectangle is in the desktop's own coordinates, the ones its monitors' work areas are
// reported in, so that fitting compares like with like. GTK: application (logical) pixels, the
// window's content size and its frame's top-left corner, as gtk_window_get_size/get_position
// report them. Windows: physical pixels of the whole window, as GetWindowRect reports it with
// per-monitor DPI awareness. Windows has no single logical unit on a desktop whose monitors
// have different scales (a logical size means something else on each), and physical pixels
// give back exactly what the user left on the same monitor; fitting still keeps the window on
// a monitor whose scale or size has changed since.
//
// The file: {"x": 10, "y": 20, "width": 1400, "height": 900, "maximized": false}, `x`..`height`
// the window's normal rectangle (where it goes when it is neither maximised nor minimised),
// whole numbers; `maximized` whether it was maximised when last seen.
//
// Threading: the free functions may be called from any thread; a GeometryKeeper belongs to the
// GUI thread of its window.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace kelvaro::window {

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Rect&) const = default;
};

struct Geometry {
  Rect normal;
  bool maximized = false;
  bool operator==(const Geometry&) const = default;
};

// The file holds a few dozen bytes; anything much larger is not ours and is not read whole.
inline constexpr std::uintmax_t MAX_GEOMETRY_FILE_BYTES = 4096;
// No desktop comes near this in either direction (sixteen 8K monitors side by side are 122,880
// pixels wide); a value past it is damage. It also keeps every sum of a position and a size
// far from the limits of int.
inline constexpr int MAX_DESKTOP_COORDINATE = 1 << 20;
// While the window moves or resizes, its file is written at most this often: one write a
// second costs nothing, and a crash or power cut loses at most the last second's move.
inline constexpr std::chrono::milliseconds GEOMETRY_SAVE_INTERVAL{1000};

// The geometry that `text` describes; nullopt when it is not the file's form: not JSON, not an
// object, a coordinate or size missing, not a whole number or beyond MAX_DESKTOP_COORDINATE,
// a size below 1. A `maximized` that is not true counts as false.
std::optional<Geometry> parse_geometry(std::string_view text);
// The file's text for `geometry`.
std::string geometry_text(const Geometry& geometry);

// The geometry kept in `file`; nullopt when there is none, or the file is unreadable, too
// large, not a regular file of this user (see os::read_private_file: a link is not followed, a
// FIFO not waited on) or not of the file's form. Never throws.
std::optional<Geometry> load_geometry(const std::filesystem::path& file);
// Replaces `file` whole with `geometry`, private to the user (see os::write_private_file:
// mode 0600, a symbolic link in its place refused, never followed); makes its folder private if
// it is missing. Throws std::runtime_error with a message for the user.
void save_geometry(const std::filesystem::path& file, const Geometry& geometry);

// The least size the user can give the window on a monitor whose work area is `area` (same
// units): `min_width` x `min_height` where it fits, else as much as the area has. A 1920 x 1080
// monitor at 150 % leaves about 1280 x 672 logical pixels, less than 1024 x 700 and a frame.
std::pair<int, int> minimum_on(const Rect& area, int min_width, int min_height);

// `wanted` moved and shrunk as little as needed to lie wholly inside one of `work_areas`: the
// one it overlaps most, or, when it overlaps none (its monitor is gone), the first, centred
// there. It never shrinks below `min_width` x `min_height` (minimum_on that area); where a work
// area is smaller than that, the window takes the whole area. With no work areas, only the
// minimum applies. Backends list the primary monitor first.
Rect fit_to_work_areas(const Rect& wanted, std::span<const Rect> work_areas, int min_width,
                       int min_height);

// When to write while the window changes: at once after a quiet second, otherwise once the
// second since the last write is over, so that the state where the moving stops is always
// written and nothing is written more often than `interval`. Times come from the caller.
class SaveThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SaveThrottle(Clock::duration interval = GEOMETRY_SAVE_INTERVAL) : _interval(interval) {}

  // Something changed at `now`: the delay after which the caller calls due(), or nullopt when
  // such a call is already awaited.
  std::optional<Clock::duration> changed(Clock::time_point now);
  // The awaited moment has come (at `now`): whether to write now. False when the write is not
  // yet allowed (a timer that fired early); the caller then waits again for `retry_in`.
  bool due(Clock::time_point now);
  Clock::duration retry_in(Clock::time_point now) const;
  // A write was made at `now` outside this schedule (the window closed).
  void wrote(Clock::time_point now);

 private:
  Clock::duration _interval;
  std::optional<Clock::time_point> _last_write;
  bool _awaited = false;
};

// The remembered geometry of one window: what to restore at start, and the writes while it
// lives and when it closes. An empty file name remembers nothing. A write that fails does not
// disturb the window; the first failure is logged as a warning, later ones at DEBUG.
class GeometryKeeper {
 public:
  using Clock = SaveThrottle::Clock;
  explicit GeometryKeeper(std::filesystem::path file) : _file(std::move(file)) {}

  bool enabled() const { return !_file.empty(); }
  // The geometry to restore; nullopt when there is none (or nothing is remembered). Call once,
  // before the window shows: a window that comes back as it was is not written again.
  std::optional<Geometry> restore();
  // The window now has `geometry` (its normal rectangle and state). The delay after which to
  // call on_timer(), or nullopt when that call is already awaited or nothing is remembered.
  std::optional<Clock::duration> changed(const Geometry& geometry, Clock::time_point now);
  // The delay of changed() is over: writes when allowed; otherwise the delay to wait again.
  std::optional<Clock::duration> on_timer(Clock::time_point now);
  // The window closes with `geometry`: written now.
  void closing(const Geometry& geometry, Clock::time_point now);

 private:
  void write();

  std::filesystem::path _file;
  std::optional<Geometry> _latest;
  std::optional<Geometry> _written;  // what the file holds, as far as known
  bool _warned = false;
  bool _dirty = false;
  SaveThrottle _throttle;
};

}  // namespace kelvaro::window
