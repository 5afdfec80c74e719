#include "kelvaro/relay/subscriptions.hpp"

#include <algorithm>
#include <optional>

#include <boost/json/value.hpp>

#include "kelvaro/base/json_text.hpp"
#include "kelvaro/base/log.hpp"

namespace kelvaro::subscriptions {
namespace json = boost::json;

namespace {

spdlog::logger& logger() {
  static const auto l = log::get("kelvaro.subscriptions");
  return *l;
}

const json::object* object_member(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  return v != nullptr ? v->if_object() : nullptr;
}

// A non-empty string member, or nothing.
std::optional<std::string> text_member(const json::object& o, std::string_view name) {
  const json::value* v = o.if_contains(name);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

Kind kind_of(const json::value* tr_type) {
  if (tr_type == nullptr) return Kind::other;
  std::int64_t n = 0;
  if (const json::string* s = tr_type->if_string()) {
    if (*s == "1") return Kind::subscribe;
    if (*s == "2") return Kind::unsubscribe;
    return Kind::other;
  }
  if (const std::int64_t* i = tr_type->if_int64()) {
    n = *i;
  } else if (const std::uint64_t* u = tr_type->if_uint64()) {
    n = *u > 2 ? 0 : static_cast<std::int64_t>(*u);
  }
  return n == 1 ? Kind::subscribe : n == 2 ? Kind::unsubscribe : Kind::other;
}

}  // namespace

Request read_request(std::string_view text) {
  if (text.size() > MAX_STORED_BYTES) return {};
  std::optional<json::value> doc;
  try {
    doc = json_text::parse(text);
  } catch (const json_text::JsonLimitExceeded&) {
    return {};
  }
  if (!doc || !doc->is_object()) return {};
  const json::object* header = object_member(doc->get_object(), "header");
  const json::object* body = object_member(doc->get_object(), "body");
  const json::object* input = body != nullptr ? object_member(*body, "input") : nullptr;
  if (header == nullptr || input == nullptr) return {};
  const Kind kind = kind_of(header->if_contains("tr_type"));
  std::optional<std::string> tr_id = text_member(*input, "tr_id");
  std::optional<std::string> tr_key = text_member(*input, "tr_key");
  if (kind == Kind::other || !tr_id || !tr_key) return {};
  return Request{kind, std::move(*tr_id), std::move(*tr_key)};
}

std::string with_approval_key(const std::string& text, std::string_view key) {
  try {
    auto doc = json_text::parse(text);
    json::object* root = doc ? doc->if_object() : nullptr;
    json::value* header = root ? root->if_contains("header") : nullptr;
    json::object* h = header ? header->if_object() : nullptr;
    if (h == nullptr) return text;
    const json::value* old = h->if_contains("approval_key");
    if (old != nullptr && old->is_string()) {
      if (old->get_string() == key) return text;
      // The page's own text with only the key's characters changed, where the old key stands
      // in it once, as it reads: KIS gets what the page wrote.
      const std::string quoted = json_text::quote(old->get_string());
      const std::size_t at = text.find(quoted);
      if (quoted.size() > 2 && at != std::string::npos &&
          text.find(quoted, at + 1) == std::string::npos) {
        std::string changed =
            text.substr(0, at) + json_text::quote(key) + text.substr(at + quoted.size());
        // The old key may have stood there escaped, and its plain form elsewhere.
        const auto check = json_text::parse(changed);
        const json::object* r = check ? check->if_object() : nullptr;
        const json::value* ch = r ? r->if_contains("header") : nullptr;
        const json::value* k =
            ch && ch->is_object() ? ch->get_object().if_contains("approval_key") : nullptr;
        if (k != nullptr && k->is_string() && k->get_string() == key) return changed;
      }
    }
    (*h)["approval_key"] = key;
    return json_text::write(*doc);
  } catch (const std::exception&) {
    return text;
  }
}

bool Book::send(const std::string& text, const SendFn& send) {
  const Request request = read_request(text);
  if (request.kind == Kind::other) return send(text);
  if (request.kind == Kind::unsubscribe) {
    forget(request);
    return send(text);
  }
  std::uint64_t order = 0;
  {
    std::lock_guard lock(_mu);
    order = ++_began;
    _pending.push_back({order, &request});
  }
  bool sent = false;
  try {
    sent = send(text);
  } catch (...) {
    std::lock_guard lock(_mu);
    std::erase_if(_pending, [&](const Pending& p) { return p.order == order; });
    throw;
  }
  Pending done{order, &request};
  {
    std::lock_guard lock(_mu);
    const auto it = std::find_if(_pending.begin(), _pending.end(),
                                 [&](const Pending& p) { return p.order == order; });
    done = *it;
    _pending.erase(it);
  }
  if (sent) remember(done, text);
  return sent;
}

namespace {

bool same_pair(const Request& a, const Request& b) {
  return a.tr_id == b.tr_id && a.tr_key == b.tr_key;
}

}  // namespace

void Book::remember(const Pending& pending, const std::string& text) {
  const Request& request = *pending.request;
  {
    std::lock_guard lock(_mu);
    // Dropped by an unsubscribe of the pair, or by a later subscribe's text, or by forget_all().
    if (pending.dropped) return;
    // Subscribes of this pair that began earlier and are still under way carry older texts.
    for (Pending& p : _pending) {
      if (p.order < pending.order && same_pair(*p.request, request)) p.dropped = true;
    }
    for (Entry& e : _entries) {
      if (e.tr_id == request.tr_id && e.tr_key == request.tr_key) {
        e.text = text;
        return;
      }
    }
    if (_entries.size() < MAX_PAIRS) {
      _entries.push_back({request.tr_id, request.tr_key, text});
      return;
    }
    if (_warned_full) return;
    _warned_full = true;
  }
  // Written with the book unlocked: the log's file is I/O that other senders need not wait on.
  logger().warn(
      "KIS 구독이 {}개를 넘었습니다: 넘는 구독({} {} 등)은 재연결 뒤 다시 요청하지 않습니다",
      MAX_PAIRS, log::printable(request.tr_id), log::printable(request.tr_key));
}

void Book::forget(const Request& request) {
  std::lock_guard lock(_mu);
  // A subscribe of the pair still on its way out may arrive at KIS after this unsubscribe; the
  // page's latest word on the pair is this one, so the subscribe is not kept.
  for (Pending& p : _pending) {
    if (same_pair(*p.request, request)) p.dropped = true;
  }
  const auto gone = std::remove_if(_entries.begin(), _entries.end(), [&](const Entry& e) {
    return e.tr_id == request.tr_id && e.tr_key == request.tr_key;
  });
  if (gone == _entries.end()) return;
  _entries.erase(gone, _entries.end());
  _warned_full = false;
}

void Book::forget_all() {
  std::lock_guard lock(_mu);
  _entries.clear();
  for (Pending& p : _pending) p.dropped = true;
  _warned_full = false;
}

std::vector<std::string> Book::texts() const {
  std::lock_guard lock(_mu);
  std::vector<std::string> out;
  out.reserve(_entries.size());
  for (const Entry& e : _entries) out.push_back(e.text);
  return out;
}

std::size_t Book::replay(const SendFn& send) const {
  std::size_t sent = 0;
  for (const std::string& text : texts()) {
    if (send(text)) ++sent;
  }
  return sent;
}

}  // namespace kelvaro::subscriptions
