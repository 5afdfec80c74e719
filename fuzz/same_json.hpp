// Equality of JSON documents for the fuzz targets: doubles must be exactly equal, sign of zero
// included, since the reader rounds every decimal correctly and what is written reads back as
// the same double.
#pragma once

#include <cmath>
#include <cstddef>

#include <boost/json/value.hpp>

namespace kelvaro::fuzzing {

inline bool same_double(double a, double b) { return a == b && std::signbit(a) == std::signbit(b); }

inline bool same(const boost::json::value& a, const boost::json::value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_double()) return same_double(a.get_double(), b.get_double());
  if (a.is_array()) {
    const auto &p = a.get_array(), &q = b.get_array();
    if (p.size() != q.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
      if (!same(p[i], q[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    const auto &p = a.get_object(), &q = b.get_object();
    if (p.size() != q.size()) return false;
    for (auto i = p.begin(), j = q.begin(); i != p.end(); ++i, ++j) {
      if (i->key() != j->key() || !same(i->value(), j->value())) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace kelvaro::fuzzing
