// The evaluation queue with a stand-in engine: a thread that plays the GUI thread runs the
// queue's drains and the engine's reports in order, and the test decides when each evaluation
// ends and how. Every wait here is for a state the queue reaches, never for time.
#include "kelvaro/window/eval_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "kelvaro/base/json_text.hpp"

namespace window = kelvaro::window;
using window::EvalOutcome;
using window::EvalRequest;

namespace {

// A thread standing in for the GUI thread: runs posted tasks one by one, in order.
class GuiLoop {
 public:
  GuiLoop() : _thread([this] { run(); }) {}
  ~GuiLoop() { stop(); }

  std::thread::id id() const { return _thread.get_id(); }

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(_mutex);
      _tasks.push_back(std::move(task));
    }
    _wake.notify_one();
  }

  // Runs `task` on the loop after everything posted before it, and waits for it.
  void call(const std::function<void()>& task) {
    std::promise<void> done;
    post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Waits until everything posted so far has run.
  void settle() {
    call([] {});
  }

  // Runs what is posted, then ends the thread.
  void stop() {
    {
      std::lock_guard lock(_mutex);
      _stopping = true;
    }
    _wake.notify_one();
    if (_thread.joinable()) _thread.join();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(_mutex);
        _wake.wait(lock, [&] { return _stopping || !_tasks.empty(); });
        if (_tasks.empty()) return;
        task = std::move(_tasks.front());
        _tasks.pop_front();
      }
      task();
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::function<void()>> _tasks;
  bool _stopping = false;
  std::thread _thread;
};

// The engine: drains go to the GUI loop; evaluations wait here until the test ends them.
class TestEngine final : public window::EvalEngine {
 public:
  explicit TestEngine(GuiLoop& gui) : _gui(gui) {}
  void attach(window::EvalQueue& queue) { _queue = &queue; }

  void schedule_drain() override {
    _gui.post([this] { _queue->drain(); });
  }
  void evaluate(EvalRequest request) override {
    EXPECT_EQ(std::this_thread::get_id(), _gui.id());
    {
      std::lock_guard lock(_mutex);
      _started.push_back(std::move(request));
    }
    _changed.notify_all();
  }
  void set_expiry_timer(std::optional<std::chrono::milliseconds> delay) override {
    EXPECT_EQ(std::this_thread::get_id(), _gui.id());
    std::lock_guard lock(_mutex);
    _timer = delay;
  }
  bool kinds_may_overtake() const override { return overtake; }
  std::atomic<bool> overtake{false};
  // Fences up to this one have passed.
  bool fence_passed(std::uint64_t fence) override {
    EXPECT_EQ(std::this_thread::get_id(), _gui.id());
    return fence <= passed_up_to;
  }
  std::atomic<std::uint64_t> passed_up_to{0};
  // When the queue last asked to be woken to expire evaluations.
  std::optional<std::chrono::milliseconds> timer() {
    std::lock_guard lock(_mutex);
    return _timer;
  }

  // The oldest evaluation not yet taken, once the queue has started it.
  EvalRequest next() {
    std::unique_lock lock(_mutex);
    _changed.wait(lock, [&] { return !_started.empty(); });
    EvalRequest request = std::move(_started.front());
    _started.pop_front();
    return request;
  }
  std::size_t untaken() {
    std::lock_guard lock(_mutex);
    return _started.size();
  }
  // Reports how `request` ended, on the GUI loop.
  void finish(const EvalRequest& request, EvalOutcome outcome = {}) {
    _gui.post(
        [this, id = request.id, outcome = std::move(outcome)] { _queue->finish(id, outcome); });
  }

 private:
  GuiLoop& _gui;
  window::EvalQueue* _queue = nullptr;
  std::mutex _mutex;
  std::condition_variable _changed;
  std::deque<EvalRequest> _started;
  std::optional<std::chrono::milliseconds> _timer;
};

