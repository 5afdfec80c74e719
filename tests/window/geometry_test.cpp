// The remembered window geometry: which files give a window back and which are refused, how a
// remembered rectangle lands on the monitors there are now, how the file is written, and when
// it is written while the window moves.
#include "kelvaro/window/geometry.hpp"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/geometry_printing.hpp"
#include "support/temp_dir.hpp"
#if !defined(_WIN32)
#include "support/private_files.hpp"
#endif

namespace fs = std::filesystem;
using kelvaro::window::fit_to_work_areas;
using kelvaro::window::Geometry;
using kelvaro::window::GeometryKeeper;
using kelvaro::window::minimum_on;
using kelvaro::window::parse_geometry;
using kelvaro::window::Rect;
using kelvaro::window::SaveThrottle;
using namespace std::chrono_literals;

namespace {

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- reading ------------------------------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::string text;
  std::optional<Geometry> expected;
};

TEST(WindowGeometry, ReadsItsOwnFormAndRefusesEverythingElse) {
  const Geometry usual{{100, 80, 1400, 900}, false};
  const std::vector<ReadCase> cases = {
      {"usual", R"({"x":100,"y":80,"width":1400,"height":900,"maximized":false})", usual},
      {"maximised", R"({"x":100,"y":80,"width":1400,"height":900,"maximized":true})",
       Geometry{{100, 80, 1400, 900}, true}},
      {"no state", R"({"x":100,"y":80,"width":1400,"height":900})", usual},
      {"state of another type", R"({"x":100,"y":80,"width":1400,"height":900,"maximized":1})",
       usual},
      {"whole numbers written as decimals", R"({"x":100.0,"y":8e1,"width":1400,"height":900})",
       usual},
      {"left of and above the primary monitor", R"({"x":-1920,"y":-200,"width":1400,"height":900})",
       Geometry{{-1920, -200, 1400, 900}, false}},
      {"unknown members and the last of a repeated one",
       R"({"x":5,"x":100,"y":80,"width":1400,"height":900,"z":[1,{}]})", usual},
      {"empty", "", std::nullopt},
      {"white space", " \n", std::nullopt},
      {"null", "null", std::nullopt},
      {"array", "[100,80,1400,900]", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"cut short", R"({"x":100,"y":80,"width":1400,"hei)", std::nullopt},
      {"a size missing", R"({"x":100,"y":80,"width":1400})", std::nullopt},
      {"a size as a string", R"({"x":100,"y":80,"width":"1400","height":900})", std::nullopt},
      {"a position as null", R"({"x":null,"y":80,"width":1400,"height":900})", std::nullopt},
      {"a size as an object", R"({"x":1,"y":80,"width":{"v":1400},"height":900})", std::nullopt},
      {"a fraction", R"({"x":100.5,"y":80,"width":1400,"height":900})", std::nullopt},
      {"negative width", R"({"x":100,"y":80,"width":-1400,"height":900})", std::nullopt},
      {"zero height", R"({"x":100,"y":80,"width":1400,"height":0})", std::nullopt},
      {"beyond int", R"({"x":100,"y":80,"width":4294968696,"height":900})", std::nullopt},
      {"beyond int64", R"({"x":100,"y":80,"width":18446744073709551615,"height":900})",
       std::nullopt},
      {"far below int", R"({"x":-9223372036854775808,"y":80,"width":1400,"height":900})",
       std::nullopt},
      {"beyond any desktop", R"({"x":100,"y":80,"width":3000000,"height":900})", std::nullopt},
      {"overflowing exponent", R"({"x":1e999,"y":80,"width":1400,"height":900})", std::nullopt},
      {"NaN as a word", R"({"x":NaN,"y":80,"width":1400,"height":900})", std::nullopt},
      {"NaN as a string", R"({"x":"NaN","y":80,"width":1400,"height":900})", std::nullopt},
      {"byte order mark", "\xEF\xBB\xBF{\"x\":1,\"y\":2,\"width\":3,\"height\":4}", std::nullopt},
      {"not UTF-8", "{\"x\":1,\"y\":2,\"width\":3,\"height\":4,\"t\":\"\xFF\"}", std::nullopt},
      {"nested past the limit", std::string(10000, '[') + std::string(10000, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_geometry(c.text), c.expected) << c.name;
  }
}

TEST(WindowGeometry, FilesThatAreNotAGeometryFileGiveNothing) {
  kelvaro::testing::TempDir dir;
  const fs::path file = dir.path() / "window.json";
  EXPECT_EQ(kelvaro::window::load_geometry(file), std::nullopt) << "missing";

  fs::create_directory(file);
  EXPECT_EQ(kelvaro::window::load_geometry(file), std::nullopt) << "a folder";
  fs::remove(file);

  // A good geometry padded past the size any such file has: not read whole.
  write_file(file, R"({"x":1,"y":2,"width":1400,"height":900})" + std::string(8192, ' '));
  EXPECT_EQ(kelvaro::window::load_geometry(file), std::nullopt) << "huge";

  const Geometry g{{-5, 7, 1100, 750}, true};
  kelvaro::window::save_geometry(file, g);
  EXPECT_EQ(kelvaro::window::load_geometry(file), g) << "what was saved";
}

// What save_geometry refuses to write to is not read either: a planted link would choose where
// the window opens, and a FIFO would hold the window's start for ever.
TEST(WindowGeometry, ReadsOnlyAPlainFileOfTheUser) {
  kelvaro::testing::TempDir dir;
  const fs::path file = dir.path() / "window.json";
  const fs::path planted = dir.path() / "planted.json";
  const std::string good = R"({"x":1,"y":2,"width":1400,"height":900})";
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> make;  // why it cannot be made here, if so
  } cases[] = {
    {"a link to a geometry file",
     [&]() -> std::optional<std::string> {
       write_file(planted, good);
       std::error_code ec;
       fs::create_symlink(planted, file, ec);
       // Wine only pretends to make links (and Windows wants a privilege for them).
       if (ec || !fs::is_symlink(fs::symlink_status(file))) return "no symbolic links here";
       return std::nullopt;
     }},
#if !defined(_WIN32)
    {"a FIFO",
     [&]() -> std::optional<std::string> {
       if (::mkfifo(file.c_str(), 0600) != 0) return "mkfifo failed";
       return std::nullopt;
     }},
    {"a geometry file of another user",
     [&]() -> std::optional<std::string> {
       if (!kelvaro::testing::can_act_as_other_user()) return "needs root to give a file away";
       write_file(file, good);
       if (::chown(file.c_str(), kelvaro::testing::OTHER_UID, kelvaro::testing::OTHER_GID) != 0) {
         return "chown failed";
       }
       return std::nullopt;
     }},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    if (const auto why = c.make()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << *why << "\n";
      continue;
    }
    auto load =
        std::async(std::launch::async, [&] { return kelvaro::window::load_geometry(file); });
    if (load.wait_for(10s) == std::future_status::timeout) {
      ADD_FAILURE() << "the load waited on what stands in the file's place";
#if !defined(_WIN32)
      // A writer lets a held reader go, so that the test ends and reports it.
      while (load.wait_for(100ms) == std::future_status::timeout) {
        ::close(::open(file.c_str(), O_WRONLY | O_NONBLOCK));
      }
#endif
    }
    EXPECT_EQ(load.get(), std::nullopt);
  }
  fs::remove_all(file);
  write_file(file, good);
  EXPECT_EQ(kelvaro::window::load_geometry(file), (Geometry{{1, 2, 1400, 900}, false}));
}

