// The subscriptions a session holds are re-sent by the library after every
// successful login, over the socket, with the real login answer.
#include <gtest/gtest.h>

#include <cstring>

#include "Requests.h"
#include "qvsim/LoginService.h"
#include "qvsim/QuoteService.h"
#include "support/TestSupport.h"

namespace {

using qvsim::WireSymbol;
using qvtest::Recorder;
using namespace std::chrono_literals;

const QVWCHAR* Q(const char16_t* text) { return reinterpret_cast<const QVWCHAR*>(text); }

_QVSYMBOL Stock(const char* text) {
  _QVSYMBOL s{};
  for (size_t i = 0; text[i] != 0; ++i) s.symbol[i] = static_cast<QVWCHAR>(text[i]);
  s.symbolType = 'S';
  s.exchange = 'Q';
  s.country = 'U';
  return s;
}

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

}  // namespace
