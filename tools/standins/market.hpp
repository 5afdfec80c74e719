// A small simulated KRX market: a random walk per stock code in the exchange's price steps,
// written as records of the real-time execution feed (tr_id H0STCNT0).
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>

namespace kelvaro::standins {

inline constexpr const char* TR_STOCK_TICK = "H0STCNT0";
// Fields of one H0STCNT0 record, separated by '^'.
inline constexpr int TICK_FIELDS = 46;

class Market {
 public:
  explicit Market(std::uint64_t seed);

  // The next execution of `code` as one record (TICK_FIELDS fields joined by '^').
  std::string next_tick(const std::string& code);

  // A whole data message as the real-time service frames it:
  // "<encrypted 0/1>|<tr_id>|<record count, 3 digits>|<records>".
  static std::string frame(const std::string& tr_id, const std::string& records, int count = 1);

  // The KRX price step for a price.
  static std::int64_t tick_size(std::int64_t price);

 private:
  struct Stock {
    std::int64_t prev_close = 0;
    std::int64_t open = 0, high = 0, low = 0, price = 0;
    std::string open_time, high_time, low_time;
    std::int64_t acml_vol = 0;
    std::int64_t acml_value = 0;
    std::int64_t buy_vol = 0, sell_vol = 0;
    std::int64_t buy_count = 0, sell_count = 0;
    std::int64_t prev_day_vol = 0;
    std::int64_t listed_shares = 0;
    double drift = 0;
  };
  Stock& stock(const std::string& code);

  std::mt19937_64 _rng;
  std::map<std::string, Stock> _stocks;
};

}  // namespace kelvaro::standins
