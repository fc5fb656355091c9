// Book snapshots and book price statistics: the request bytes, the answers'
// items turned into public records, and answers that are short or announce
// more items than they hold.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "qvsim/BookService.h"
#include "requests/Requests.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

// A packed record's field by value: the checks bind references.
template <typename T>
T V(T v) {
  return v;
}

using qvsim::BookLevel;
using qvsim::BookService;
using qvsim::Bytes;
using qvsim::PriceStatistic;
using qvsim::WireSymbol;
using namespace std::chrono_literals;

struct SnapshotAnswer {
  uint64_t id = 0;
  uint32_t code = 0;
  uint32_t feed = 0;
  uint64_t value = 0;
  bool nullItems = false;
  std::vector<_QVBOOKSNAPSHOT_ITEM> items;
};
struct StatisticsAnswer {
  uint64_t id = 0;
  uint32_t code = 0;
  uint32_t feed = 0;
  bool nullItems = false;
  std::vector<_QVBOOK_PRICE_STATISTIC_ITEM> items;
};

std::mutex g_mutex;
std::vector<SnapshotAnswer> g_snapshots;
std::vector<StatisticsAnswer> g_statistics;

void OnSnapshot(uint64_t id, QVBookSnapshotResponseType code, QVFeedSourceType feed, uint64_t value,
                _QVBOOKSNAPSHOT_ITEM* items, uint32_t count) {
  SnapshotAnswer a{id, code, feed, value, items == nullptr, {}};
  if (items != nullptr) a.items.assign(items, items + count);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_snapshots.push_back(a);
}

void OnStatistics(uint64_t id, QVBookPriceStatisticsResponseType code, QVFeedSourceType feed,
                  _QVBOOK_PRICE_STATISTIC_ITEM* items, uint32_t count) {
  StatisticsAnswer a{id, code, feed, items == nullptr, {}};
  if (items != nullptr) a.items.assign(items, items + count);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_statistics.push_back(a);
}

using qvtest::Sym;

WireSymbol Wire(const std::string& text) {
  Sorvanta::LONG_SYMBOL l{};
  Helpers::ConvertSymbol(Sym(text), l);
  WireSymbol w;
  std::memcpy(w.data(), &l, sizeof l);
  return w;
}

class BookSnapshotTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_snapshots.clear();
      g_statistics.clear();
    }
    session_ = MakeSession();
    ASSERT_TRUE(Start(session_, server_.Port()));
    ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session_, 1));
  }
  bool Pending(uint64_t id) {
    Request r;
    return SessionOf(session_)->GetRequests()->Get(id, r);
  }
  // Sends the request and waits until the server has it and, when expected,
  // the request has left the table.
  void SendAndWait(uint64_t id, bool answered = true) {
    const size_t before = svc_.Requests().size();
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
    ASSERT_TRUE(svc_.WaitForRequests(before + 1, 5s));
    if (answered) {
      ASSERT_TRUE(qvtest::WaitUntil([&] { return !Pending(id); }, 5s));
    }
  }
  std::vector<SnapshotAnswer> Snapshots() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_snapshots;
  }
  std::vector<StatisticsAnswer> Statistics() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_statistics;
  }

  uint64_t session_ = 0;
  qvsim::Server server_;
  BookService svc_{server_};
};

TEST_F(BookSnapshotTest, RequestBytesPutTheFeedInItsPlace) {
  SendAndWait(QVCreateBookSnapshotRequest(session_, Sym("AMD"), &OnSnapshot));
  SendAndWait(QVCreateBookSnapshotRequest(session_, Sym("AMD"),
                                          static_cast<QVFeedSourceType>(0x207), &OnSnapshot));
  SendAndWait(QVCreateBookPriceStatisticsRequest(session_, Sym("AMD"), &OnStatistics));
  SendAndWait(QVCreateBookPriceStatisticsRequest(session_, Sym("AMD"),
                                                 static_cast<QVFeedSourceType>(9), &OnStatistics));
  const auto r = svc_.Requests();
  ASSERT_EQ(r.size(), 4u);
  const uint16_t types[] = {33, 33, 35, 35};
  const size_t sizes[] = {60, 60, 44, 44};
  const uint8_t feeds[] = {0, 7, 0, 9};
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(V(r[i].type), types[i]);
    EXPECT_EQ(V(r[i].size), sizes[i]);
    EXPECT_EQ(V(r[i].feed), feeds[i]);
    EXPECT_EQ(V(r[i].symbol), Wire("AMD"));
    EXPECT_TRUE(r[i].tailZero);
  }
  EXPECT_EQ(V(r[0].requestId + 1), r[1].requestId);
}