// The scripts of a combined evaluation, or the page calls of a run (as their scripts), in order.
std::vector<std::string> scripts_of(const EvalRequest& request) {
  std::vector<std::string> out;
  if (request.calls) {
    const auto names = kelvaro::json_text::parse(request.page_calls.functions);
    std::string_view texts(request.page_calls.texts);
    texts.remove_prefix(1);
    std::string f;
    for (const auto& name : names->get_array()) {
      // The literals were whole JSON string literals; find where each ends.
      std::size_t end = 1;
      while (texts[end] != '"') end += texts[end] == '\\' ? 2 : 1;
      if (name != 0) f = name.get_string();  // 0: the name of the call before
      out.push_back("try{if(window." + f + "){window." + f + "(" +
                    std::string(texts.substr(0, end + 1)) + ");}}catch(e){}");
      texts.remove_prefix(end + 2);
    }
    return out;
  }
  std::string_view source(request.source);
  for (std::size_t i = 0;; ++i) {
    const std::string open = "case " + std::to_string(i) + ":{";
    const std::string close = "\n}__kelvaroAt=" + std::to_string(i + 1) + ";\n";
    const std::size_t at = source.find(open);
    if (at == std::string_view::npos) break;
    const std::size_t end = source.find(close, at);
    out.emplace_back(source.substr(at + open.size(), end - at - open.size()));
    source.remove_prefix(end + close.size());
  }
  return out;
}

// Outcomes as the engine reports them.
EvalOutcome with(std::optional<std::string> EvalOutcome::*field, std::string value) {
  EvalOutcome o;
  o.*field = std::move(value);
  return o;
}
EvalOutcome failed(std::string message) { return with(&EvalOutcome::error, std::move(message)); }
EvalOutcome unparsable(std::string message) {
  EvalOutcome o = failed(std::move(message));
  o.unparsable = true;
  return o;
}
EvalOutcome answered(std::string answer) { return with(&EvalOutcome::answer, std::move(answer)); }
EvalOutcome refused(std::string origin) {
  return with(&EvalOutcome::refused_by, std::move(origin));
}

std::string page_call(const std::string& text) {
  return "try{if(window.f){window.f(" + kelvaro::json_text::quote(text) + ");}}catch(e){}";
}

std::string message_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const window::ScriptRefused& e) {
    return std::string("refused: ") + e.what();
  } catch (const window::ScriptError& e) {
    return e.what();
  }
  return "";
}

// Failures as their callbacks receive them: which script, on which thread, what message.
struct Failures {
  struct Failure {
    std::string script;
    std::thread::id thread;
    std::string message;
  };
  std::mutex mutex;
  std::vector<Failure> list;

  window::ScriptFailed of(const std::string& script) {
    return [this, script](std::exception_ptr error) {
      std::lock_guard lock(mutex);
      list.push_back({script, std::this_thread::get_id(), message_of(error)});
    };
  }
  std::vector<Failure> take() {
    std::vector<Failure> out;
    std::lock_guard lock(mutex);
    out.swap(list);
    return out;
  }
};

void spin_until(const std::function<bool()>& ready) {
  while (!ready()) std::this_thread::yield();
}

class EvalQueueTest : public ::testing::Test {
 protected:
  EvalQueueTest() { engine.attach(queue); }
  ~EvalQueueTest() override { gui.stop(); }  // before the queue goes

  void start() {
    gui.call([&] { queue.start(); });
  }
  // Pushes `script` on the calling thread.
  void push(const std::string& script) { queue.push(script, failures.of(script)); }

  // A producer on a thread of its own; `done` once its push returned.
  struct Producer {
    std::atomic<bool> done{false};
    std::thread thread;
    ~Producer() {
      if (thread.joinable()) thread.join();
    }
  };
  void produce(Producer& p, std::string script) {
    p.thread = std::thread([this, &p, script = std::move(script)] {
      push(script);
      p.done = true;
    });
  }
  // Waits until the producer either returned or waits for room; true when it returned.
  bool returned_without_waiting(Producer& p) {
    spin_until([&] { return p.done.load() || queue.waiting() > 0; });
    return p.done.load();
  }

