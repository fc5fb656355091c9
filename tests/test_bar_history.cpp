// Bar history: the request bodies of the three builders, the decoding of
// answers (prices, times, counts that lie, cut-off records), the cursor
// class, and a large answer from the simulated server over the socket.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <random>

#include "core/Session.h"
#include "families/history/HistoryDecode.h"
#include "net/ServerConnection.h"
#include "qvsim/HistoryService.h"
#include "requests/Requests.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

namespace {

// A copy of a field of a packed record: the checks take their arguments by
// reference, which a packed field cannot give.
template <typename T>
T V(T value) {
  return value;
}

using qvsim::Bytes;
using namespace std::chrono_literals;

_QVSYMBOL Symbol(const char* text, uint8_t type = 'S', uint8_t exchange = 3, uint8_t country = 1) {
  return qvtest::Sym(text, type, exchange, country);
}

_QVTIME Time(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s,
             uint32_t us) {
  return _QVTIME{y, mo, d, h, mi, s, us};
}

uint64_t Le(const Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

// What the callback received, copied out while it ran.
struct Capture {
  std::mutex mutex;
  int calls = 0;
  uint64_t id = 0;
  uint32_t responseType = 0;
  _QVBARHISTORY_RESPONSE response{};
  bool recordsNull = true;
  std::vector<_QVBARHISTORY_RECORD> records;
  // Values read through the parser during the callback.
  std::vector<uint64_t> parsedVolumes;
  bool firstValid = false;
};
Capture g_capture;

void OnBars(uint64_t id, QVBarHistoryResponseType type, _QVBARHISTORY_RESPONSE* response,
            _QVBARHISTORY_RECORD* records) {
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  ++g_capture.calls;
  g_capture.id = id;
  g_capture.responseType = type;
  g_capture.response = *response;
  g_capture.recordsNull = records == nullptr;
  g_capture.records.assign(records, records + (records ? response->recordCount : 0));
  QVBarHistoryDbResponseParser parser(response, records);
  g_capture.parsedVolumes.clear();
  g_capture.firstValid = parser.MoveToFirstRecord();
  if (g_capture.firstValid) {
    do {
      g_capture.parsedVolumes.push_back(parser.GetVolume());
    } while (parser.MoveToNextRecord());
  }
}

class BarHistoryTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    g_capture.calls = 0;
    g_capture.records.clear();
    session_ = MakeSession();
  }
  Session* S() { return SessionOf(session_); }
  Bytes StoredBody(uint64_t id) {
    Request r;
    EXPECT_TRUE(S()->GetRequests()->Get(id, r));
    return r.GetBody();
  }
  bool Stored(uint64_t id) {
    Request r;
    return S()->GetRequests()->Get(id, r);
  }
  uint64_t NewRequest(QVBarHistoryDbResponseCallback cb = &OnBars) {
    return QVCreateBarHistoryDbRequest(session_, Symbol("MSFT"), QVBarHistoryIntraday, 5, 10, false,
                                       cb);
  }
  void Deliver(const Bytes& body) {
    S()->GetServerConnection()->HandleBarHistoryResponse(body.data(),
                                                         static_cast<uint32_t>(body.size()));
  }
  int Calls() {
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    return g_capture.calls;
  }

  uint64_t session_ = 0;
};

qvsim::HistoryHead Head(uint64_t id, uint32_t count) {
  qvsim::HistoryHead h;
  h.requestId = id;
  h.symbol = qvsim::MakeWireSymbol("MSFT", 'S', 3, 1);
  h.recordCount = count;
  return h;
}

