// Readable failure messages for window geometry in tests: GoogleTest finds these by the types'
// namespace.
#pragma once

#include <ostream>

#include "kelvaro/window/geometry.hpp"

namespace kelvaro::window {

inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << r.width << "x" << r.height << " at (" << r.x << ", " << r.y << ")";
}

inline void PrintTo(const Geometry& g, std::ostream* os) {
  PrintTo(g.normal, os);
  *os << (g.maximized ? ", maximised" : ", not maximised");
}

}  // namespace kelvaro::window