// ---- fitting onto the monitors ------------------------------------------------------------------

struct FitCase {
  const char* name;
  Rect wanted;
  std::vector<Rect> areas;
  Rect expected;
};

TEST(WindowGeometry, TheLeastSizeFitsTheMonitor) {
  // 1920 x 1080 at 150 % with a taskbar: 1280 x 672 logical pixels for a window whose minimum
  // content of 1024 x 700 needs about 1040 x 740 with its frame.
  EXPECT_EQ(minimum_on({0, 0, 1280, 672}, 1040, 740), std::make_pair(1040, 672));
  EXPECT_EQ(minimum_on({0, 0, 800, 600}, 1040, 740), std::make_pair(800, 600));
  EXPECT_EQ(minimum_on({0, 0, 2560, 1400}, 1040, 740), std::make_pair(1040, 740));
  EXPECT_EQ(minimum_on({0, 0, 0, 0}, 1040, 740), std::make_pair(1040, 740));
}

TEST(WindowGeometry, LandsWhollyOnAMonitorThereIsNow) {
  const Rect full_hd{0, 0, 1920, 1040};   // a taskbar below
  const Rect right{1920, 0, 2560, 1400};  // a larger monitor to its right
  const Rect left_above{-1280, -300, 1280, 984};
  const Rect small{0, 0, 800, 600};
  const std::vector<FitCase> cases = {
      {"on screen", {100, 80, 1400, 900}, {full_hd}, {100, 80, 1400, 900}},
      {"exactly the work area", {0, 0, 1920, 1040}, {full_hd}, {0, 0, 1920, 1040}},
      {"partly off the right edge", {1000, 80, 1400, 900}, {full_hd}, {520, 80, 1400, 900}},
      {"partly above the top", {100, -50, 1400, 900}, {full_hd}, {100, 0, 1400, 900}},
      {"off every monitor", {5000, 4000, 1400, 900}, {full_hd}, {260, 70, 1400, 900}},
      {"far off, negative", {-900000, -900000, 1400, 900}, {full_hd}, {260, 70, 1400, 900}},
      {"bigger than the monitor", {-10, -10, 4000, 3000}, {full_hd}, {0, 0, 1920, 1040}},
      {"below the minimum", {100, 80, 300, 200}, {full_hd}, {100, 80, 1024, 700}},
      {"monitor smaller than the minimum", {100, 80, 1400, 900}, {small}, {0, 0, 800, 600}},
      {"on the second monitor", {2000, 100, 1400, 900}, {full_hd, right}, {2000, 100, 1400, 900}},
      {"across both, mostly on the second",
       {1800, 100, 1400, 900},
       {full_hd, right},
       {1920, 100, 1400, 900}},
      {"across both, mostly on the first",
       {1000, 100, 1400, 900},
       {full_hd, right},
       {520, 100, 1400, 900}},
      {"second monitor removed", {2000, 100, 1400, 900}, {full_hd}, {260, 70, 1400, 900}},
      {"big for the first, fits the second",
       {2000, 0, 2400, 1300},
       {full_hd, right},
       {2000, 0, 2400, 1300}},
      {"second monitor removed, too big for the first",
       {2000, 0, 2400, 1300},
       {full_hd},
       {0, 0, 1920, 1040}},
      {"monitor at negative coordinates",
       {-1200, -250, 1100, 800},
       {full_hd, left_above},
       {-1200, -250, 1100, 800}},
      {"off its negative monitor's top-left",
       {-1500, -400, 1100, 800},
       {full_hd, left_above},
       {-1280, -300, 1100, 800}},
      {"no monitor known", {-50, 40, 300, 900}, {}, {-50, 40, 1024, 900}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_to_work_areas(c.wanted, c.areas, 1024, 700), c.expected) << c.name;
  }
}