TEST_F(BarHistoryTest, EachOverloadWritesItsFieldsAndZerosTheRest) {
  const _QVTIME begin = Time(2024, 3, 1, 9, 30, 0, 250);
  const _QVTIME end = Time(2024, 3, 2, 16, 0, 0, 0);
  const uint64_t beginUs = Helpers::QVTimeToEpochMicros(begin);
  const uint64_t endUs = Helpers::QVTimeToEpochMicros(end);
  ASSERT_NE(beginUs, 0u);
  alignas(8) const _QVSYMBOL symbol = Symbol("MSFT");
  Sorvanta::LONG_SYMBOL wire{};
  Helpers::ConvertSymbol(symbol, wire);

  struct Expect {
    uint8_t type, cursor, minutes, ext;
    uint32_t count;
    uint64_t begin, end;
  };
  struct Case {
    const char* name;
    uint64_t id;
    Expect e;
  };
  const Case cases[] = {
      {"range",
       QVCreateBarHistoryDbRequest(session_, symbol, QVBarHistoryIntraday, 15, begin, end, true,
                                   &OnBars),
       {0, 0, 15, 1, 0, beginUs, endUs}},
      {"start and count",
       QVCreateBarHistoryDbRequest(session_, symbol, QVBarHistoryDaily, 1, begin, 500,
                                   static_cast<QVCursorType>(0x1203), false, &OnBars),
       {1, 0x03, 1, 0, 500, beginUs, 0}},
      {"count only",
       QVCreateBarHistoryDbRequest(session_, symbol, static_cast<QVBarHistoryType>(0x102), 255,
                                   0xFFFFFFFFu, true, nullptr),
       {2, 0, 255, 1, 0xFFFFFFFFu, 0, 0}},
  };
  uint64_t previousId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(c.id, previousId);
    previousId = c.id;
    const Bytes b = StoredBody(c.id);
    ASSERT_EQ(b.size(), 131u);
    EXPECT_EQ(0, std::memcmp(b.data(), &wire, 35));
    EXPECT_EQ(b[0], 'M');
    EXPECT_EQ(b[32], 'S');
    EXPECT_EQ(Le(b, 35, 8), c.id);
    EXPECT_EQ(b[43], c.e.type);
    EXPECT_EQ(b[44], c.e.cursor);
    EXPECT_EQ(b[45], c.e.minutes);
    EXPECT_EQ(b[46], c.e.ext);
    EXPECT_EQ(Le(b, 47, 4), c.e.count);
    EXPECT_EQ(Le(b, 51, 8), c.e.begin);
    EXPECT_EQ(Le(b, 59, 8), c.e.end);
    for (size_t i = 67; i < 131; ++i) ASSERT_EQ(b[i], 0) << i;
    Request r;
    ASSERT_TRUE(S()->GetRequests()->Get(c.id, r));
    EXPECT_EQ(r.GetMessageType(), 3u);
    EXPECT_FALSE(r.IsEncrypted());
  }
}

TEST_F(BarHistoryTest, BuildersGiveZeroWithoutTheApi) {
  QVShutdownAPI();
  EXPECT_EQ(
      QVCreateBarHistoryDbRequest(session_, Symbol("X"), QVBarHistoryDaily, 0, 1, false, &OnBars),
      0u);
  QVInitAPI();
}