TEST_F(BookSnapshotTest, SnapshotItemsBecomeRecords) {
  BookLevel bid;
  bid.time = 1'700'000'000'000'123ULL;
  bid.entryValue = 0xDEADBEEF;
  bid.side = 1;
  bid.position = 0xFFFE;
  bid.size = 300;
  bid.auxiliary = 12;
  bid.price = qvsim::WirePrice{1234, 22};
  bid.participant = {'A', 'B', 'C', 'D'};
  BookLevel ask = bid;
  ask.side = 2;
  ask.price = qvsim::EncodePrice(10.5, 1);
  svc_.SetBook(3, Wire("AMD"), 0x1122334455667788ULL, {bid, ask});
  svc_.SetSnapshotResponseCode(4);  // the items come whatever the code
  SendAndWait(QVCreateBookSnapshotRequest(session_, Sym("AMD"), static_cast<QVFeedSourceType>(3),
                                          &OnSnapshot));
  const auto a = Snapshots();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(V(a[0].code), 4u);
  EXPECT_EQ(V(a[0].feed), 3u);
  EXPECT_EQ(V(a[0].value), 0x1122334455667788ULL);
  ASSERT_EQ(a[0].items.size(), 2u);
  const _QVBOOKSNAPSHOT_ITEM& i0 = a[0].items[0];
  EXPECT_EQ(Helpers::QVTimeToEpochMicros(i0.time), bid.time);
  EXPECT_EQ(V(i0.entryValue), 0xDEADBEEFu);
  EXPECT_EQ(V(i0.side), 1u);
  EXPECT_EQ(V(i0.position), 0xFFFEu);
  EXPECT_EQ(V(i0.size), 300u);
  EXPECT_EQ(V(i0.auxiliary), 12u);
  EXPECT_DOUBLE_EQ(V(i0.price.value), -12.34);
  EXPECT_EQ(V(i0.price.precision), 2);
  EXPECT_EQ(std::memcmp(i0.participant, "ABCD", 4), 0);
  EXPECT_DOUBLE_EQ(V(a[0].items[1].price.value), 10.5);
  EXPECT_EQ(V(a[0].items[1].side), 2u);
}

