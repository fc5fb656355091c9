// The subscriptions a session holds are re-sent by the library after every
// successful login, over the socket, with the real login answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/thread/lock_guard.hpp>
#include <cstring>
#include <random>

#include "qvsim/LoginService.h"
#include "qvsim/QuoteService.h"
#include "requests/Requests.h"
#include "streams/StreamSubscriptions.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

using qvsim::WireSymbol;
using qvtest::Recorder;
using namespace std::chrono_literals;

const QVWCHAR* Q(const char16_t* text) { return reinterpret_cast<const QVWCHAR*>(text); }

_QVSYMBOL Stock(const char* text) { return qvtest::Sym(text); }

WireSymbol Wire(const char* text) {
  Sorvanta::LONG_SYMBOL l{};
  Helpers::ConvertSymbol(Stock(text), l);
  WireSymbol w;
  std::memcpy(w.data(), &l, sizeof l);
  return w;
}

class LoginResubscribeTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    login_.SetPassword(u"pw");
    session_ = MakeSession();
    ASSERT_TRUE(Start(session_, server_.Port()));
    ASSERT_TRUE(Recorder::Get().WaitForStatusCount(session_, 1));
  }
  void LogIn(uint8_t result, size_t loginsBefore) {
    qvsim::LoginAnswer answer;
    answer.result = result;
    login_.SetAnswer(answer);
    const uint64_t id = QVCreateLoginRequest(session_, Q(u"u"), Q(u"pw"), nullptr);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
    ASSERT_TRUE(login_.WaitForRequests(loginsBefore + 1, 5s));
  }

  qvsim::Server server_;
  qvsim::LoginService login_{server_};
  qvsim::QuoteService quotes_{server_};
  uint64_t session_ = 0;
};

TEST_F(LoginResubscribeTest, EverySuccessfulLoginResendsTheSubscriptions) {
  LogIn(1, 0);
  _QVSYMBOL symbols[3] = {Stock("MSFT"), Stock("AAPL"), Stock("MSFT")};
  const uint64_t sub =
      QVCreateQuoteStreamRequest(session_, symbols, 3, QVStreamRequestSubscribe, nullptr);
  ASSERT_TRUE(QVSendRequest(session_, sub, 30000, nullptr));
  ASSERT_TRUE(quotes_.WaitForRequests(1, 5s));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return SessionOf(session_)->GetRequests()->Size() == 0; }));

  // A failed login re-sends nothing.
  LogIn(3, 1);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(quotes_.Requests().size(), 1u);

  // The connection is lost; after the reconnect the application logs in
  // again and the library re-sends what it holds, under a fresh id.
  server_.Close(qvtest::Connection(server_));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(session_, 3));
  LogIn(1, 2);
  ASSERT_TRUE(quotes_.WaitForRequests(2, 5s));
  const auto r = quotes_.Requests();
  EXPECT_EQ(r[1].requestType, 1);
  EXPECT_GT(r[1].requestId, r[0].requestId);
  EXPECT_EQ(r[1].connection, qvtest::Connection(server_, 2));
  const std::vector<WireSymbol> expected = {Wire("AAPL"), Wire("MSFT"), Wire("MSFT")};
  EXPECT_EQ(r[1].symbols, expected);  // the stored wire symbols, each as often as counted
}

// --- a connection lost between the re-sent subscriptions and their answers ---

class ResendUnderDropsTest : public LoginResubscribeTest {
 protected:
  static constexpr size_t kSymbols = 200;