TEST_F(BarHistoryTest, PricesAndTimesOfEachRecord) {
  const uint64_t id = NewRequest();
  struct Case {
    uint32_t mantissa;
    uint8_t code;
    double value;
    uint8_t decimals;
  };
  const Case cases[] = {{987, 21, -98.7, 1},      {987, 2, 9.87, 2},
                        {987, 0, 987.0, 0},       {987, 15, 0.0, 15},
                        {987, 30, 0.0, 10},       {4294967295u, 0, 4294967295.0, 0},
                        {12345, 29, -12345e-9, 9}};
  std::vector<qvsim::WireBar> bars;
  for (size_t i = 0; i < std::size(cases); ++i) {
    qvsim::WireBar b;
    b.open = {cases[i].mantissa, cases[i].code};
    b.high = {cases[i].mantissa + 1, cases[i].code};
    b.low = {1, 2};
    b.close = {0, 21};
    b.volume = 0xFEDCBA9876543210ULL - i;
    b.time = qvsim::EpochMicrosFromDate(2023, 12, 31, 23, 59, 59, 999999) + i * 86'400'000'000ULL;
    bars.push_back(b);
  }
  Deliver(qvsim::BarHistoryBody(Head(id, static_cast<uint32_t>(bars.size())), bars));
  ASSERT_EQ(Calls(), 1);
  EXPECT_FALSE(Stored(id));
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  EXPECT_EQ(V(g_capture.id), id);
  EXPECT_EQ(V(g_capture.responseType), 1u);
  EXPECT_EQ(V(g_capture.response.symbolStatus), 1u);
  EXPECT_EQ(V(g_capture.response.symbol.symbol[0]), u'M');
  EXPECT_EQ(V(g_capture.response.symbol.symbolType), 'S');
  ASSERT_EQ(g_capture.records.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const _QVBARHISTORY_RECORD& r = g_capture.records[i];
    EXPECT_DOUBLE_EQ(V(r.open.value), cases[i].value);
    EXPECT_EQ(V(r.open.precision), cases[i].decimals);
    EXPECT_EQ(V(r.high.precision), cases[i].decimals);
    EXPECT_DOUBLE_EQ(V(r.low.value), 0.01);
    EXPECT_TRUE(std::signbit(r.close.value));  // mantissa 0, negative code
    EXPECT_EQ(V(r.volume), 0xFEDCBA9876543210ULL - i);
    EXPECT_EQ(V(r.dateTime.hour), 23);
    EXPECT_EQ(V(r.dateTime.minute), 59);
    EXPECT_EQ(V(r.dateTime.second), 59);
    EXPECT_EQ(V(r.dateTime.microsecond), 999999u);
  }
  EXPECT_EQ(V(g_capture.records[0].dateTime.year), 2023);
  EXPECT_EQ(V(g_capture.records[0].dateTime.month), 12);
  EXPECT_EQ(V(g_capture.records[0].dateTime.day), 31);
  EXPECT_EQ(V(g_capture.records[1].dateTime.year), 2024);
  EXPECT_EQ(V(g_capture.records[1].dateTime.month), 1);
  EXPECT_EQ(V(g_capture.records[1].dateTime.day), 1);
  EXPECT_EQ(V(g_capture.records[3].dateTime.day), 3);
}

