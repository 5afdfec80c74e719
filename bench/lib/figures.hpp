// Benchmark programs record their figures the way the bench scripts do (bench/lib/common.sh
// `record_figure`): one JSON object per line, appended to the file named by
// KELVARO_BENCH_FIGURES, which scripts/run-bench.sh gathers into BUILD/bench/summary.json.
// Without that variable (a program run by hand) nothing is written.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/json.hpp>

namespace kelvaro::bench {

// `ratio` is value / baseline, so lower is better for costs and times and higher for rates;
// `bar` says what the ratio or the value must meet, e.g. "ratio <= 1.5".
inline void record_figure(const std::string& name, double value, const std::string& unit,
                          double baseline, const std::string& bar) {
  const char* file = std::getenv("KELVARO_BENCH_FIGURES");
  if (file == nullptr || *file == '\0') return;
  boost::json::object o{{"name", name}, {"value", value}, {"unit", unit}, {"baseline", baseline}};
  o["ratio"] = baseline == 0 ? boost::json::value(nullptr) : boost::json::value(value / baseline);
  o["bar"] = bar;
  const std::string line = boost::json::serialize(o) + "\n";
  if (std::FILE* f = std::fopen(file, "a")) {
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

}  // namespace kelvaro::bench
