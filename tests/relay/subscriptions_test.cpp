// The subscription book: which texts count as KIS subscribe and unsubscribe requests, what the
// book keeps of them, and what it sends again.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kelvaro/relay/subscriptions.hpp"
#include "support/log_capture.hpp"

namespace {

namespace subs = kelvaro::subscriptions;
using kelvaro::testing::LogCapture;
using subs::Kind;

// A request as the page writes it; `tr_type` is JSON text (a string literal or a number).
std::string request(const std::string& tr_type, const std::string& tr_id, const std::string& tr_key,
                    const std::string& approval_key = "k-1") {
  return R"({"header":{"approval_key":")" + approval_key + R"(","custtype":"P","tr_type":)" +
         tr_type + R"(,"content-type":"utf-8"},"body":{"input":{"tr_id":")" + tr_id +
         R"(","tr_key":")" + tr_key + R"("}}})";
}
std::string sub(const std::string& key, const std::string& approval_key = "k-1") {
  return request(R"("1")", "H0STCNT0", key, approval_key);
}
std::string unsub(const std::string& key) { return request(R"("2")", "H0STCNT0", key); }

TEST(SubscriptionRequest, WhatCountsAsARequest) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string padded = sub("005930");
  padded.insert(1, std::string(subs::MAX_STORED_BYTES - padded.size(), ' '));
  struct Case {
    std::string name;
    std::string text;
    Kind kind;
  } cases[] = {
      {"subscribe", sub("005930"), Kind::subscribe},
      {"unsubscribe", unsub("005930"), Kind::unsubscribe},
      {"tr_type as the number 1", request("1", "H0STCNT0", "005930"), Kind::subscribe},
      {"tr_type as the number 2", request("2", "H0STCNT0", "005930"), Kind::unsubscribe},
      {"tr_type 3", request(R"("3")", "H0STCNT0", "005930"), Kind::other},
      {"tr_type 1.0", request("1.0", "H0STCNT0", "005930"), Kind::other},
      {"tr_type \" 1\"", request(R"(" 1")", "H0STCNT0", "005930"), Kind::other},
      {"tr_type true", request("true", "H0STCNT0", "005930"), Kind::other},
      {"tr_type huge", request("18446744073709551615", "H0STCNT0", "005930"), Kind::other},
      {"tr_type -1", request("-1", "H0STCNT0", "005930"), Kind::other},
      {"empty tr_key", sub(""), Kind::other},
      {"empty tr_id", request(R"("1")", "", "005930"), Kind::other},
      {"exactly the size limit", padded, Kind::subscribe},
      {"one byte over the size limit", " " + padded, Kind::other},
      {"tr_key a number",
       R"({"header":{"tr_type":"1"},"body":{"input":{"tr_id":"H0STCNT0","tr_key":5930}}})",
       Kind::other},
      {"tr_key null",
       R"({"header":{"tr_type":"1"},"body":{"input":{"tr_id":"H0STCNT0","tr_key":null}}})",
       Kind::other},
      {"no tr_key", R"({"header":{"tr_type":"1"},"body":{"input":{"tr_id":"H0STCNT0"}}})",
       Kind::other},
      {"no header", R"({"body":{"input":{"tr_id":"H0STCNT0","tr_key":"005930"}}})", Kind::other},
      {"header an array", R"({"header":["1"],"body":{"input":{"tr_id":"H","tr_key":"0"}}})",
       Kind::other},
      {"no body", R"({"header":{"tr_type":"1"}})", Kind::other},
      {"body a string", R"({"header":{"tr_type":"1"},"body":"x"})", Kind::other},
      {"input an array", R"({"header":{"tr_type":"1"},"body":{"input":[]}})", Kind::other},
      {"the request in an array", "[" + sub("005930") + "]", Kind::other},
      {"a heartbeat", R"({"header":{"tr_id":"PINGPONG","datetime":"20240101093015"}})",
       Kind::other},
      {"not JSON", "H0STCNT0|005930", Kind::other},
      {"cut off", sub("005930").substr(0, 60), Kind::other},
      {"empty", "", Kind::other},
      {"byte order mark", "\xEF\xBB\xBF" + sub("005930"), Kind::other},
      {"ill-formed UTF-8", request(R"("1")", "H0STCNT0", "\xC3("), Kind::other},
      {"nested past the reader's depth", deep, Kind::other},
  };
  for (const Case& c : cases) {
    subs::Request r;
    ASSERT_NO_THROW(r = subs::read_request(c.text)) << c.name;
    EXPECT_EQ(r.kind, c.kind) << c.name;
    if (c.kind != Kind::other) {
      EXPECT_EQ(r.tr_id, "H0STCNT0") << c.name;
      EXPECT_EQ(r.tr_key, "005930") << c.name;
    }
  }
}

