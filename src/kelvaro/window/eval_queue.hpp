// The evaluation queue: carries scripts from any thread to a web engine that takes them on its
// GUI thread, for every backend of Window (see window.hpp, Window::evaluate,
// for what callers are promised).
//
// Why it looks the way it does:
// - One engine call per script manages only a few ten thousand tiny scripts a second while the
//   UI and web processes grow by hundreds of MB; coalesced, memory stays flat. So the first
//   script queued asks the engine for one drain on the GUI thread, which hands everything
//   queued to the engine as one evaluation; while it runs, new scripts gather for the next.
// - Scripts that only call a page function with one text (page_calls.hpp) go as data to a
//   function that never changes, so the page compiles nothing per message. A run of them is
//   one evaluation; a run of other scripts is another, each script a block of its own inside a
//   combined script that reports which of them threw.
// - The queue is bounded by bytes (EVAL_QUEUE_MAX_BYTES): a caller on another thread
//   that would go past it waits (back-pressure rather than dropping or growing); the GUI thread
//   never waits, since it is the one that empties the queue.
// - A script the engine cannot parse makes it refuse the whole combined evaluation before any
//   of it ran; its companions are queued again, ahead of everything else, to be evaluated one
//   by one.
//
// The backend implements EvalEngine: it runs drains on its GUI thread, evaluates one prepared
// request at a time and reports each request's outcome back through finish(). What is specific
// to an engine (its value types, its error texts, hints to its garbage collector) stays there.
//
// - No evaluation holds its slot for ever: one that the engine has not finished within
//   EVAL_TIMEOUT (a page blocked in alert(), a renderer that hangs or died mid-evaluation)
//   fails its callers and frees its slot, so that the scripts behind it move on. Its late
//   answer, if one ever comes, is ignored. While the page stays stalled the engine is handed at
//   most EVAL_MAX_IN_FLIGHT evaluations per EVAL_TIMEOUT, which bounds what piles up inside it.
//
// Threading: push() from any thread. start(), drain(), finish() and close() on the GUI thread
// (the thread named at construction), which the engine calls them from. ScriptFailed callbacks
// run on the GUI thread, or on the pushing thread when the queue is already closed; never with
// the queue's lock held, so a callback may push again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kelvaro/window/page_calls.hpp"
#include "kelvaro/window/window.hpp"

namespace kelvaro::window {

// Evaluations handed to the engine and not yet finished. The second lets the web process start
// on the next scripts while the answer of the first travels back, which it otherwise spends
// idle; more would only add to the delay of every message.
inline constexpr int EVAL_MAX_IN_FLIGHT = 2;

// How long the engine may take over one evaluation before it is failed. A healthy page takes
// milliseconds over the largest batch; a page busy with its own work for seconds still fits.
inline constexpr std::chrono::seconds EVAL_TIMEOUT{10};

// One evaluation, prepared for the engine.
struct EvalRequest {
  std::uint64_t id = 0;  // handed back to EvalQueue::finish
  // Page calls: call scripts::PAGE_CALLS_BODY in the shell's isolated world with `page_calls`
  // and the app origin. Otherwise: evaluate `source` in the page's world; its completion value
  // is the answer (see EvalOutcome::answer).
  bool calls = false;
  std::string source;
  PageCallBatch page_calls;
};

// How one evaluation ended, as the engine reports it.
struct EvalOutcome {
  // The engine failed the evaluation as a whole (no page, the page went away, it could not be
  // parsed): its message. Nothing else is read then.
  std::optional<std::string> error;
  // `error` is the engine's refusal to parse the evaluation: nothing in it ran.
  bool unparsable = false;
  // The combined script's completion value when it is a string: which scripts threw.
  std::optional<std::string> answer;
  // Page calls that the page refused: its origin, which is not the app origin.
  std::optional<std::string> refused_by;
};

// The backend's side of the queue.
class EvalEngine {
 public:
  // Runs EvalQueue::drain on the GUI thread soon. Called from any thread, at most once until
  // that drain has started, never with the queue's lock held.
  virtual void schedule_drain() = 0;
  // Starts one evaluation (GUI thread, from drain or finish); the engine reports its outcome
  // through EvalQueue::finish later on the GUI thread, once, even when the page is gone.
  virtual void evaluate(EvalRequest request) = 0;
  // Calls EvalQueue::expire on the GUI thread once `delay` has passed, replacing the time set
  // before; nullopt: no call is needed. GUI thread, from the queue.
  virtual void set_expiry_timer(std::optional<std::chrono::milliseconds> delay) = 0;
  // Whether page calls and other scripts reach the page by ways that keep no order between
  // them; then an evaluation of one kind starts only once none of the other is under way.
  virtual bool kinds_may_overtake() const { return false; }
  // Whether what the engine was handed by another way before `fence` (a value the engine gave
  // the pusher; see EvalQueue::push) has run in the page. False: the engine calls
  // EvalQueue::drain once it may have. GUI thread, from drain, with the queue's lock held: it
  // must not call the queue.
  virtual bool fence_passed(std::uint64_t /*fence*/) { return true; }

