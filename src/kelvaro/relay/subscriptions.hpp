// The book of the page's KIS real-time subscriptions: the subscribe requests that went out
// through the relay, so that they can be sent again on the connection that replaces a lost
// one. KIS forgets a connection's subscriptions with it, and the page cannot tell that its
// prices stopped.
//
// What counts: a text that is one JSON object with header.tr_type "1" (subscribe) or "2"
// (unsubscribe) and non-empty strings body.input.tr_id and body.input.tr_key, the pair that
// names a subscription. KIS writes tr_type as a string; the number 1 or 2 is read the same, so
// that a page's subscribe and its unsubscribe stay a pair whichever form it writes. Anything
// else (not JSON, a byte order mark, an array, a missing part, a tr_key that is no string)
// is no request: never remembered, never forgets anything.
//
// Rules:
// - A subscribe is remembered once it was sent (the send returned true). A page that was told
//   the send failed sends it again when it still wants it; remembering it anyway would have it
//   replayed later without a word to the page, which may have given it up.
// - An unsubscribe forgets its pair before it is sent, whether or not it can be: the page no
//   longer wants the pair, and a replay must not bring it back.
// - Subscribing a remembered pair again keeps its place and takes the new text: the newest
//   text carries what the page uses now (its approval key among them), and the order of the
//   replay stays the order in which the page first asked.
// - The text kept is exactly the text sent. Texts over MAX_STORED_BYTES are not read at all.
// - At most MAX_PAIRS pairs are kept; further subscribes are sent but not remembered, with one
//   warning until the book has room again.
// - forget_all() (the page disconnected) also ignores subscribes whose send was under way, so
//   a send that raced the disconnect cannot come back on the next connection.
// - Requests for one pair that overlap on two threads count in the order they began: a
//   subscribe whose send was under way when an unsubscribe of its pair began is not kept (its
//   send may end after the unsubscribe's), and a subscribe that ends after a later one was kept
//   does not replace the later one's text.
// A subscribe whose send succeeds on a connection that ends, and is replaced, before the book
// records it is not replayed on the replacement; the relay waits seconds before reopening, so
// this needs a request thread stalled for that long.
//
// Threading: every member may be called from any thread at once; sends and replays run with
// no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kelvaro/base/types.hpp"

namespace kelvaro::subscriptions {

// The service's limit of subscriptions on one connection.
inline constexpr std::size_t MAX_PAIRS = 41;
// A subscribe request is a few hundred bytes (an approval key of 36 characters, two short
// codes); a text beyond this is not one, and the book never holds more than MAX_PAIRS of these.
inline constexpr std::size_t MAX_STORED_BYTES = 4096;

enum class Kind { other, subscribe, unsubscribe };

struct Request {
  Kind kind = Kind::other;
  std::string tr_id;
  std::string tr_key;
};

// What `text` asks of KIS, by the rules above; Kind::other for anything else. Never throws for
// want of a well-formed text.
Request read_request(std::string_view text);

// `text` (a subscribe request read by read_request) with header.approval_key set to `key`; the
// text itself when it already carries that key or cannot be read.
std::string with_approval_key(const std::string& text, std::string_view key);

class Book {
 public:
  // Sends `text` through `send` and keeps the book in step; what `send` returned.
  bool send(const std::string& text, const SendFn& send);
  // Sends every remembered subscribe request through `send`, in the order the page first sent
  // them; how many `send` took.
  std::size_t replay(const SendFn& send) const;
  void forget_all();
  // The remembered texts, in replay order.
  std::vector<std::string> texts() const;

 private:
  struct Entry {
    std::string tr_id;
    std::string tr_key;
    std::string text;
  };
  // A subscribe whose send is under way: `order` is when it began, `dropped` says that a request
  // for its pair that began later has decided the pair meanwhile.
  struct Pending {
    std::uint64_t order;
    const Request* request;
    bool dropped = false;
  };
  void remember(const Pending& pending, const std::string& text);
  void forget(const Request& request);

  mutable std::mutex _mu;
  std::vector<Entry> _entries;    // a handful: a straight search beats any index here
  std::vector<Pending> _pending;  // one per request thread at most
  std::uint64_t _began = 0;       // counts the subscribes that began
  bool _warned_full = false;
};

}  // namespace kelvaro::subscriptions