  GuiLoop gui;
  TestEngine engine{gui};
  // The queue's clock: moved by the tests only.
  std::atomic<window::EvalQueue::Clock::rep> clock_ticks{0};
  window::EvalQueue queue{engine, gui.id(), [this] {
                            return window::EvalQueue::Clock::time_point(
                                window::EvalQueue::Clock::duration(clock_ticks.load()));
                          }};
  Failures failures;

  void advance(std::chrono::milliseconds by) {
    clock_ticks += std::chrono::duration_cast<window::EvalQueue::Clock::duration>(by).count();
  }
};

using Scripts = std::vector<std::string>;

TEST_F(EvalQueueTest, WaitingScriptsGoTogetherInOrderOneKindPerEvaluation) {
  const std::string p1 = page_call("one"), p2 = page_call("two \"quoted\"");
  for (const char* s : {"a=1", "b=2", p1.c_str(), p2.c_str(), "c=3"}) push(s);
  start();

  EvalRequest first = engine.next();
  EXPECT_FALSE(first.calls);
  EXPECT_EQ(scripts_of(first), (Scripts{"a=1", "b=2"}));
  gui.settle();
  EXPECT_EQ(engine.untaken(), 0u) << "one drain, one evaluation";
  engine.finish(first);

  EvalRequest second = engine.next();
  EXPECT_TRUE(second.calls);
  EXPECT_EQ(scripts_of(second), (Scripts{p1, p2}));
  engine.finish(second);

  EvalRequest third = engine.next();
  EXPECT_EQ(scripts_of(third), (Scripts{"c=3"}));
  engine.finish(third);
  gui.settle();
  EXPECT_TRUE(failures.take().empty());
}

TEST_F(EvalQueueTest, AFencedScriptWaitsUntilTheEngineSaysItsFenceHasPassed) {
  start();
  queue.push("a=1", failures.of("a=1"), 5);
  queue.push("b=2", failures.of("b=2"), 5);
  queue.push("c=3", failures.of("c=3"), 9);
  gui.settle();
  EXPECT_EQ(engine.untaken(), 0u) << "held behind its fence";
  EXPECT_FALSE(queue.idle());

  // The first fence passes: the scripts behind it go, the one behind a later fence stays.
  engine.passed_up_to = 5;
  gui.call([&] { queue.drain(); });
  EvalRequest first = engine.next();
  EXPECT_EQ(scripts_of(first), (Scripts{"a=1", "b=2"}));
  engine.finish(first);
  gui.settle();
  EXPECT_EQ(engine.untaken(), 0u);

  engine.passed_up_to = 9;
  gui.call([&] { queue.drain(); });
  EvalRequest second = engine.next();
  EXPECT_EQ(scripts_of(second), (Scripts{"c=3"}));
  engine.finish(second);
  gui.settle();
  EXPECT_TRUE(queue.idle());
  EXPECT_TRUE(failures.take().empty());
}

TEST_F(EvalQueueTest, AtMostTwoEvaluationsAreUnderWay) {
  start();
  push("s1");
  gui.settle();
  push("s2");
  gui.settle();
  push("s3");
  push("s4");
  gui.settle();
  EvalRequest e1 = engine.next();
  EvalRequest e2 = engine.next();
  EXPECT_EQ(scripts_of(e1), (Scripts{"s1"}));
  EXPECT_EQ(scripts_of(e2), (Scripts{"s2"}));
  EXPECT_EQ(engine.untaken(), 0u);

  engine.finish(e2);  // the end of either makes room for what waits
  EvalRequest e3 = engine.next();
  EXPECT_EQ(scripts_of(e3), (Scripts{"s3", "s4"}));
  engine.finish(e1);
  engine.finish(e3);
  gui.settle();
  EXPECT_EQ(engine.untaken(), 0u);
}

TEST_F(EvalQueueTest, CallersWaitForRoomUntilTheEngineTakesScripts) {
  const std::size_t quarter = window::EVAL_QUEUE_MAX_BYTES / 4;
  for (char c : std::string("abc")) push(std::string(quarter, c));
  // Exactly at the bound still fits.
  Producer fits;
  produce(fits, std::string(quarter, 'd'));
  EXPECT_TRUE(returned_without_waiting(fits));

  Producer blocked;
  produce(blocked, "e");
  EXPECT_FALSE(returned_without_waiting(blocked)) << "one byte past the bound";
  EXPECT_EQ(queue.waiting(), 1u);

  start();  // the engine takes all four; the waiting caller goes on
  EvalRequest first = engine.next();
  EXPECT_EQ(scripts_of(first).size(), 4u);
  blocked.thread.join();
  EXPECT_EQ(queue.waiting(), 0u);
  engine.finish(first);
  EXPECT_EQ(scripts_of(engine.next()), (Scripts{"e"}));
}

