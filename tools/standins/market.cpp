#include "market.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace kelvaro::standins {
namespace {

struct Known {
  const char* code;
  std::int64_t prev_close;
  std::int64_t listed_shares;
};
// Familiar names start near a believable level; other codes get a level from their digits.
constexpr Known KNOWN[] = {
    {"005930", 71500, 5969782550}, {"000660", 132000, 728002365}, {"035420", 198500, 162408594},
    {"035720", 48650, 444183245},  {"005380", 187400, 209416191}, {"051910", 412000, 70592343},
    {"006400", 398000, 68764530},  {"068270", 178300, 206178058}, {"207940", 782000, 71174000},
    {"000270", 86200, 397672632},
};

std::string two(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

std::tm local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string hhmmss(const std::tm& tm) { return two(tm.tm_hour) + two(tm.tm_min) + two(tm.tm_sec); }

std::string yyyymmdd(const std::tm& tm) {
  char b[16];
  std::strftime(b, sizeof b, "%Y%m%d", &tm);
  return b;
}

std::string fixed2(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

// 1 upper limit, 2 up, 3 unchanged, 4 lower limit, 5 down: the feed's sign codes.
const char* sign_of(std::int64_t diff) { return diff > 0 ? "2" : diff < 0 ? "5" : "3"; }

}  // namespace

Market::Market(std::uint64_t seed) : _rng(seed) {}

std::int64_t Market::tick_size(std::int64_t price) {
  if (price < 2000) return 1;
  if (price < 5000) return 5;
  if (price < 20000) return 10;
  if (price < 50000) return 50;
  if (price < 200000) return 100;
  if (price < 500000) return 500;
  return 1000;
}

Market::Stock& Market::stock(const std::string& code) {
  auto it = _stocks.find(code);
  if (it != _stocks.end()) return it->second;
  Stock s;
  s.prev_close = 0;
  for (const auto& k : KNOWN) {
    if (code == k.code) {
      s.prev_close = k.prev_close;
      s.listed_shares = k.listed_shares;
    }
  }
  if (s.prev_close == 0) {
    std::int64_t h = 0;
    for (char c : code) h = h * 31 + static_cast<unsigned char>(c);
    s.prev_close = 3000 + (h % 120) * 1000;
    s.listed_shares = 50000000 + (h % 997) * 100000;
  }
  s.prev_close -= s.prev_close % tick_size(s.prev_close);
  std::uniform_int_distribution<int> gap(-6, 6);
  s.open = s.prev_close + gap(_rng) * tick_size(s.prev_close);
  s.price = s.high = s.low = s.open;
  s.open_time = s.high_time = s.low_time = "090000";
  s.prev_day_vol = s.listed_shares / 400;
  s.acml_vol = s.prev_day_vol / 3;
  s.acml_value = s.acml_vol * s.open;
  s.buy_vol = s.acml_vol / 2;
  s.sell_vol = s.acml_vol - s.buy_vol;
  s.buy_count = s.acml_vol / 90;
  s.sell_count = s.acml_vol / 95;
  return _stocks.emplace(code, s).first->second;
}

std::string Market::next_tick(const std::string& code) {
  Stock& s = stock(code);
  const std::tm now = local_now();
  const std::string time = hhmmss(now);

  // A random walk of whole price steps with a slowly wandering drift, held inside the daily
  // limit of +-30% from the previous close.
  std::normal_distribution<double> noise(0.0, 1.0);
  s.drift = std::clamp(s.drift * 0.98 + noise(_rng) * 0.05, -0.6, 0.6);
  const double move = noise(_rng) * 0.9 + s.drift;
  const std::int64_t steps = std::llround(move);
  const std::int64_t step = tick_size(s.price);
  const std::int64_t upper = s.prev_close * 13 / 10;
  const std::int64_t lower = s.prev_close * 7 / 10;
  s.price = std::clamp(s.price + steps * step, lower, upper);
  s.price -= s.price % tick_size(s.price);
  if (s.price > s.high) {
    s.high = s.price;
    s.high_time = time;
  }
  if (s.price < s.low) {
    s.low = s.price;
    s.low_time = time;
  }

  std::exponential_distribution<double> size(1.0 / 180.0);
  const std::int64_t vol = 1 + static_cast<std::int64_t>(size(_rng));
  const bool buy = steps > 0 || (steps == 0 && (_rng() & 1));
  s.acml_vol += vol;
  s.acml_value += vol * s.price;
  (buy ? s.buy_vol : s.sell_vol) += vol;
  (buy ? s.buy_count : s.sell_count) += 1;

  const std::int64_t diff = s.price - s.prev_close;
  const double rate = 100.0 * static_cast<double>(diff) / static_cast<double>(s.prev_close);
  const double wavg = static_cast<double>(s.acml_value) / static_cast<double>(s.acml_vol);
  const std::int64_t ask = s.price + tick_size(s.price);
  const double strength =
      s.sell_vol == 0 ? 0.0
                      : 100.0 * static_cast<double>(s.buy_vol) / static_cast<double>(s.sell_vol);
  std::uniform_int_distribution<std::int64_t> depth(200, 90000);

  std::vector<std::string> f;
  f.reserve(TICK_FIELDS);
  f.push_back(code);                                        // MKSC_SHRN_ISCD
  f.push_back(time);                                        // STCK_CNTG_HOUR
  f.push_back(std::to_string(s.price));                     // STCK_PRPR
  f.push_back(sign_of(diff));                               // PRDY_VRSS_SIGN
  f.push_back(std::to_string(diff));                        // PRDY_VRSS
  f.push_back(fixed2(rate));                                // PRDY_CTRT
  f.push_back(fixed2(wavg));                                // WGHN_AVRG_STCK_PRC
  f.push_back(std::to_string(s.open));                      // STCK_OPRC
  f.push_back(std::to_string(s.high));                      // STCK_HGPR
  f.push_back(std::to_string(s.low));                       // STCK_LWPR
  f.push_back(std::to_string(ask));                         // ASKP1
  f.push_back(std::to_string(s.price));                     // BIDP1
  f.push_back(std::to_string(vol));                         // CNTG_VOL
  f.push_back(std::to_string(s.acml_vol));                  // ACML_VOL
  f.push_back(std::to_string(s.acml_value));                // ACML_TR_PBMN
  f.push_back(std::to_string(s.sell_count));                // SELN_CNTG_CSNU
  f.push_back(std::to_string(s.buy_count));                 // SHNU_CNTG_CSNU
  f.push_back(std::to_string(s.buy_count - s.sell_count));  // NTBY_CNTG_CSNU
  f.push_back(fixed2(strength));                            // CTTR
  f.push_back(std::to_string(s.sell_vol));                  // SELN_CNTG_SMTN
  f.push_back(std::to_string(s.buy_vol));                   // SHNU_CNTG_SMTN
  f.push_back(buy ? "1" : "5");                             // CCLD_DVSN
  f.push_back(
      fixed2(static_cast<double>(s.buy_vol) / static_cast<double>(s.acml_vol)));  // SHNU_RATE
  f.push_back(fixed2(100.0 * static_cast<double>(s.acml_vol) /
                     static_cast<double>(s.prev_day_vol)));  // PRDY_VOL_VRSS_ACML_VOL_RATE
  f.push_back(s.open_time);                                  // OPRC_HOUR
  f.push_back(sign_of(s.price - s.open));                    // OPRC_VRSS_PRPR_SIGN
  f.push_back(std::to_string(s.price - s.open));             // OPRC_VRSS_PRPR
  f.push_back(s.high_time);                                  // HGPR_HOUR
  f.push_back(sign_of(s.price - s.high));                    // HGPR_VRSS_PRPR_SIGN
  f.push_back(std::to_string(s.price - s.high));             // HGPR_VRSS_PRPR
  f.push_back(s.low_time);                                   // LWPR_HOUR
  f.push_back(sign_of(s.price - s.low));                     // LWPR_VRSS_PRPR_SIGN
  f.push_back(std::to_string(s.price - s.low));              // LWPR_VRSS_PRPR
  f.push_back(yyyymmdd(now));                                // BSOP_DATE
  f.push_back("20");                                         // NEW_MKOP_CLS_CODE
  f.push_back("N");                                          // TRHT_YN
  f.push_back(std::to_string(depth(_rng)));                  // ASKP_RSQN1
  f.push_back(std::to_string(depth(_rng)));                  // BIDP_RSQN1
  f.push_back(std::to_string(depth(_rng) * 12));             // TOTAL_ASKP_RSQN
  f.push_back(std::to_string(depth(_rng) * 12));             // TOTAL_BIDP_RSQN
  f.push_back(fixed2(100.0 * static_cast<double>(s.acml_vol) /
                     static_cast<double>(s.listed_shares)));  // VOL_TNRT
  f.push_back(std::to_string(s.prev_day_vol / 2));            // PRDY_SMNS_HOUR_ACML_VOL
  f.push_back(fixed2(200.0 * static_cast<double>(s.acml_vol) /
                     static_cast<double>(s.prev_day_vol)));  // PRDY_SMNS_HOUR_ACML_VOL_RATE
  f.push_back("0");                                          // HOUR_CLS_CODE
  f.push_back("");                                           // MRKT_TRTM_CLS_CODE
  f.push_back(std::to_string(s.prev_close));                 // VI_STND_PRC

  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i) out.push_back('^');
    out += f[i];
  }
  return out;
}

std::string Market::frame(const std::string& tr_id, const std::string& records, int count) {
  char n[16];
  std::snprintf(n, sizeof n, "%03d", count);
  return "0|" + tr_id + "|" + n + "|" + records;
}

}  // namespace kelvaro::standins
