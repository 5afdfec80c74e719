// Feeds the subscription book a page's messages, one per line, and checks it against a model of
// its rules: at most MAX_PAIRS pairs, kept in the order first asked, each with the newest text
// sent for it; an unsubscribe forgets its pair before its send; a replay sends exactly the kept
// texts in that order and counts what went; forget_all() empties the book; one warning each time
// a subscribe finds it full, on one line.
//
// The first byte of a line says what happens: '+' the rest is sent and the send succeeds, '-'
// the rest is sent and the send fails, '~' the rest is sent and succeeds but the page
// disconnects while it is under way, '!' the page disconnects (forget_all), '*' the page
// subscribes MAX_PAIRS + 1 pairs whose keys start with the rest (the first such line of an
// input only: a full book shows nothing a second time that it did not the first, and each fill
// costs as much as forty other lines). Any other line is sent whole
// and succeeds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"
#include "kelvaro/relay/subscriptions.hpp"

namespace subs = kelvaro::subscriptions;

namespace {

constexpr int MAX_FILLS = 1;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Counts the warnings logged; each must be one line.
class WarningCount final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  std::size_t warnings = 0;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level != spdlog::level::warn) return;
    ++warnings;
    const std::string_view text(msg.payload.data(), msg.payload.size());
    check(text.find_first_of("\r\n") == std::string_view::npos);
  }
  void flush_() override {}
};

WarningCount& warning_count() {
  static const auto sink = [] {
    auto s = std::make_shared<WarningCount>();
    kelvaro::log::set_sink_for_testing(s);
    return s;
  }();
  return *sink;
}

// What the book should hold, by its rules.
class Model {
 public:
  // Before the send: an unsubscribe forgets its pair whatever becomes of the send.
  void before_send(const subs::Request& r) {
    if (r.kind != subs::Kind::unsubscribe) return;
    std::erase_if(_entries, [&](const Entry& e) { return e.id == r.tr_id && e.key == r.tr_key; });
    if (_entries.size() < subs::MAX_PAIRS) _full_warned = false;
  }
  void after_send(const subs::Request& r, const std::string& text, bool sent) {
    if (!sent || r.kind != subs::Kind::subscribe) return;
    for (Entry& e : _entries) {
      if (e.id == r.tr_id && e.key == r.tr_key) {
        e.text = text;
        return;
      }
    }
    if (_entries.size() < subs::MAX_PAIRS) {
      _entries.push_back({r.tr_id, r.tr_key, text});
    } else if (!_full_warned) {
      _full_warned = true;
      ++warnings;
    }
  }
  void forget_all() {
    _entries.clear();
    _full_warned = false;
  }
  bool holds(const std::vector<std::string>& texts) const {
    if (texts.size() != _entries.size()) return false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (texts[i] != _entries[i].text) return false;
    }
    return true;
  }

  std::size_t warnings = 0;

 private:
  struct Entry {
    std::string id, key, text;
  };
  std::vector<Entry> _entries;
  bool _full_warned = false;
};

// What the book's reader says of a text holds together: a request names a pair and is short
// enough to be kept.
void check_request(const subs::Request& r, const std::string& text) {
  if (r.kind == subs::Kind::other) {
    check(r.tr_id.empty() && r.tr_key.empty());
  } else {
    check(!r.tr_id.empty() && !r.tr_key.empty() && text.size() <= subs::MAX_STORED_BYTES);
  }
}

// A replay sends what the book holds, in order, and counts the sends that went (every other
// one fails here).
void check_replay(const subs::Book& book, const Model& model) {
  std::vector<std::string> sent;
  const std::size_t went = book.replay([&](const std::string& text) {
    sent.push_back(text);
    return sent.size() % 2 == 1;
  });
  check(model.holds(sent) && went == (sent.size() + 1) / 2);
}

enum class Send { succeeds, fails, succeeds_as_the_page_disconnects };

// Sends `text` through the book and the model; whether it was a request. A text that is no
// request leaves the book as it was; the end of the input shows that.
bool send(subs::Book& book, Model& model, const std::string& text, Send how) {
  const subs::Request request = subs::read_request(text);
  check_request(request, text);
  model.before_send(request);
  std::size_t sends = 0;
  const bool sent = book.send(text, [&](const std::string& out) {
    ++sends;
    check(out == text);
    if (how == Send::succeeds_as_the_page_disconnects) {
      book.forget_all();
      model.forget_all();
    }
    // With no lock held, and the pair of an unsubscribe already forgotten.
    if (request.kind == subs::Kind::unsubscribe) check(model.holds(book.texts()));
    return how != Send::fails;
  });
  check(sends == 1 && sent == (how != Send::fails));
  if (how != Send::succeeds_as_the_page_disconnects) model.after_send(request, text, sent);
  return request.kind != subs::Kind::other;
}

// Subscribes one pair more than the book can hold: ("F", `prefix` + 0) and on.
void fill(subs::Book& book, Model& model, std::string_view prefix) {
  for (std::size_t i = 0; i <= subs::MAX_PAIRS; ++i) {
    std::string key(prefix);
    key += std::to_string(i);
    const std::string text = R"({"header":{"tr_type":"1"},"body":{"input":{"tr_id":"F","tr_key":)" +
                             kelvaro::json_text::quote(key) + "}}}";
    send(book, model, text, Send::succeeds);
  }
  check(model.holds(book.texts()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  WarningCount& log = warning_count();
  const std::size_t warnings_before = log.warnings;
  subs::Book book;
  Model model;
  int fills = 0;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    bool request = false;
    switch (line.empty() ? '\0' : line[0]) {
      case '!':
        book.forget_all();
        model.forget_all();
        check(book.texts().empty());
        break;
      case '*':
        if (fills++ < MAX_FILLS) fill(book, model, line.substr(1));
        break;
      case '+':
        request = send(book, model, std::string(line.substr(1)), Send::succeeds);
        break;
      case '-':
        request = send(book, model, std::string(line.substr(1)), Send::fails);
        break;
      case '~':
        request =
            send(book, model, std::string(line.substr(1)), Send::succeeds_as_the_page_disconnects);
        break;
      default:
        request = send(book, model, std::string(line), Send::succeeds);
    }
    if (request) check(model.holds(book.texts()));
  }
  check(model.holds(book.texts()));
  check_replay(book, model);
  check(log.warnings - warnings_before == model.warnings);
  return 0;
}