TEST_F(EvalQueueTest, TheGuiThreadNeverWaits) {
  push(std::string(window::EVAL_QUEUE_MAX_BYTES, 'x'));
  std::atomic<bool> done{false};
  gui.post([&] {
    push("y");
    done = true;
  });
  spin_until([&] { return done.load() || queue.waiting() > 0; });
  EXPECT_TRUE(done.load());
  if (!done) queue.close();  // let the loop go on to end the test
}

TEST_F(EvalQueueTest, AScriptLargerThanTheBoundGoesIntoAnEmptyQueueOnly) {
  const std::string big(window::EVAL_QUEUE_MAX_BYTES + 1, 'b');
  Producer first;
  produce(first, big);
  EXPECT_TRUE(returned_without_waiting(first)) << "an empty queue takes any script";
  Producer second;
  produce(second, "small");
  EXPECT_FALSE(returned_without_waiting(second));

  start();
  EvalRequest e1 = engine.next();
  EXPECT_EQ(scripts_of(e1), (Scripts{big}));
  second.thread.join();
  EXPECT_EQ(scripts_of(engine.next()), (Scripts{"small"}));

  // Behind a small script, a large one waits until the engine has taken the small one.
  push("first");  // two evaluations are under way: it stays queued
  Producer third;
  produce(third, big + "3");
  EXPECT_FALSE(returned_without_waiting(third));
  engine.finish(e1);
  EXPECT_EQ(scripts_of(engine.next()), (Scripts{"first"}));
  third.thread.join();
}

TEST_F(EvalQueueTest, AnUnparsableCombinationIsEvaluatedAgainOneByOneAheadOfLaterScripts) {
  const std::string call = page_call("p");
  for (const char* s : {"a", "b(", "c", call.c_str()}) push(s);
  start();
  EvalRequest combined = engine.next();
  ASSERT_EQ(scripts_of(combined), (Scripts{"a", "b(", "c"}));
  push("d");  // starts the waiting page call as a second evaluation; "d" waits
  EvalRequest calls = engine.next();
  ASSERT_TRUE(calls.calls);

  engine.finish(combined, unparsable("SyntaxError: Unexpected end of script"));
  EvalRequest a = engine.next();
  EXPECT_EQ(scripts_of(a), (Scripts{"a"}));
  engine.finish(a);
  EvalRequest b = engine.next();
  EXPECT_EQ(scripts_of(b), (Scripts{"b("}));
  engine.finish(b, unparsable("SyntaxError: Unexpected end of script"));
  EvalRequest c = engine.next();
  EXPECT_EQ(scripts_of(c), (Scripts{"c"}));
  engine.finish(c);
  EXPECT_EQ(scripts_of(engine.next()), (Scripts{"d"})) << "alone, and after the companions";
  engine.finish(calls);
  gui.settle();

  const auto failed = failures.take();
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].script, "b(");
  EXPECT_EQ(failed[0].message, "SyntaxError: Unexpected end of script");
  EXPECT_EQ(failed[0].thread, gui.id());
}