// One step of a page's session: a text sent, and whether the send went out.
struct Step {
  std::string text;
  bool goes_out = true;
};

std::vector<std::string> book_after(const std::vector<Step>& steps) {
  subs::Book book;
  for (const Step& s : steps) {
    const bool result = book.send(s.text, [&](const std::string& t) {
      EXPECT_EQ(t, s.text) << "every text goes to KIS unchanged";
      return s.goes_out;
    });
    EXPECT_EQ(result, s.goes_out);
  }
  return book.texts();
}

TEST(SubscriptionRequest, AReplayTakesANewApprovalKeyAndKeepsTheRestOfItsText) {
  struct Case {
    std::string name, text, expected;
  } cases[] = {
      {"the page's text with the key changed", sub("005930", "old-1"), sub("005930", "new-2")},
      {"already the key", sub("005930", "new-2"), sub("005930", "new-2")},
      {"an escaped key, its plain form in the body",
       R"({"header":{"approval_key":"\u006Fld","tr_type":"1"},"body":{"input":{"tr_id":"old","tr_key":"1"}}})",
       R"({"header": {"approval_key": "new-2", "tr_type": "1"}, "body": {"input": {"tr_id": "old", "tr_key": "1"}}})"},
      {"no key yet",
       R"({"header":{"tr_type":"1"},"body":{"input":{"tr_id":"H0STCNT0","tr_key":"1"}}})",
       R"({"header": {"tr_type": "1", "approval_key": "new-2"}, "body": {"input": {"tr_id": "H0STCNT0", "tr_key": "1"}}})"},
      {"no header", R"({"body":{}})", R"({"body":{}})"},
      {"no JSON", "0|H0STCNT0", "0|H0STCNT0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subs::with_approval_key(c.text, "new-2"), c.expected) << c.name;
  }
}

TEST(SubscriptionBook, KeepsWhatThePageSubscribedInItsOrder) {
  const std::string odd_spacing =
      " { \"header\" : {\"tr_type\":\"1\", \"approval_key\":\"k\"} ,\n\"body\":{\"input\":"
      "{\"tr_key\":\"000660\",\"tr_id\":\"H0STCNT0\"}}, \"n\": 1.50e0 } ";
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> kept;
  } cases[] = {
      {"subscribes in order",
       {{sub("005930")}, {sub("000660")}, {sub("035720")}},
       {sub("005930"), sub("000660"), sub("035720")}},
      {"an unsubscribe forgets its pair",
       {{sub("005930")}, {sub("000660")}, {unsub("005930")}},
       {sub("000660")}},
      {"the number 2 unsubscribes a pair subscribed with \"1\"",
       {{sub("005930")}, {request("2", "H0STCNT0", "005930")}},
       {}},
      {"subscribing again keeps the place and takes the newest text",
       {{sub("005930", "old")}, {sub("000660")}, {sub("005930", "new")}},
       {sub("005930", "new"), sub("000660")}},
      {"subscribing after an unsubscribe goes to the end",
       {{sub("005930")}, {sub("000660")}, {unsub("005930")}, {sub("005930")}},
       {sub("000660"), sub("005930")}},
      {"a subscribe that did not go out is not kept",
       {{sub("005930"), false}, {sub("000660")}},
       {sub("000660")}},
      {"a failed re-subscribe leaves the text that went out",
       {{sub("005930", "old")}, {sub("005930", "new"), false}},
       {sub("005930", "old")}},
      {"an unsubscribe that did not go out forgets all the same",
       {{sub("005930")}, {unsub("005930"), false}},
       {}},
      {"an escaped key names the same pair", {{sub("00593\\u0030")}, {unsub("005930")}}, {}},
      {"an unsubscribe of an unknown pair changes nothing",
       {{sub("005930")}, {unsub("000660")}},
       {sub("005930")}},
      {"the pair is tr_id and tr_key together",
       {{request(R"("1")", "H0STCNT0", "005930")},
        {request(R"("1")", "H0STASP0", "005930")},
        {request(R"("2")", "H0STASP0", "005930")}},
       {request(R"("1")", "H0STCNT0", "005930")}},
      {"the text kept is the text sent, spacing and numbers as written",
       {{odd_spacing}},
       {odd_spacing}},
      {"other messages are never kept",
       {{R"({"header":{"tr_id":"PINGPONG"}})"}, {"plain text"}, {"[" + sub("005930") + "]"}},
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(book_after(c.steps), c.kept) << c.name;
}

TEST(SubscriptionBook, KeepsAtMostTheServiceLimitWithOneWarning) {
  LogCapture log;
  subs::Book book;
  std::size_t went = 0;
  const kelvaro::SendFn send = [&](const std::string&) {
    ++went;
    return true;
  };
  const auto key = [](std::size_t i) { return "K" + std::to_string(1000 + i); };
  for (std::size_t i = 0; i < subs::MAX_PAIRS + 5; ++i) EXPECT_TRUE(book.send(sub(key(i)), send));
  EXPECT_EQ(went, subs::MAX_PAIRS + 5) << "requests beyond the limit still go to KIS";
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < subs::MAX_PAIRS; ++i) expected.push_back(sub(key(i)));
  EXPECT_EQ(book.texts(), expected);
  const std::string warning = "[WARNING] kelvaro.subscriptions: ";
  EXPECT_EQ(log.count_starting(warning), 1u) << log.text();

  // A known pair is still taken while full, without a word.
  book.send(sub(key(3), "new"), send);
  expected[3] = sub(key(3), "new");
  EXPECT_EQ(book.texts(), expected);
  EXPECT_EQ(log.count_starting(warning), 1u);

  // Room again, then full again: one new warning for the new overflow.
  book.send(unsub(key(0)), send);
  book.send(sub(key(100)), send);
  book.send(sub(key(101)), send);
  book.send(sub(key(102)), send);
  EXPECT_EQ(book.texts().size(), subs::MAX_PAIRS);
  EXPECT_EQ(book.texts().back(), sub(key(100)));
  EXPECT_EQ(log.count_starting(warning), 2u) << log.text();
  EXPECT_EQ(log.text().find("k-1"), std::string::npos) << "no approval key in the log";
}

TEST(SubscriptionBook, ReplaysInOrderAndCountsWhatWent) {
  subs::Book book;
  const kelvaro::SendFn ok = [](const std::string&) { return true; };
  for (const char* key : {"005930", "000660", "035720"}) book.send(sub(key), ok);
  std::vector<std::string> replayed;
  EXPECT_EQ(book.replay([&](const std::string& t) {
    replayed.push_back(t);
    return true;
  }),
            3u);
  EXPECT_EQ(replayed, (std::vector<std::string>{sub("005930"), sub("000660"), sub("035720")}));
  EXPECT_EQ(book.replay([&](const std::string& t) { return t != sub("000660"); }), 2u);
  EXPECT_EQ(book.texts().size(), 3u) << "a replay keeps the book as it was";
  book.forget_all();
  EXPECT_EQ(book.replay(ok), 0u);
}

TEST(SubscriptionBook, ASubscribeRacingADisconnectIsNotKept) {
  subs::Book book;
  // The page disconnects while its subscribe is on its way out.
  EXPECT_TRUE(book.send(sub("005930"), [&](const std::string&) {
    book.forget_all();
    return true;
  }));
  EXPECT_TRUE(book.texts().empty());
  book.send(sub("000660"), [](const std::string&) { return true; });
  EXPECT_EQ(book.texts(), std::vector<std::string>{sub("000660")});
}

// Two requests for one pair on two request threads, the first one's send held until the second
// has finished: what the book keeps is the page's latest word on the pair.
TEST(SubscriptionBook, OverlappingRequestsOfAPairCountInTheOrderTheyBegan) {
  const auto ok = [](const std::string&) { return true; };
  const auto fails = [](const std::string&) { return false; };
  struct Case {
    std::string name;
    std::string first, second;  // `second` is sent while `first`'s send is under way
    bool second_goes_out;
    std::vector<std::string> kept;
  } cases[] = {
      {"a subscribe whose send ends after an unsubscribe of its pair",
       sub("005930"),
       unsub("005930"),
       true,
       {}},
      {"an unsubscribe that a failed one follows", sub("005930"), unsub("005930"), false, {}},
      {"an older subscribe that ends after a newer one",
       sub("005930", "old"),
       sub("005930", "new"),
       true,
       {sub("005930", "new")}},
      {"an older subscribe whose newer one failed",
       sub("005930", "old"),
       sub("005930", "new"),
       false,
       {sub("005930", "old")}},
      {"a subscribe of another pair", sub("005930"), unsub("000660"), true, {sub("005930")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    subs::Book book;
    const std::function<bool(const std::string&)> second =
        c.second_goes_out ? std::function<bool(const std::string&)>(ok) : fails;
    book.send(c.first, [&](const std::string&) {
      book.send(c.second, second);
      return true;
    });
    EXPECT_EQ(book.texts(), c.kept);
  }
  // The book still takes the pair when the page asks for it afterwards.
  subs::Book book;
  book.send(sub("005930"), [&](const std::string&) { return book.send(unsub("005930"), ok); });
  book.send(sub("005930"), ok);
  EXPECT_EQ(book.texts(), std::vector<std::string>{sub("005930")});
}

}  // namespace