// ---- writing ------------------------------------------------------------------------------------

TEST(WindowGeometry, WritesTheWholeFileAndMakesAMissingFolder) {
  kelvaro::testing::TempDir dir;
  const fs::path file = dir.path() / "VumoHantu" / "window.json";
  fs::create_directories(file.parent_path());
  write_file(file, std::string(2000, 'x'));  // a longer earlier content
  const Geometry g{{10, 20, 1300, 800}, false};
  kelvaro::window::save_geometry(file, g);
  EXPECT_EQ(read_file(file), kelvaro::window::geometry_text(g));

  fs::remove_all(file.parent_path());  // the folder went while the program ran
  kelvaro::window::save_geometry(file, g);
  EXPECT_EQ(kelvaro::window::load_geometry(file), g);
}

#if !defined(_WIN32)
TEST(WindowGeometry, TheFileIsTheUsersAloneAndAPlantedLinkIsNotFollowed) {
  const kelvaro::testing::Umask umask(022);
  kelvaro::testing::TempDir dir;
  const fs::path file = dir.path() / "window.json";
  const Geometry g{{10, 20, 1300, 800}, true};

  kelvaro::window::save_geometry(file, g);
  EXPECT_EQ(kelvaro::testing::mode_of(file), 0600);

  write_file(file, "{}");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);  // as an earlier program left it
  kelvaro::window::save_geometry(file, g);
  EXPECT_EQ(kelvaro::testing::mode_of(file), 0600);

  // Another local user's link in its place, pointing at a file of ours they want changed.
  const fs::path victim = dir.path() / "victim.txt";
  write_file(victim, "keep me");
  fs::remove(file);
  fs::create_symlink(victim, file);
  EXPECT_THROW(kelvaro::window::save_geometry(file, g), std::runtime_error);
  EXPECT_EQ(read_file(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file)));
}
#endif

// ---- when to write ------------------------------------------------------------------------------