TEST_F(EvalQueueTest, FailuresReachTheirOwnCallers) {
  start();
  struct Case {
    const char* name;
    Scripts scripts;
    EvalOutcome outcome;
    std::vector<std::pair<std::string, std::string>> failed;  // script, message
  } cases[] = {
      {"the second of three threw",
       {"x1", "x2", "x3"},
       answered(R"([1,"ReferenceError: Can't find variable: q"])"),
       {{"x2", "ReferenceError: Can't find variable: q"}}},
      {"two threw", {"y1", "y2"}, answered(R"([0,"e0",1,"e1"])"), {{"y1", "e0"}, {"y2", "e1"}}},
      {"an answer that is not JSON",
       {"z1", "z2"},
       answered(R"([7,"out of range",0,5,"x",[0],{"a":1}] trailing)"),
       {}},
      {"an answer of entries past the batch and of wrong types",
       {"w1"},
       answered(R"([7,"out of range",0,5,"0","x"])"),
       {}},
      {"an unparsable script alone fails",
       {"v1"},
       unparsable("SyntaxError: the page is gone"),
       {{"v1", "SyntaxError: the page is gone"}}},
      {"the page went away",
       {"u1", "u2"},
       failed("no page"),
       {{"u1", "no page"}, {"u2", "no page"}}},
      {"page calls refused by a page of another origin",
       {page_call("r1"), page_call("r2")},
       refused("https://elsewhere.example"),
       {{page_call("r1"),
         "refused: the page's origin https://elsewhere.example is not the app "
         "origin"},
        {page_call("r2"),
         "refused: the page's origin https://elsewhere.example is not the app "
         "origin"}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    gui.call([&] {  // queued together: one evaluation
      for (const auto& s : c.scripts) push(s);
    });
    EvalRequest request = engine.next();
    ASSERT_EQ(scripts_of(request), c.scripts);
    engine.finish(request, c.outcome);
    gui.settle();
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& f : failures.take()) got.emplace_back(f.script, f.message);
    EXPECT_EQ(got, c.failed);
  }
}

TEST_F(EvalQueueTest, BytesThatAreNotUtf8AreRepairedFirst) {
  push("s='\xff'");
  start();
  EXPECT_EQ(scripts_of(engine.next()), (Scripts{"s='\xef\xbf\xbd'"}));
}

TEST_F(EvalQueueTest, ClosingFailsWhatWaitsAndEveryLaterScript) {
  start();
  push("running");
  EvalRequest running = engine.next();
  gui.call([&] {  // together: the second evaluation
    push("queued1");
    push("queued2");
  });
  EvalRequest second = engine.next();
  push("waiting");  // two evaluations are under way: these wait
  push(std::string(window::EVAL_QUEUE_MAX_BYTES - 7, 'f'));
  Producer blocked;
  produce(blocked, "blocked");
  ASSERT_FALSE(returned_without_waiting(blocked));

  gui.call([&] { queue.close(); });
  blocked.thread.join();
  push("after");
  // An unparsable combination that ends after the close is not queued again.
  engine.finish(second, unparsable("SyntaxError: x"));
  engine.finish(running);
  gui.settle();
  EXPECT_EQ(engine.untaken(), 0u);

  // The callers of the queued scripts learn it on the GUI thread, the others on their own.
  std::vector<std::pair<std::string, bool>> got;  // script, on the GUI thread
  for (const auto& f : failures.take()) {
    if (f.script.size() < 100) {
      EXPECT_EQ(f.message,
                f.script.starts_with("queued") ? "SyntaxError: x" : "the window is closed")
          << f.script;
    }
    got.emplace_back(f.script.size() < 100 ? f.script : "big", f.thread == gui.id());
  }
  std::sort(got.begin(), got.end());
  const std::vector<std::pair<std::string, bool>> expected = {
      {"after", false},  {"big", true},     {"blocked", false},
      {"queued1", true}, {"queued2", true}, {"waiting", true}};
  EXPECT_EQ(got, expected);
}

TEST_F(EvalQueueTest, ManyProducersKeepTheirOwnOrder) {
  constexpr int producers = 8;
  constexpr int each = 400;
  start();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([this, p] {
      for (int n = 0; n < each; ++n) {
        // Sizes up to a sixteenth of the bound, so that producers wait for room now and then;
        // every third one a page call.
        const std::string tag = std::to_string(p) + ":" + std::to_string(n) + ";";
        const std::string text =
            tag + std::string((n * 97) % (window::EVAL_QUEUE_MAX_BYTES / 16), 'x');
        push(n % 3 == 0 ? page_call(text) : text);
      }
    });
  }
  std::vector<int> next(producers, 0);
  int total = 0;
  while (total < producers * each) {
    EvalRequest request = engine.next();
    for (const std::string& script : scripts_of(request)) {
      std::string text = script;
      if (request.calls) {
        const auto call = window::as_page_call(script);
        text = *kelvaro::json_text::parse(call->literal)->if_string();
      }
      const int p = std::stoi(text);
      const int n = std::stoi(text.substr(text.find(':') + 1));
      EXPECT_EQ(n, next[p]) << "producer " << p;
      next[p] = n + 1;
      ++total;
    }
    engine.finish(request);
  }
  for (auto& t : threads) t.join();
  gui.settle();
  EXPECT_EQ(engine.untaken(), 0u);
  EXPECT_TRUE(failures.take().empty());
}

}  // namespace

