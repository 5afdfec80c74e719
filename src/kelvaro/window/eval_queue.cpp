#include "kelvaro/window/eval_queue.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

#include <boost/json/array.hpp>

#include "kelvaro/base/json_text.hpp"

namespace kelvaro::window {
namespace json = boost::json;

EvalQueue::EvalQueue(EvalEngine& engine, std::thread::id gui_thread,
                     std::function<Clock::time_point()> now)
    : _engine(engine), _gui_thread(gui_thread), _now(std::move(now)) {}

bool EvalQueue::has_room(std::size_t size) const {
  return _closed || _queue.empty() || _queued_bytes + size <= EVAL_QUEUE_MAX_BYTES;
}

void EvalQueue::push(std::string script, ScriptFailed on_failed, std::uint64_t fence) {
  // The engine takes UTF-8; bytes that are not would spoil every script evaluated with them.
  if (!json_text::is_valid_utf8(script)) script = json_text::repair_utf8(script);
  const std::optional<PageCallSpan> call = find_page_call(script);
  const std::size_t size = script.size();
  bool schedule = false;
  {
    std::unique_lock lock(_mutex);
    // The GUI thread never waits: it is the one that empties the queue.
    if (std::this_thread::get_id() != _gui_thread && !has_room(size)) {
      ++_waiting;
      _room.wait(lock, [&] { return has_room(size); });
      --_waiting;
    }
    if (!_closed) {
      _queue.push_back(Pending{std::move(script), std::move(on_failed), call, false, fence});
      _queued_bytes += size;
      if (!_drain_scheduled && _evaluating < EVAL_MAX_IN_FLIGHT && _ready) {
        _drain_scheduled = true;
        schedule = true;
      }
      on_failed = nullptr;
    }
  }
  if (on_failed) {
    on_failed(std::make_exception_ptr(ScriptError("the window is closed")));
    return;
  }
  if (schedule) _engine.schedule_drain();
}

bool EvalQueue::idle() const {
  std::lock_guard lock(_mutex);
  return _queue.empty() && _evaluating == 0;
}

void EvalQueue::start() {
  bool schedule = false;
  {
    std::lock_guard lock(_mutex);
    _ready = true;
    if (!_queue.empty() && !_drain_scheduled) {
      _drain_scheduled = true;
      schedule = true;
    }
  }
  if (schedule) _engine.schedule_drain();
}

void EvalQueue::pause() {
  std::lock_guard lock(_mutex);
  _ready = false;
}

void EvalQueue::drain() {
  InFlight batch;
  std::uint64_t id = 0;
  {
    std::lock_guard lock(_mutex);
    _drain_scheduled = false;
    if (!_ready || _closed || _evaluating >= EVAL_MAX_IN_FLIGHT || _queue.empty()) return;
    const auto held = [this](const Pending& p) {
      return p.fence != 0 && !_engine.fence_passed(p.fence);
    };
    if (held(_queue.front())) return;  // the engine drains again once it has passed
    if (_engine.kinds_may_overtake() && !_in_flight.empty() &&
        _in_flight.begin()->second.calls != _queue.front().call.has_value()) {
      return;  // the other kind first: its end drains again
    }
    std::size_t taken = 0;
    auto take = [&] {
      taken += _queue.front().script.size();
      batch.items.push_back(std::move(_queue.front()));
      _queue.pop_front();
    };
    if (_queue.front().alone) {
      take();
    } else {
      // A run of page calls, or a run of other scripts: what waits at the front. Counted first,
      // so that the batch is allocated once rather than grown (and moved) step by step.
      batch.calls = _queue.front().call.has_value();
      std::size_t run = 0;
      for (const Pending& p : _queue) {
        if (p.alone || p.call.has_value() != batch.calls || held(p)) break;
        ++run;
      }
      batch.items.reserve(run);
      while (run-- > 0) take();
    }
    _queued_bytes -= taken;
    ++_evaluating;
    id = _next_id++;
  }
  _room.notify_all();
  EvalRequest request = prepare(batch);
  request.id = id;
  batch.deadline = _now() + EVAL_TIMEOUT;
  _in_flight.emplace(id, std::move(batch));
  _engine.evaluate(std::move(request));
  rearm();
}

EvalRequest EvalQueue::prepare(const InFlight& batch) {
  EvalRequest request;
  request.calls = batch.calls;
  if (batch.calls) {
    // The texts travel as arguments of one function that never changes, so the engine compiles
    // nothing per message: the function and their names are all it sees.
    std::vector<PageCallParts> calls;
    calls.reserve(batch.items.size());
    for (const auto& item : batch.items) {
      calls.emplace_back(item.call->function(item.script), item.call->literal(item.script));
    }
    request.page_calls = page_call_batch(calls);
    return request;
  }
  // Each script in a block of its own, as one case of a switch: one that throws is reported
  // to its own caller, and the loop resumes at the next. One catch clause for the whole
  // evaluation: the engine spends several µs compiling each catch clause with a binding, which
  // one per script would make the dearest part of a small script. A block at the top level
  // rather than a function, so that the scripts' own var declarations still go to the page.
  std::size_t size = 256;
  for (const auto& item : batch.items) size += item.script.size() + 40;
  std::string& source = request.source;
  source.reserve(size);
  source += "{let __kelvaroAt=0,__kelvaroFailed=[];for(;;){try{switch(__kelvaroAt){\n";
  for (std::size_t i = 0; i < batch.items.size(); ++i) {
    source += "case ";
    source += std::to_string(i);
    source += ":{";
    source += batch.items[i].script;
    source += "\n}__kelvaroAt=";
    source += std::to_string(i + 1);
    source += ";\n";
  }
  source +=
      "}break;}catch(e){let m;try{m=String(e);}catch{m='uncaught exception';}"
      "__kelvaroFailed.push(__kelvaroAt++,m);}}"
      "__kelvaroFailed.length?JSON.stringify(__kelvaroFailed):0}";
  return request;
}

void EvalQueue::finish(std::uint64_t id, EvalOutcome outcome) {
  const auto found = _in_flight.find(id);
  if (found == _in_flight.end()) return;
  InFlight batch = std::move(found->second);
  _in_flight.erase(found);

  if (outcome.error) {
    // A script that cannot be parsed stops the whole combined evaluation before anything in it
    // ran: evaluate each of them alone, in the same order, ahead of everything queued since.
    std::unique_lock lock(_mutex);
    if (!_closed && !batch.calls && batch.items.size() > 1 && outcome.unparsable) {
      for (auto it = batch.items.rbegin(); it != batch.items.rend(); ++it) {
        it->alone = true;
        _queued_bytes += it->script.size();
        _queue.push_front(std::move(*it));
      }
      batch.items.clear();
    } else {
      lock.unlock();
      fail_all(batch.items, *outcome.error);
    }
  } else if (batch.calls && outcome.refused_by) {
    // The calls catch everything themselves; only a page that went away fails them, and a page
    // of another origin refuses them, answering its origin.
    const std::string why = "the page's origin " + *outcome.refused_by + " is not the app origin";
    for (auto& item : batch.items) {
      if (item.on_failed) item.on_failed(std::make_exception_ptr(ScriptRefused(why)));
    }
  } else if (!batch.calls && outcome.answer) {
    report_failures(batch.items, *outcome.answer);
  }

  ended(1);
}

void EvalQueue::ended(int count) {
  bool again = false;
  {
    std::lock_guard lock(_mutex);
    _evaluating -= count;
    again = !_queue.empty() && !_closed;
  }
  if (again) drain();
  rearm();
}

void EvalQueue::expire() {
  const Clock::time_point now = _now();
  std::vector<InFlight> late;
  for (auto it = _in_flight.begin(); it != _in_flight.end();) {
    if (it->second.deadline <= now) {
      late.push_back(std::move(it->second));
      it = _in_flight.erase(it);
    } else {
      ++it;
    }
  }
  const std::string why =
      "the page did not finish the script within " + std::to_string(EVAL_TIMEOUT.count()) + " s";
  for (auto& batch : late) fail_all(batch.items, why);
  ended(static_cast<int>(late.size()));
}

void EvalQueue::fail_in_flight(const std::string& why) {
  auto lost = std::move(_in_flight);
  _in_flight.clear();
  for (auto& [id, batch] : lost) fail_all(batch.items, why);
  ended(static_cast<int>(lost.size()));
}

void EvalQueue::rearm() {
  std::optional<std::chrono::milliseconds> delay;
  if (!_in_flight.empty()) {
    Clock::time_point first = Clock::time_point::max();
    for (const auto& [id, batch] : _in_flight) first = std::min(first, batch.deadline);
    delay = std::max(std::chrono::ceil<std::chrono::milliseconds>(first - _now()),
                     std::chrono::milliseconds(1));
  }
  _engine.set_expiry_timer(delay);
}

// `answer`: [index, message, index, message, ...] of the scripts that threw.
void EvalQueue::report_failures(std::vector<Pending>& items, const std::string& answer) {
  std::optional<json::value> failures;
  try {
    failures = json_text::parse(answer);
  } catch (const json_text::JsonLimitExceeded&) {
    return;  // past the reader's limits: no list this combined script writes
  }
  if (!failures || !failures->is_array()) return;
  const json::array& list = failures->get_array();
  for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
    if (!list[i].is_int64() || !list[i + 1].is_string()) continue;
    const auto index = static_cast<std::size_t>(list[i].get_int64());
    if (index < items.size() && items[index].on_failed) {
      items[index].on_failed(
          std::make_exception_ptr(ScriptError(std::string(list[i + 1].get_string()))));
    }
  }
}

void EvalQueue::close() {
  std::vector<Pending> dropped;
  {
    std::lock_guard lock(_mutex);
    _closed = true;
    dropped.assign(std::make_move_iterator(_queue.begin()), std::make_move_iterator(_queue.end()));
    _queue.clear();
    _queued_bytes = 0;
  }
  _room.notify_all();
  fail_all(dropped, "the window is closed");
}

void EvalQueue::fail_all(std::vector<Pending>& items, const std::string& why) {
  for (auto& item : items) {
    if (item.on_failed) item.on_failed(std::make_exception_ptr(ScriptError(why)));
  }
  items.clear();
}

std::size_t EvalQueue::waiting() const {
  std::lock_guard lock(_mutex);
  return _waiting;
}

}  // namespace kelvaro::window