  // Subscribes kSymbols symbols once each and waits until they are counted.
  void SubscribeAll() {
    std::vector<_QVSYMBOL> symbols;
    for (size_t i = 0; i < kSymbols; ++i) {
      const std::string name = "S" + std::to_string(1000 + i);
      symbols.push_back(Stock(name.c_str()));
      expected_.push_back(Wire(name.c_str()));
    }
    std::sort(expected_.begin(), expected_.end());
    const uint64_t sub = QVCreateQuoteStreamRequest(session_, symbols.data(), kSymbols,
                                                    QVStreamRequestSubscribe, nullptr);
    ASSERT_TRUE(QVSendRequest(session_, sub, 30000, nullptr));
    ASSERT_TRUE(qvtest::WaitUntil([&] { return Subscriptions()->CacheCount() == kSymbols; }));
  }
  StreamSubscriptions* Subscriptions() { return SessionOf(session_)->GetStreamSubscriptions(); }
  // The quote-stream requests that came on a connection.
  std::vector<qvsim::QuoteStreamRequest> RequestsOn(int connection) {
    std::vector<qvsim::QuoteStreamRequest> on;
    for (const auto& r : quotes_.Requests()) {
      if (r.connection == connection) on.push_back(r);
    }
    return on;
  }
  // Every symbol counted once, with its cache, and no re-send unanswered.
  bool CountedOnceEach() {
    StreamSubscriptions* subs = Subscriptions();
    boost::lock_guard<boost::recursive_mutex> lock(subs->GetMutex());
    const SubscriptionCountMap* counts = subs->GetCountMap(QVStreamRequestSubscribe);
    if (subs->UnconfirmedCount() != 0 || subs->CacheCount() != kSymbols) return false;
    if (counts->size() != kSymbols) return false;
    return std::all_of(counts->begin(), counts->end(),
                       [](const auto& entry) { return entry.second.count == 1; });
  }
  // Drops the connection and waits for the reconnect.
  void Drop(size_t& statuses) {
    server_.Close(qvtest::Connection(server_, connections_));
    statuses += 2;
    ++connections_;
    ASSERT_TRUE(Recorder::Get().WaitForStatusCount(session_, statuses));
  }
  // The final login: everything is re-sent in one request and counted once.
  void ExpectEverythingResent(size_t logins) {
    quotes_.SetAnswering(true);
    LogIn(1, logins);
    const int c = qvtest::Connection(server_, connections_);
    ASSERT_TRUE(qvtest::WaitUntil([&] { return RequestsOn(c).size() == 1; }));
    std::vector<WireSymbol> sent = RequestsOn(c)[0].symbols;
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, expected_);
    EXPECT_TRUE(qvtest::WaitUntil([&] { return CountedOnceEach(); }));
  }

  std::vector<WireSymbol> expected_;
  int connections_ = 1;
};

TEST_F(ResendUnderDropsTest, WhatWasResentAndNotAnsweredIsResentAfterTheNextLogin) {
  LogIn(1, 0);
  SubscribeAll();
  quotes_.SetAnswering(false);
  LogIn(1, 1);
  ASSERT_TRUE(quotes_.WaitForRequests(2, 5s));  // the re-send, left unanswered
  size_t statuses = 1;
  Drop(statuses);
  ExpectEverythingResent(2);
}

TEST_F(ResendUnderDropsTest, AnswersOfAResendSentAgainOnTheSameConnectionAreNotCountedTwice) {
  LogIn(1, 0);
  SubscribeAll();
  quotes_.SetAnswering(false);
  LogIn(1, 1);
  ASSERT_TRUE(quotes_.WaitForRequests(2, 5s));
  // A second login on the same connection sends the unanswered re-send
  // again; the service answers both.
  quotes_.SetAnswering(true);
  LogIn(1, 2);
  ASSERT_TRUE(quotes_.WaitForRequests(3, 5s));
  EXPECT_TRUE(qvtest::WaitUntil([&] { return CountedOnceEach(); }));
  // Then the late answer to the first re-send, and a server time behind it
  // that tells when it has been handled.
  const auto r = quotes_.Requests();
  std::vector<std::pair<WireSymbol, uint8_t>> items;
  for (const WireSymbol& w : r[1].symbols) items.emplace_back(w, 1);
  const size_t times = Recorder::Get().ServerTimes().size();
  const int c = qvtest::Connection(server_);
  server_.SendFrame(c, qvsim::kQuoteStreamAnswerType,
                    qvsim::QuoteService::AnswerBody(r[1].requestId, 1, 1, items));
  server_.SendFrame(c, 21, qvtest::U64Body(1));
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(times + 1));
  EXPECT_TRUE(CountedOnceEach());
}

// Drops at random points of the login and re-send exchange: at once after
// the login went out (its answer and the re-send may or may not have been
// handled), after the re-send arrived answered or not, after a second login
// on the same connection. Whatever happened, the last login re-sends every
// subscription and the answer counts each once.
TEST_F(ResendUnderDropsTest, SoakOfDropsAroundLoginAndResend) {
  LogIn(1, 0);
  SubscribeAll();
  std::mt19937 random(20270101);
  size_t logins = 1;
  size_t statuses = 1;
  for (int cycle = 0; cycle < 120; ++cycle) {
    SCOPED_TRACE(cycle);
    quotes_.SetAnswering(random() % 2 == 0);
    const int point = static_cast<int>(random() % 3);
    const int c = qvtest::Connection(server_, connections_);
    LogIn(1, logins++);
    if (point >= 1) {
      ASSERT_TRUE(qvtest::WaitUntil([&] { return RequestsOn(c).size() >= 1; }));
    }
    if (point == 2) {
      LogIn(1, logins++);
      ASSERT_TRUE(qvtest::WaitUntil([&] { return RequestsOn(c).size() >= 2; }));
    }
    Drop(statuses);
  }
  ExpectEverythingResent(logins);
}

}  // namespace
