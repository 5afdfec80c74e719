// The page channel: page calls (page_calls.hpp) from the program's threads straight to the web
// process that shows the page, past the GUI thread.
//
// Why: through the evaluation queue every message wakes the GUI thread twice (to hand it to the
// engine, and for the engine's answer) and costs the web process an asynchronous function call
// with its reply. At 500 messages a second each is a batch of its own, and those wake-ups were
// most of what a tick cost beyond the page's own work. Over the channel a message is one write
// on the sending thread and one read in the web process, which hands each run it finds waiting
// to the page at once (web_extension.cpp).
//
// The program's window extension asks for a channel whenever the engine creates the page in a
// web process; the window answers with one end of a socket pair and keeps the other here. A
// newer channel replaces the one before (the page moved to a new web process).
//
// Order and the queue: a page call goes by the channel only when the evaluation queue is idle,
// so it cannot overtake a script queued before it. A script queued after page calls that went
// by the channel carries a fence (fence()), and the queue holds it until the extension has
// acknowledged taking every frame sent before the fence (passed()), or the channel it went by is
// gone. Each sending thread's scripts keep their order either way.
//
// Back-pressure: a page that takes nothing (stalled, blocked in alert()) fills the socket; a
// sender then waits for room, as it would for a full queue. The GUI thread never sends here.
//
// What a page call loses on this way: a page of another origin drops it in its own web process,
// without telling the caller (the queue reports ScriptRefused). The bridge only logged that.
//
// Threading: send() and fence() from any thread; open(), close(), passed() and read_acks() on
// the GUI thread. One send at a time writes, so frames never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

namespace kelvaro::window {

class PageChannel {
 public:
  PageChannel() = default;
  PageChannel(const PageChannel&) = delete;
  PageChannel& operator=(const PageChannel&) = delete;
  ~PageChannel();

  // A new socket pair: the first for open(), the second for the web process. Throws
  // std::system_error when the system has none to give.
  static std::pair<int, int> make_pair();

  // Sends one page call; waits while the channel is full. False when no channel is open or it
  // ended before the call was sent whole: the caller takes another way.
  bool send(std::string_view function, std::string_view literal);
  // Whether a channel is open, as far as this thread can tell.
  bool is_open() const;
  // A fence for a script queued now: 0 when nothing sent by the channel can still be untaken.
  std::uint64_t fence() const;

  // GUI thread: the channel is now `fd` (owned from here on); the one before is closed.
  void open(int fd);
  // GUI thread: closes the channel; senders waiting for room give up.
  void close();
  // GUI thread: whether everything sent before `fence` has been taken by the page's web
  // process, or the channel it went by is gone. Reads the acknowledgements that came, without
  // waiting.
  bool passed(std::uint64_t fence);
  // GUI thread: the descriptor to watch for acknowledgements (-1: none).
  int watch_fd() const;

 private:
  struct Link;
  std::shared_ptr<Link> current() const;
  static void end(Link& link);

  mutable std::mutex _state_mutex;  // guards _link and _generation
  std::shared_ptr<Link> _link;
  std::uint64_t _generation = 0;
  std::mutex _write_mutex;  // one sender writes at a time
};

}  // namespace kelvaro::window
