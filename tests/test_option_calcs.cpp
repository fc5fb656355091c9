// Option calculation updates: the record built from message 42, the
// listeners that accept it, delivery on the network thread in a session
// with a stream queue, and bodies cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "qvsim/MoversService.h"
#include "streams/StreamUpdateDelivery.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;
using namespace std::chrono_literals;

template <typename T>
T V(T value) {
  return value;
}

using qvtest::Sym;

qvsim::WireSymbol Wire(const _QVSYMBOL& s) {
  Sorvanta::LONG_SYMBOL l{};
  Helpers::ConvertSymbol(s, l);
  qvsim::WireSymbol w;
  std::memcpy(w.data(), &l, sizeof l);
  return w;
}

std::mutex g_mutex;
std::vector<_QVSTREAM_UPDATE> g_records;
std::vector<std::thread::id> g_threads;

void OnUpdate(_QVSTREAM_UPDATE* r) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_records.push_back(*r);
  g_threads.push_back(std::this_thread::get_id());
}
size_t Seen() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_records.size();
}

class CalcsListener : public QuorvelStreamListener {
 public:
  explicit CalcsListener(bool all) : QuorvelStreamListener(0, all) {}
  int calls = 0;

 protected:
  void OnQVStreamOptionCalcsUpdate(_QVQUOTESTREAM_OPTION_CALCS_UPDATE* const) override { ++calls; }
};

qvsim::OptionCalcs Calcs(const char* symbol) {
  qvsim::OptionCalcs c;
  c.leadCode = 0xC3;
  c.symbol = Wire(Sym(symbol));
  c.values = {qvsim::WirePrice{12345, 2},       qvsim::WirePrice{25, 21}, qvsim::WirePrice{0, 0},
              qvsim::WirePrice{4294967295u, 9}, qvsim::WirePrice{7, 29},  qvsim::WirePrice{1, 15},
              qvsim::WirePrice{100, 4}};
  return c;
}

class OptionCalcsTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.clear();
    g_threads.clear();
  }
  void Handle(const Bytes& body, size_t length) {
    SessionOf(session_)->GetServerConnection()->HandleOptionCalcsUpdate(
        length == 0 ? nullptr : body.data(), static_cast<uint32_t>(length));
  }
  uint64_t session_ = 0;
};

TEST_F(OptionCalcsTest, TheRecordHoldsTheCodeTheSymbolAndSevenPrices) {
  session_ = MakeSession();
  QVSetStreamUpdateCallback(session_, &OnUpdate);
  const Bytes body = qvsim::OptionCalcsBody(Calcs("XYZ"));
  Handle(body, body.size());
  ASSERT_EQ(Seen(), 1u);
  const _QVSTREAM_UPDATE& r = g_records[0];
  EXPECT_EQ(V(r.updateType), 13u);
  const auto* u = reinterpret_cast<const _QVQUOTESTREAM_OPTION_CALCS_UPDATE*>(r.member);
  EXPECT_EQ(V(u->leadCode), 0xC3u);
  const _QVSYMBOL expected = Sym("XYZ");
  EXPECT_EQ(std::memcmp(&u->symbol, &expected, sizeof expected), 0);
  const _QVPRICE* values[] = {&u->calcValue1, &u->calcValue2, &u->calcValue3, &u->calcValue4,
                              &u->calcValue5, &u->calcValue6, &u->calcValue7};
  const double value[] = {123.45, -2.5, 0.0, 4.294967295, -7e-9, 0.0, 0.01};
  const uint8_t decimals[] = {2, 1, 0, 9, 9, 15, 4};  // an unknown code gives 0
  for (size_t i = 0; i < 7; ++i) {
    _QVPRICE p;
    std::memcpy(&p, values[i], sizeof p);
    EXPECT_DOUBLE_EQ(p.value, value[i]) << i;
    EXPECT_EQ(p.precision, decimals[i]) << i;
  }
  // The record is zero past the member.
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&r);
  for (size_t i = 4 + sizeof(_QVQUOTESTREAM_OPTION_CALCS_UPDATE); i < sizeof r; ++i) {
    ASSERT_EQ(bytes[i], 0) << i;
  }
}

TEST_F(OptionCalcsTest, AMessageCutShortDeliversNothing) {
  session_ = MakeSession();
  QVSetStreamUpdateCallback(session_, &OnUpdate);
  CalcsListener all(true);
  const Bytes body = qvsim::OptionCalcsBody(Calcs("XYZ"));
  for (const size_t length : {size_t{0}, size_t{1}, size_t{36}, size_t{78}}) Handle(body, length);
  EXPECT_EQ(Seen(), 0u);
  EXPECT_EQ(all.calls, 0);
}

TEST_F(OptionCalcsTest, OnlyListenersOfAllKindsOfTheSymbolAcceptIt) {
  session_ = MakeSession();
  CalcsListener all(true);
  CalcsListener allKinds(false);
  CalcsListener quotesOnly(false);
  CalcsListener tradesOnly(false);
  CalcsListener otherSymbol(false);
  const _QVSYMBOL s = Sym("XYZ");
  const _QVSYMBOL other = Sym("ABC");
  StreamListenerAccess::AddQuoteStreamSymbols(allKinds, &s, 1, QVStreamRequestSubscribe);
  StreamListenerAccess::AddQuoteStreamSymbols(quotesOnly, &s, 1,
                                              QVStreamRequestSubscribeQuotesOnly);
  StreamListenerAccess::AddQuoteStreamSymbols(tradesOnly, &s, 1,
                                              QVStreamRequestSubscribeTradesOnly);
  StreamListenerAccess::AddQuoteStreamSymbols(otherSymbol, &other, 1, QVStreamRequestSubscribe);
  const Bytes body = qvsim::OptionCalcsBody(Calcs("XYZ"));
  Handle(body, body.size());
  EXPECT_EQ(all.calls, 1);
  EXPECT_EQ(allKinds.calls, 1);
  EXPECT_EQ(quotesOnly.calls, 0);
  EXPECT_EQ(tradesOnly.calls, 0);
  EXPECT_EQ(otherSymbol.calls, 0);
}

TEST_F(OptionCalcsTest, AQueuedSessionDeliversThemOnTheNetworkThread) {
  qvsim::Server server;
  qvsim::MoversService movers(server);
  session_ = MakeSession();
  QVSetStreamUpdateCallback(session_, &OnUpdate);
  ASSERT_TRUE(Start(session_, server.Port(), true));
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session_, 1));
  // The connected status is reported on the network thread.
  const std::thread::id networkThread = qvtest::Recorder::Get().Statuses()[0].thread;
  ASSERT_TRUE(movers.PushOptionCalcs(qvtest::Connection(server), Calcs("XYZ")));
  ASSERT_TRUE(qvtest::WaitUntil([] { return Seen() == 1; }, 10s));
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_threads[0], networkThread);
  EXPECT_EQ(QVGetSessionQueuedStreamUpdates(session_), 0u);
}

}  // namespace