TEST_F(BookSnapshotTest, StatisticsItemsBecomeRecords) {
  svc_.SetPriceStatistics(0, Wire("AMD"),
                          {PriceStatistic{qvsim::WirePrice{1234, 22}, 5, 0xFFFFFFFFFFFFFFFFULL},
                           PriceStatistic{qvsim::EncodePrice(3.25, 2), 1, 2}});
  svc_.SetStatisticsResponseCode(7);
  SendAndWait(QVCreateBookPriceStatisticsRequest(session_, Sym("AMD"), &OnStatistics));
  const auto a = Statistics();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(V(a[0].code), 7u);
  ASSERT_EQ(a[0].items.size(), 2u);
  EXPECT_DOUBLE_EQ(V(a[0].items[0].price.value), -12.34);
  EXPECT_EQ(V(a[0].items[0].price.precision), 2);
  EXPECT_EQ(V(a[0].items[0].firstStatistic), 5u);
  EXPECT_EQ(V(a[0].items[0].secondStatistic), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_DOUBLE_EQ(V(a[0].items[1].price.value), 3.25);
  EXPECT_EQ(V(a[0].items[1].secondStatistic), 2u);
}

TEST_F(BookSnapshotTest, NoItemsGiveANullArray) {
  SendAndWait(QVCreateBookSnapshotRequest(session_, Sym("EMPTY"), &OnSnapshot));
  SendAndWait(QVCreateBookPriceStatisticsRequest(session_, Sym("EMPTY"), &OnStatistics));
  ASSERT_EQ(Snapshots().size(), 1u);
  EXPECT_TRUE(Snapshots()[0].nullItems);
  ASSERT_EQ(Statistics().size(), 1u);
  EXPECT_TRUE(Statistics()[0].nullItems);
}

// A count larger than the items present hands on only those present; an
// answer too short for its head is dropped and its request left to time out.
TEST_F(BookSnapshotTest, AnswersAreBoundedByTheirBytes) {
  BookLevel l;
  l.size = 5;
  struct Case {
    bool snapshot;
    Bytes body;
    bool answered;
    size_t items;
  };
  const std::vector<Case> cases = {
      {true, BookService::SnapshotAnswerBody(0, 1, 0, 9, {l, l}, 5), true, 2},
      {true, BookService::SnapshotAnswerBody(0, 1, 0, 9, {l}, 0xFFFFFFFF), true, 1},
      {true, BookService::SnapshotAnswerBody(0, 1, 0, 9, {l, l}, 1), true, 1},
      {true, Bytes(39, 0), false, 0},
      {false, BookService::StatisticsAnswerBody(0, 1, 0, {PriceStatistic{}}, 1000), true, 1},
      {false, BookService::StatisticsAnswerBody(0, 1, 0, {}, 0xFFFFFFFF), true, 0},
      {false, Bytes(29, 0), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case of " << c.body.size() << " bytes");
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_snapshots.clear();
      g_statistics.clear();
    }
    Bytes body = c.body;
    // One item cut short at the end: not an item.
    if (c.answered) body.push_back(0xAB);
    svc_.ScriptNextAnswer(c.snapshot ? 33 : 35, body);
    const uint64_t id =
        c.snapshot ? QVCreateBookSnapshotRequest(session_, Sym("AMD"), &OnSnapshot)
                   : QVCreateBookPriceStatisticsRequest(session_, Sym("AMD"), &OnStatistics);
    SendAndWait(id, c.answered);
    if (!c.answered) {
      // A request sent after it is answered, so the short answer has been
      // handled by then.
      SendAndWait(c.snapshot ? QVCreateBookSnapshotRequest(session_, Sym("X"), nullptr)
                             : QVCreateBookPriceStatisticsRequest(session_, Sym("X"), nullptr));
      EXPECT_TRUE(Pending(id));
      EXPECT_TRUE(Snapshots().empty());
      EXPECT_TRUE(Statistics().empty());
      QVCloseRequest(session_, id);
      continue;
    }
    if (c.snapshot) {
      ASSERT_EQ(Snapshots().size(), 1u);
      EXPECT_EQ(Snapshots()[0].items.size(), c.items);
      EXPECT_EQ(Snapshots()[0].nullItems, c.items == 0);
    } else {
      ASSERT_EQ(Statistics().size(), 1u);
      EXPECT_EQ(Statistics()[0].items.size(), c.items);
    }
  }
}

TEST_F(BookSnapshotTest, ARequestWithoutACallbackLeavesTheTableWithItsAnswer) {
  SendAndWait(QVCreateBookSnapshotRequest(session_, Sym("AMD"), nullptr));
  SendAndWait(QVCreateBookPriceStatisticsRequest(session_, Sym("AMD"), nullptr));
  EXPECT_EQ(SessionOf(session_)->GetRequests()->Size(), 0u);
  // An answer naming the other family's request leaves it alone.
  svc_.SetAnswering(false);
  const uint64_t stats = QVCreateBookPriceStatisticsRequest(session_, Sym("AMD"), &OnStatistics);
  SendAndWait(stats, false);
  SessionOf(session_)->GetServerConnection()->HandleBookSnapshotResponse(
      BookService::SnapshotAnswerBody(stats, 1, 0, 0, {}).data(), 40);
  EXPECT_TRUE(Pending(stats));
  EXPECT_TRUE(Snapshots().empty());
}

}  // namespace
