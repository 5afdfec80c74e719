// The page channel's program end against a socket standing in for the web process: frames from
// many threads arrive whole and in each thread's order, a reader that takes nothing makes
// senders wait until it reads or the channel closes, and fences pass on the reader's count or
// once their channel is gone.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kelvaro/window/gtk/page_channel.hpp"
#include "kelvaro/window/gtk/page_channel_frames.hpp"
#include "support/eventually.hpp"

namespace window = kelvaro::window;
using kelvaro::testing::eventually;
using namespace std::chrono_literals;

namespace {

struct Frame {
  std::string function;
  std::string literal;
};

// Reads whole frames from the web process's end until it ends.
std::vector<Frame> read_frames(int fd) {
  std::vector<Frame> frames;
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(got));
    std::size_t at = 0;
    while (bytes.size() - at >= sizeof(window::page_channel::Head)) {
      window::page_channel::Head head{};
      std::memcpy(&head, bytes.data() + at, sizeof head);
      const std::size_t size = sizeof head + head.function_size + head.literal_size;
      if (bytes.size() - at < size) break;
      frames.push_back({bytes.substr(at + sizeof head, head.function_size),
                        bytes.substr(at + sizeof head + head.function_size, head.literal_size)});
      at += size;
    }
    bytes.erase(0, at);
  }
  EXPECT_TRUE(bytes.empty()) << "a frame was cut short";
  return frames;
}

void acknowledge(int fd, std::uint64_t count) {
  ASSERT_EQ(::write(fd, &count, sizeof count), static_cast<ssize_t>(sizeof count));
}

TEST(PageChannel, FramesFromManyThreadsArriveWholeAndInEachThreadsOrder) {
  window::PageChannel channel;
  const auto [ours, theirs] = window::PageChannel::make_pair();
  channel.open(ours);
  std::vector<Frame> frames;
  std::thread reader([&, fd = theirs] { frames = read_frames(fd); });
  constexpr int THREADS = 4;
  constexpr int PER_THREAD = 400;
  std::vector<std::thread> senders;
  for (int t = 0; t < THREADS; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < PER_THREAD; ++i) {
        // Now and then far more than the socket holds, so that sends are cut into parts.
        const std::size_t size = i % 50 == 7 ? 300 * 1024 : 20 + i % 300;
        std::string literal = "\"" + std::to_string(t) + ":" + std::to_string(i) + ":";
        literal.resize(size, static_cast<char>('a' + t));
        literal += '"';
        ASSERT_TRUE(channel.send("f" + std::to_string(t), literal));
      }
    });
  }
  for (auto& s : senders) s.join();
  channel.close();
  reader.join();
  ::close(theirs);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(THREADS * PER_THREAD));
  std::map<std::string, int> next;
  for (const Frame& f : frames) {
    const int t = f.function.back() - '0';
    const std::string prefix =
        "\"" + std::to_string(t) + ":" + std::to_string(next[f.function]) + ":";
    ASSERT_EQ(f.literal.substr(0, prefix.size()), prefix) << f.function;
    ASSERT_EQ(f.literal.back(), '"');
    ASSERT_EQ(f.literal.find_first_not_of(static_cast<char>('a' + t), prefix.size()),
              f.literal.size() - 1);
    ++next[f.function];
  }
}

TEST(PageChannel, AReaderThatTakesNothingMakesSendersWaitUntilItReadsOrTheChannelCloses) {
  window::PageChannel channel;
  const auto [ours, theirs] = window::PageChannel::make_pair();
  channel.open(ours);
  const std::string literal = "\"" + std::string(16 * 1024, 'x') + "\"";
  std::atomic<int> sent{0};
  std::atomic<bool> refused{false};
  std::thread sender([&] {
    for (int i = 0; i < 1000; ++i) {
      if (!channel.send("f", literal)) {
        refused = true;
        return;
      }
      ++sent;
    }
  });
  // The sender fills the socket and then waits: what is sent stays far below what it has.
  std::this_thread::sleep_for(500ms);
  const int stuck = sent.load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sent.load(), stuck);
  EXPECT_LT(stuck, 100);
  // Reading makes room: the sender goes on.
  char chunk[65536];
  for (int i = 0; i < 8; ++i) ASSERT_GT(::read(theirs, chunk, sizeof chunk), 0);
  EXPECT_TRUE(eventually([&] { return sent.load() > stuck; }, 5s));
  // Closing releases a waiting sender at once, with a refusal (it takes another way).
  EXPECT_TRUE(eventually([&] {
    const int before = sent.load();
    std::this_thread::sleep_for(100ms);
    return sent.load() == before;
  }));
  const auto closing = std::chrono::steady_clock::now();
  channel.close();
  sender.join();
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 1s);
  EXPECT_TRUE(refused.load());
  EXPECT_FALSE(channel.is_open());
  EXPECT_FALSE(channel.send("f", "\"after\""));
  ::close(theirs);
}

TEST(PageChannel, FencesPassOnTheReadersCountOrOnceTheirChannelIsGone) {
  window::PageChannel channel;
  EXPECT_EQ(channel.fence(), 0u);  // no channel: nothing to wait for
  auto [ours, theirs] = window::PageChannel::make_pair();
  channel.open(ours);
  EXPECT_EQ(channel.fence(), 0u);  // nothing sent yet
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(channel.send("f", "\"x\""));
  const std::uint64_t fence = channel.fence();
  ASSERT_NE(fence, 0u);
  EXPECT_FALSE(channel.passed(fence));
  acknowledge(theirs, 2);
  EXPECT_FALSE(channel.passed(fence));
  // Counts that piled up: the newest counts.
  acknowledge(theirs, 2);
  acknowledge(theirs, 3);
  EXPECT_TRUE(channel.passed(fence));

  // A fence of a channel that a newer one replaced passes: what it waited for went with it.
  ASSERT_TRUE(channel.send("f", "\"y\""));
  const std::uint64_t old_fence = channel.fence();
  auto [ours2, theirs2] = window::PageChannel::make_pair();
  channel.open(ours2);
  EXPECT_TRUE(channel.passed(old_fence));
  ::close(theirs);

  // The web process goes away: its channel's fences pass and sends are refused.
  ASSERT_TRUE(channel.send("f", "\"z\""));
  const std::uint64_t last = channel.fence();
  EXPECT_FALSE(channel.passed(last));
  ::close(theirs2);
  EXPECT_TRUE(channel.passed(last));
  EXPECT_FALSE(channel.send("f", "\"gone\""));
  EXPECT_FALSE(channel.is_open());
}

TEST(PageChannel, ASenderRefusesWhatTheReaderWouldNotTake) {
  window::PageChannel channel;
  const auto [ours, theirs] = window::PageChannel::make_pair();
  channel.open(ours);
  EXPECT_FALSE(
      channel.send(std::string(window::page_channel::MAX_FUNCTION_BYTES + 1, 'f'), "\"x\""));
  EXPECT_TRUE(channel.send("f", "\"x\""));
  channel.close();
  ::close(theirs);
}

}  // namespace