 protected:
  ~EvalEngine() = default;
};

class EvalQueue {
 public:
  using Clock = std::chrono::steady_clock;

  EvalQueue(EvalEngine& engine, std::thread::id gui_thread,
            std::function<Clock::time_point()> now = Clock::now);
  EvalQueue(const EvalQueue&) = delete;
  EvalQueue& operator=(const EvalQueue&) = delete;

  // Queues `script` (bytes that are not UTF-8 are repaired first). Waits while the queue is
  // full, except on the GUI thread. When the queue is closed, `on_failed` receives a
  // ScriptError on this thread at once. A `fence` other than 0 holds the script back until
  // the engine says it has passed (EvalEngine::fence_passed): the engine's way of keeping it
  // behind what it sent to the page past the queue.
  void push(std::string script, ScriptFailed on_failed, std::uint64_t fence = 0);
  // Nothing is queued or under way (any thread): a script handed to the page by another way
  // now cannot overtake one handed to the queue before.
  bool idle() const;

  // The engine can evaluate from now on; what was pushed before is drained.
  void start();
  // The engine cannot evaluate until start() is called again (its page is being made anew):
  // what is pushed meanwhile waits, and callers wait for room as usual.
  void pause();
  // Hands what waits at the front to the engine as one evaluation, if fewer than
  // EVAL_MAX_IN_FLIGHT are under way.
  void drain();
  // The outcome of the evaluation `id`: failure callbacks, the re-queue of an unparsable
  // combination, and the next drain.
  void finish(std::uint64_t id, EvalOutcome outcome);
  // Fails the evaluations under way whose time (EVAL_TIMEOUT) is up, and moves on.
  void expire();
  // Fails every evaluation under way at once with `why` (the engine lost the page that was
  // running them); their answers, should any still come, are ignored.
  void fail_in_flight(const std::string& why);
  // Fails everything queued and every later push; callers waiting for room return.
  // Evaluations under way still finish.
  void close();

  // Callers on other threads waiting for room now (for tests).
  std::size_t waiting() const;

 private:
  struct Pending {
    std::string script;
    ScriptFailed on_failed;
    std::optional<PageCallSpan> call;  // where its parts lie, when it is a plain page call
    bool alone = false;                // evaluate by itself (it broke a combined evaluation once)
    std::uint64_t fence = 0;           // see push
  };
  struct InFlight {
    std::vector<Pending> items;
    bool calls = false;
    Clock::time_point deadline;
  };

  bool has_room(std::size_t size) const;
  static EvalRequest prepare(const InFlight& batch);
  static void fail_all(std::vector<Pending>& items, const std::string& why);
  static void report_failures(std::vector<Pending>& items, const std::string& answer);
  // Forgets `count` evaluations that ended, and drains what waits.
  void ended(int count);
  // Sets the engine's timer for the earliest deadline of the evaluations under way.
  void rearm();

  EvalEngine& _engine;
  const std::thread::id _gui_thread;
  const std::function<Clock::time_point()> _now;

  mutable std::mutex _mutex;
  std::condition_variable _room;
  std::deque<Pending> _queue;
  std::size_t _queued_bytes = 0;
  std::size_t _waiting = 0;
  bool _drain_scheduled = false;
  bool _ready = false;  // started: the engine can take scripts
  bool _closed = false;
  int _evaluating = 0;  // evaluations handed to the engine and not finished
  std::uint64_t _next_id = 1;
  // What each of those evaluations holds: GUI thread only (drain and finish), so unlocked.
  std::map<std::uint64_t, InFlight> _in_flight;
};

}  // namespace kelvaro::window