TEST(WindowGeometry, ThrottleWritesAtMostOnceASecondAndAlwaysTheLastChange) {
  using Clock = SaveThrottle::Clock;
  const Clock::time_point t0{};
  SaveThrottle throttle(1s);

  // A first change after a quiet time is written at once.
  EXPECT_EQ(throttle.changed(t0), Clock::duration::zero());
  EXPECT_EQ(throttle.changed(t0 + 10ms), std::nullopt) << "already awaited";
  EXPECT_TRUE(throttle.due(t0 + 10ms));

  // Moving on: the next write waits for the rest of the second.
  EXPECT_EQ(throttle.changed(t0 + 300ms), 710ms);
  EXPECT_EQ(throttle.changed(t0 + 600ms), std::nullopt);
  EXPECT_FALSE(throttle.due(t0 + 900ms)) << "a timer that fires early";
  EXPECT_EQ(throttle.retry_in(t0 + 900ms), 110ms);
  EXPECT_TRUE(throttle.due(t0 + 1010ms));

  // The moving stopped within that second: the change after the write still gets a write.
  EXPECT_EQ(throttle.changed(t0 + 1500ms), 510ms);
  EXPECT_TRUE(throttle.due(t0 + 2010ms));

  // A write outside the schedule (the window closes) counts too.
  throttle.wrote(t0 + 5s);
  EXPECT_EQ(throttle.changed(t0 + 5200ms), 800ms);
  EXPECT_EQ(throttle.changed(t0 + 7s), std::nullopt);
  EXPECT_TRUE(throttle.due(t0 + 7s));
  EXPECT_EQ(throttle.changed(t0 + 9s), Clock::duration::zero());
}

TEST(WindowGeometry, KeeperWritesChangesNotTheGeometryItRestored) {
  using Clock = GeometryKeeper::Clock;
  const Clock::time_point t0{};
  kelvaro::testing::TempDir dir;
  const fs::path file = dir.path() / "window.json";
  const Geometry restored{{10, 20, 1300, 800}, false};
  kelvaro::window::save_geometry(file, restored);

  GeometryKeeper keeper(file);
  EXPECT_EQ(keeper.restore(), restored);
  // The window shows where it was: nothing to write.
  EXPECT_EQ(keeper.changed(restored, t0), std::nullopt);
  // It passes through another state and back before the write: still nothing to write.
  ASSERT_EQ(keeper.changed(Geometry{{10, 20, 1300, 800}, true}, t0), Clock::duration::zero());
  EXPECT_EQ(keeper.changed(restored, t0), std::nullopt);
  fs::remove(file);
  EXPECT_EQ(keeper.on_timer(t0), std::nullopt);
  EXPECT_FALSE(fs::exists(file)) << "written for nothing";

  const Geometry moved{{50, 60, 1300, 800}, false};
  const Geometry maximised{{50, 60, 1300, 800}, true};
  ASSERT_EQ(keeper.changed(moved, t0 + 1s), Clock::duration::zero());
  EXPECT_EQ(keeper.changed(maximised, t0 + 1001ms), std::nullopt);
  EXPECT_EQ(keeper.on_timer(t0 + 1002ms), std::nullopt);
  EXPECT_EQ(kelvaro::window::load_geometry(file), maximised) << "the latest, not the first";

  const Geometry restored_down{{50, 60, 1300, 800}, false};
  EXPECT_EQ(keeper.changed(restored_down, t0 + 1100ms), 902ms);
  keeper.closing(Geometry{{70, 60, 1300, 800}, false}, t0 + 1200ms);
  EXPECT_EQ(kelvaro::window::load_geometry(file), (Geometry{{70, 60, 1300, 800}, false}));
  // The timer still armed for that change finds nothing new.
  EXPECT_EQ(keeper.on_timer(t0 + 2300ms), std::nullopt);
  EXPECT_EQ(kelvaro::window::load_geometry(file), (Geometry{{70, 60, 1300, 800}, false}));
}

TEST(WindowGeometry, KeeperOfNoFileOrAnUnwritableOneNeverDisturbsTheWindow) {
  using Clock = GeometryKeeper::Clock;
  GeometryKeeper none{fs::path()};
  EXPECT_EQ(none.restore(), std::nullopt);
  EXPECT_EQ(none.changed(Geometry{{1, 2, 1400, 900}, false}, Clock::time_point{}), std::nullopt);
  none.closing(Geometry{{1, 2, 1400, 900}, false}, Clock::time_point{});

  kelvaro::testing::TempDir dir;
  const fs::path file = dir.path() / "window.json";
  fs::create_directory(file);  // something that is no file stands in its place
  GeometryKeeper blocked(file);
  EXPECT_EQ(blocked.restore(), std::nullopt);
  ASSERT_TRUE(blocked.changed(Geometry{{1, 2, 1400, 900}, false}, Clock::time_point{}));
  EXPECT_NO_THROW(blocked.on_timer(Clock::time_point{}));
  EXPECT_NO_THROW(blocked.closing(Geometry{{1, 2, 1400, 900}, false}, Clock::time_point{}));
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