// Counts handed on never exceed the whole records in the body, and storage
// is never sized by the announced count alone.
TEST_F(BarHistoryTest, CountsFollowTheRecordsPresent) {
  const auto bars = qvsim::GenerateBars(5, 7);
  struct Case {
    const char* name;
    uint32_t announced;
    size_t present;
    size_t cut;  // bytes removed from the end
    uint32_t expected;
  };
  const Case cases[] = {
      {"empty", 0, 0, 0, 0},
      {"one", 1, 1, 0, 1},
      {"many", 5, 5, 0, 5},
      {"count of four billion, two records", 0xFFFFFFFFu, 2, 0, 2},
      {"count below the records", 3, 5, 0, 3},
      {"partial last record", 5, 5, 1, 4},
      {"only a partial record", 1, 1, 35, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes body = qvsim::BarHistoryBody(
        Head(1, c.announced), std::vector<qvsim::WireBar>(bars.begin(), bars.begin() + c.present));
    body.resize(body.size() - c.cut);
    BarHistoryAnswer answer;
    ASSERT_TRUE(DecodeBarHistoryAnswer(body.data(), static_cast<uint32_t>(body.size()), answer));
    EXPECT_EQ(V(answer.response.recordCount), c.expected);
    EXPECT_EQ(answer.records == nullptr, c.expected == 0);
    for (uint32_t i = 0; i < c.expected; ++i)
      EXPECT_EQ(V(answer.records[i].volume), bars[i].volume);
  }
}

TEST_F(BarHistoryTest, EmptyAnswerGivesNullRecordsAndAnEmptyWalk) {
  const uint64_t id = NewRequest();
  Deliver(qvsim::BarHistoryBody(Head(id, 0), {}));
  ASSERT_EQ(Calls(), 1);
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  EXPECT_TRUE(V(g_capture.recordsNull));
  EXPECT_EQ(V(g_capture.response.recordCount), 0u);
  EXPECT_FALSE(V(g_capture.firstValid));
}

TEST_F(BarHistoryTest, ShortUnknownAndCallbackLessAnswersCallNothing) {
  // A short answer is dropped; its request stays to time out.
  const uint64_t shortId = NewRequest();
  Bytes shortBody = qvsim::BarHistoryBody(Head(shortId, 0), {});
  shortBody.resize(112);
  Deliver(shortBody);
  EXPECT_TRUE(Stored(shortId));

  const uint64_t quiet = NewRequest(nullptr);
  Deliver(qvsim::BarHistoryBody(Head(quiet, 1), qvsim::GenerateBars(1)));
  EXPECT_FALSE(Stored(quiet));

  const uint64_t kept = NewRequest();
  Deliver(qvsim::BarHistoryBody(Head(kept + 100, 1), qvsim::GenerateBars(1)));  // unknown id
  Bytes tiny = {1, 2, 3};
  Deliver(tiny);
  S()->GetServerConnection()->HandleBarHistoryResponse(nullptr, 0);
  EXPECT_TRUE(Stored(kept));

  // A closed request (as after its time-out) calls nothing when its answer comes.
  EXPECT_TRUE(QVCloseRequest(session_, kept));
  Deliver(qvsim::BarHistoryBody(Head(kept, 1), qvsim::GenerateBars(1)));
  EXPECT_EQ(Calls(), 0);
}

TEST_F(BarHistoryTest, ParserWalksOnceAndStartsOver) {
  _QVBARHISTORY_RESPONSE response{};
  response.recordCount = 3;
  response.symbolStatus = QVSymbolStatusNoPermission;
  _QVBARHISTORY_RECORD records[3]{};
  for (int i = 0; i < 3; ++i) {
    records[i].volume = 10 + i;
    records[i].open = {1.5 + i, 2};
    records[i].dateTime = Time(2020, 1, 1 + i, 0, 0, 0, 0);
  }
  QVBarHistoryDbResponseParser parser(&response, records);
  EXPECT_TRUE(parser.IsValid());
  EXPECT_EQ(parser.GetRecordCount(), 3u);
  EXPECT_EQ(parser.GetSymbolStatus(), static_cast<QVSymbolStatusType>(4));
  EXPECT_EQ(parser.GetSymbol(), &response.symbol);
  EXPECT_TRUE(parser.MoveToNextRecord());
  QVBarHistoryDbResponseParser copy(parser);
  EXPECT_EQ(copy.GetVolume(), 11u);
  EXPECT_TRUE(parser.MoveToNextRecord());
  EXPECT_EQ(parser.GetDateTime().day, 3);
  EXPECT_FALSE(parser.MoveToNextRecord());  // one past the last
  EXPECT_FALSE(parser.IsValid());
  EXPECT_EQ(parser.GetVolume(), 0u);
  EXPECT_EQ(parser.GetOpen().value, 0.0);
  EXPECT_EQ(parser.GetHigh().precision, 0);
  EXPECT_EQ(parser.GetDateTime().year, 0);
  EXPECT_FALSE(parser.MoveToNextRecord());
  EXPECT_EQ(copy.GetVolume(), 11u);  // the copy has its own cursor
  EXPECT_TRUE(parser.MoveToFirstRecord());
  EXPECT_EQ(parser.GetVolume(), 10u);
  EXPECT_DOUBLE_EQ(parser.GetOpen().value, 1.5);

  QVBarHistoryDbResponseParser none(nullptr, nullptr);
  EXPECT_FALSE(none.MoveToFirstRecord());
  EXPECT_EQ(none.GetRecordCount(), 0u);
  EXPECT_EQ(none.GetSymbol(), nullptr);
  EXPECT_EQ(none.GetSymbolStatus(), static_cast<QVSymbolStatusType>(0));
  EXPECT_EQ(none.GetClose().value, 0.0);
  EXPECT_EQ(none.GetLow().precision, 0);
}

TEST(CachedTimeConverterTest, AgreesWithTheCalendarConversion) {
  CachedTimeConverter converter;
  std::mt19937_64 rng(42);
  std::vector<uint64_t> values = {
      0, 1, 86'399'999'999ULL, 86'400'000'000ULL, kMaxEpochMicros, kMaxEpochMicros + 1, UINT64_MAX};
  for (int i = 0; i < 20000; ++i) values.push_back(rng() % (kMaxEpochMicros + 1000));
  for (int i = 0; i < 2000; ++i) values.push_back(1'700'000'000'000'000ULL + rng() % 200'000'000);
  // Hour edges, the first hour of 1970 after 0, and the last convertible hour.
  const uint64_t hour = 3'600'000'000ULL;
  const std::initializer_list<uint64_t> bases = {1'700'002'800'000'000ULL, hour, 0,
                                                 kMaxEpochMicros - 5};
  const std::initializer_list<uint64_t> steps = {0, 1, hour - 1, hour, hour + 1, 5, 10, 2 * hour};
  for (uint64_t base : bases) {
    for (uint64_t d : steps) {
      values.push_back(base + d);
      values.push_back(base + d > d ? base + d - 1 : 0);
    }
  }
  values.push_back(1);
  values.push_back(0);
  for (uint64_t v : values) {
    const _QVTIME a = converter.Convert(v);
    const _QVTIME b = EpochMicrosToTime(v);
    ASSERT_EQ(0, std::memcmp(&a, &b, sizeof a)) << v;
  }
}

// An answer object decoded into again keeps its storage when it is large
// enough and gives the same records as a fresh one; an empty answer gives a
// null record pointer.
TEST(BarHistoryDecodeTest, DecodingIntoAKeptAnswerMatchesAFreshOne) {
  BarHistoryAnswer kept;
  const size_t sizes[] = {50, 7, 0, 50, 120};
  for (size_t n : sizes) {
    SCOPED_TRACE(n);
    const qvsim::Bytes body =
        qvsim::BarHistoryBody(Head(1, static_cast<uint32_t>(n)), qvsim::GenerateBars(n, n + 1));
    BarHistoryAnswer fresh;
    ASSERT_TRUE(DecodeBarHistoryAnswer(body.data(), static_cast<uint32_t>(body.size()), fresh));
    ASSERT_TRUE(DecodeBarHistoryAnswer(body.data(), static_cast<uint32_t>(body.size()), kept));
    ASSERT_EQ(V(kept.response.recordCount), n);
    EXPECT_EQ(kept.records == nullptr, n == 0);
    EXPECT_GE(kept.capacity, n);
    if (n != 0) {
      EXPECT_EQ(0, std::memcmp(kept.records, fresh.records, n * sizeof(_QVBARHISTORY_RECORD)));
    }
  }
  kept.TrimStorage(0);
  EXPECT_EQ(kept.capacity, 0u);
  EXPECT_EQ(kept.records, nullptr);
}

// A million bars over loopback from the simulated server.
TEST_F(BarHistoryTest, MillionBarsFromTheServer) {
  qvsim::Server server;
  qvsim::HistoryService history(server);
  history.SetSeed(9);
  const uint64_t session = MakeSession();
  ASSERT_TRUE(Start(session, server.Port()));
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session, 1));
  const _QVTIME start = Time(2024, 1, 2, 9, 30, 0, 0);
  const uint64_t id =
      QVCreateBarHistoryDbRequest(session, Symbol("MSFT"), QVBarHistoryIntraday, 1, start,
                                  1'000'000, static_cast<QVCursorType>(1), true, &OnBars);
  ASSERT_TRUE(QVSendRequest(session, id, 30000, nullptr));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Calls() == 1; }, 60s));
  const auto expected =
      qvsim::GenerateBars(1'000'000, 9, Helpers::QVTimeToEpochMicros(start), 60'000'000ULL);
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  EXPECT_EQ(V(g_capture.id), id);
  ASSERT_EQ(g_capture.records.size(), expected.size());
  ASSERT_EQ(g_capture.parsedVolumes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); i += 997) {
    const _QVBARHISTORY_RECORD& r = g_capture.records[i];
    ASSERT_EQ(V(r.volume), expected[i].volume) << i;
    ASSERT_EQ(V(g_capture.parsedVolumes[i]), expected[i].volume) << i;
    ASSERT_EQ(V(r.close.value), PriceToDouble(expected[i].close.mantissa, expected[i].close.code));
    const _QVTIME t = EpochMicrosToTime(expected[i].time);
    ASSERT_EQ(0, std::memcmp(&r.dateTime, &t, sizeof t)) << i;
  }
  const auto requests = history.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(V(requests[0].recordCount), 1'000'000u);
  EXPECT_EQ(V(requests[0].cursorType), 1);
  EXPECT_EQ(V(requests[0].extendedHours), 1);
}