namespace {

TEST_F(EvalQueueTest, AnEvaluationTheEngineNeverFinishesFreesItsSlotWhenItsTimeIsUp) {
  using std::chrono::milliseconds;
  const milliseconds bound = window::EVAL_TIMEOUT;
  start();
  push("stuck()");  // a page blocked in alert(): the engine never answers
  gui.settle();
  EvalRequest stuck = engine.next();
  EXPECT_EQ(engine.timer(), bound);
  advance(milliseconds(4000));
  push("second()");
  gui.settle();
  EvalRequest second = engine.next();
  // The first deadline comes first.
  EXPECT_EQ(engine.timer(), bound - milliseconds(4000));

  // Both slots are held: what comes next waits, until the first one's time is up.
  push("third()");
  gui.settle();
  EXPECT_EQ(engine.untaken(), 0u);
  advance(bound - milliseconds(4000));
  gui.call([&] { queue.expire(); });
  EXPECT_EQ(scripts_of(engine.next()), (Scripts{"third()"}));
  auto lost = failures.take();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].script, "stuck()");
  EXPECT_EQ(lost[0].thread, gui.id());
  EXPECT_EQ(lost[0].message, "the page did not finish the script within 10 s");
  EXPECT_EQ(engine.timer(), milliseconds(4000));  // second()'s

  // A late answer to the expired evaluation changes nothing; the others end as usual.
  engine.finish(stuck, failed("late"));
  engine.finish(second);
  gui.settle();
  EXPECT_TRUE(failures.take().empty());
  EXPECT_EQ(engine.untaken(), 0u);
}

TEST_F(EvalQueueTest, ALostPageFailsWhatItWasRunningAndAPausedQueueKeepsTheRest) {
  start();
  push("running()");
  gui.settle();
  engine.next();
  gui.call([&] { queue.pause(); });
  push("waits()");
  gui.settle();
  EXPECT_EQ(engine.untaken(), 0u);  // the one slot that is free is not used while paused

  gui.call([&] { queue.fail_in_flight("the page's process ended"); });
  auto lost = failures.take();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].script, "running()");
  EXPECT_EQ(lost[0].message, "the page's process ended");
  EXPECT_EQ(engine.timer(), std::nullopt);
  EXPECT_EQ(engine.untaken(), 0u);

  // The new page: what waited goes to it.
  start();
  EXPECT_EQ(scripts_of(engine.next()), (Scripts{"waits()"}));
}

TEST_F(EvalQueueTest, WhereTheKindsMayOvertakeOneKindWaitsForTheOther) {
  engine.overtake = true;
  start();
  push("s1");
  push(page_call("a"));
  push(page_call("b"));
  gui.settle();
  EvalRequest script = engine.next();
  EXPECT_EQ(scripts_of(script), (Scripts{"s1"}));
  gui.settle();
  EXPECT_EQ(engine.untaken(), 0u);  // a slot is free, but the calls wait for the script
  engine.finish(script);
  EvalRequest calls = engine.next();
  EXPECT_EQ(scripts_of(calls), (Scripts{page_call("a"), page_call("b")}));
  push("s2");
  gui.settle();
  EXPECT_EQ(engine.untaken(), 0u);  // and the next script for the calls
  engine.finish(calls);
  EXPECT_EQ(scripts_of(engine.next()), (Scripts{"s2"}));
}

}  // namespace
