#include "kelvaro/window/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/base/private_files.hpp"

namespace kelvaro::window {
namespace json = boost::json;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("kelvaro.window"); }

// A whole number within the desktop's range, whatever form of JSON number wrote it.
std::optional<int> coordinate_of(const json::object& obj, std::string_view key) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr) return std::nullopt;
  double number = 0;
  switch (v->kind()) {
    case json::kind::int64:
      if (v->get_int64() < -MAX_DESKTOP_COORDINATE || v->get_int64() > MAX_DESKTOP_COORDINATE) {
        return std::nullopt;
      }
      return static_cast<int>(v->get_int64());
    case json::kind::uint64:
      if (v->get_uint64() > static_cast<std::uint64_t>(MAX_DESKTOP_COORDINATE)) {
        return std::nullopt;
      }
      return static_cast<int>(v->get_uint64());
    case json::kind::double_:
      number = v->get_double();
      break;
    default:
      return std::nullopt;
  }
  // 1400.0 is a whole number; 1400.5, infinities and anything out of range are not.
  if (!(std::abs(number) <= MAX_DESKTOP_COORDINATE) || std::trunc(number) != number) {
    return std::nullopt;
  }
  return static_cast<int>(number);
}

std::int64_t overlap(const Rect& a, const Rect& b) {
  const std::int64_t w =
      std::min<std::int64_t>(std::int64_t{a.x} + a.width, std::int64_t{b.x} + b.width) -
      std::max(a.x, b.x);
  const std::int64_t h =
      std::min<std::int64_t>(std::int64_t{a.y} + a.height, std::int64_t{b.y} + b.height) -
      std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// `size` no smaller than `min` and, where there is room, no larger than `room`.
int fit_size(int size, int min, int room) { return std::max(min, std::min(size, room)); }

// A position that keeps [pos, pos + size) inside [start, start + room) where it fits.
int fit_position(int pos, int size, int start, int room) {
  if (size >= room) return start;
  return std::clamp(pos, start, start + room - size);
}

}  // namespace

std::optional<Geometry> parse_geometry(std::string_view text) {
  std::optional<json::value> parsed;
  try {
    parsed = json_text::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;  // nests too deep or is too large: not ours
  }
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::object& obj = parsed->get_object();
  const auto x = coordinate_of(obj, "x");
  const auto y = coordinate_of(obj, "y");
  const auto width = coordinate_of(obj, "width");
  const auto height = coordinate_of(obj, "height");
  if (!x || !y || !width || !height || *width < 1 || *height < 1) return std::nullopt;
  const json::value* maximized = obj.if_contains("maximized");
  return Geometry{{*x, *y, *width, *height},
                  maximized != nullptr && maximized->is_bool() && maximized->get_bool()};
}

std::string geometry_text(const Geometry& geometry) {
  const Rect& r = geometry.normal;
  return json_text::write(json::object{{"x", r.x},
                                       {"y", r.y},
                                       {"width", r.width},
                                       {"height", r.height},
                                       {"maximized", geometry.maximized}}) +
         "\n";
}

std::optional<Geometry> load_geometry(const std::filesystem::path& file) {
  // What save_geometry would refuse to write to (a link, a FIFO, another user's file) is not
  // read either: a link planted there could lead the reader anywhere, a FIFO would hold it.
  const auto bytes = os::read_private_file(file, MAX_GEOMETRY_FILE_BYTES);
  if (!bytes) return std::nullopt;
  return parse_geometry(*bytes);
}

void save_geometry(const std::filesystem::path& file, const Geometry& geometry) {
  // The folder may have been removed while the program runs; bring it back, private again.
  if (file.has_parent_path()) os::make_private_dir(file.parent_path());
  os::write_private_file(file, geometry_text(geometry));
}

std::pair<int, int> minimum_on(const Rect& area, int min_width, int min_height) {
  // An area that reports no size (a monitor going away) constrains nothing.
  const int width = area.width > 0 ? std::min(min_width, area.width) : min_width;
  const int height = area.height > 0 ? std::min(min_height, area.height) : min_height;
  return {width, height};
}

Rect fit_to_work_areas(const Rect& wanted, std::span<const Rect> work_areas, int min_width,
                       int min_height) {
  Rect out = wanted;
  out.width = std::max(wanted.width, min_width);
  out.height = std::max(wanted.height, min_height);
  if (work_areas.empty()) return out;

  const Rect* area = &work_areas.front();
  std::int64_t best = 0;
  for (const Rect& candidate : work_areas) {
    const std::int64_t shared = overlap(wanted, candidate);
    if (shared > best) {
      best = shared;
      area = &candidate;
    }
  }
  const auto [least_width, least_height] = minimum_on(*area, min_width, min_height);
  out.width = fit_size(wanted.width, least_width, area->width);
  out.height = fit_size(wanted.height, least_height, area->height);
  if (best == 0) {
    // Its monitor is gone: centred on the primary one rather than at a stranger's corner.
    out.x = area->x + (area->width - out.width) / 2;
    out.y = area->y + (area->height - out.height) / 2;
  }
  out.x = fit_position(out.x, out.width, area->x, area->width);
  out.y = fit_position(out.y, out.height, area->y, area->height);
  return out;
}

std::optional<SaveThrottle::Clock::duration> SaveThrottle::changed(Clock::time_point now) {
  if (_awaited) return std::nullopt;
  _awaited = true;
  if (!_last_write || now - *_last_write >= _interval) return Clock::duration::zero();
  return *_last_write + _interval - now;
}

bool SaveThrottle::due(Clock::time_point now) {
  if (_last_write && now - *_last_write < _interval) return false;
  _awaited = false;
  _last_write = now;
  return true;
}

SaveThrottle::Clock::duration SaveThrottle::retry_in(Clock::time_point now) const {
  if (!_last_write) return Clock::duration::zero();
  return std::max(Clock::duration::zero(), *_last_write + _interval - now);
}

void SaveThrottle::wrote(Clock::time_point now) { _last_write = now; }

std::optional<Geometry> GeometryKeeper::restore() {
  if (!enabled()) return std::nullopt;
  _written = load_geometry(_file);
  return _written;
}

std::optional<GeometryKeeper::Clock::duration> GeometryKeeper::changed(const Geometry& geometry,
                                                                       Clock::time_point now) {
  if (!enabled()) return std::nullopt;
  _latest = geometry;
  // Back to what the file holds (a window restored maximised passes through its normal
  // rectangle first): a write still awaited has nothing to do.
  _dirty = _written != geometry;
  if (!_dirty) return std::nullopt;
  return _throttle.changed(now);
}

std::optional<GeometryKeeper::Clock::duration> GeometryKeeper::on_timer(Clock::time_point now) {
  if (!enabled()) return std::nullopt;
  if (!_throttle.due(now)) return _throttle.retry_in(now);
  if (_dirty) write();
  return std::nullopt;
}

void GeometryKeeper::closing(const Geometry& geometry, Clock::time_point now) {
  if (!enabled()) return;
  _latest = geometry;
  write();
  _throttle.wrote(now);
}

void GeometryKeeper::write() {
  _dirty = false;
  if (!_latest) return;
  try {
    save_geometry(_file, *_latest);
    _written = _latest;
  } catch (const std::exception& e) {
    // Once: a file that cannot be written now will not be written a second later either.
    logger()->log(_warned ? spdlog::level::debug : spdlog::level::warn,
                  "cannot remember the window's place: {}", log::printable(e.what()));
    _warned = true;
  }
}

}  // namespace kelvaro::window