// Two million bars make a frame of some 69 MiB: it reaches its callback,
// and the connection goes on to carry the next answer.
TEST_F(BarHistoryTest, TwoMillionBarsInOneFrameFromTheServer) {
  constexpr uint32_t kBars = 2'000'000;
  static_assert(113ull + 36ull * kBars > 64ull * 1024 * 1024, "larger than the old cap");
  qvsim::Server server;
  qvsim::HistoryService history(server);
  history.SetSeed(4);
  // The request's clock stands still: however long a loaded machine takes,
  // the answer is not raced by the time-out.
  const uint64_t session = MakeSession(30000, qvtest::FastTiming(true));
  ASSERT_TRUE(Start(session, server.Port()));
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session, 1));
  const _QVTIME start = Time(2024, 1, 2, 9, 30, 0, 0);
  const uint64_t id =
      QVCreateBarHistoryDbRequest(session, Symbol("MSFT"), QVBarHistoryIntraday, 1, start, kBars,
                                  static_cast<QVCursorType>(1), false, &OnBars);
  ASSERT_TRUE(QVSendRequest(session, id, 30000, nullptr));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Calls() == 1; }, 110s));
  const auto expected =
      qvsim::GenerateBars(kBars, 4, Helpers::QVTimeToEpochMicros(start), 60'000'000ULL);
  {
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    EXPECT_EQ(V(g_capture.id), id);
    EXPECT_EQ(V(g_capture.response.recordCount), kBars);
    ASSERT_EQ(g_capture.records.size(), expected.size());
    for (size_t i : {size_t{0}, size_t{kBars / 2}, size_t{kBars - 1}}) {
      ASSERT_EQ(V(g_capture.records[i].volume), expected[i].volume) << i;
      const _QVTIME t = EpochMicrosToTime(expected[i].time);
      ASSERT_EQ(0, std::memcmp(&g_capture.records[i].dateTime, &t, sizeof t)) << i;
    }
    g_capture.records.clear();
    g_capture.records.shrink_to_fit();
    g_capture.parsedVolumes.clear();
    g_capture.parsedVolumes.shrink_to_fit();
  }
  // Still the first connection, which carries a small answer next.
  const uint64_t next =
      QVCreateBarHistoryDbRequest(session, Symbol("MSFT"), QVBarHistoryIntraday, 1, start, 3,
                                  static_cast<QVCursorType>(1), false, &OnBars);
  ASSERT_TRUE(QVSendRequest(session, next, 30000, nullptr));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Calls() == 2; }, 30s));
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  EXPECT_EQ(V(g_capture.id), next);
  EXPECT_EQ(g_capture.records.size(), 3u);
  EXPECT_EQ(qvtest::Recorder::Get().StatusValues(session), (std::vector<uint32_t>{3}));
}

}  // namespace
