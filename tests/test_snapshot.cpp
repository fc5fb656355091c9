// Snapshots: the request body, the re-encoding of every data type (legs
// included) into the callback's buffer, the cursor walk across symbols,
// items and failed symbols, hostile answers, and generated answers over the
// socket.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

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
using qvsim::SnapshotBlock;
using qvsim::SnapshotItem;
using namespace std::chrono_literals;

// Uses the same 'S' and 1 that Block passes to MakeWireSymbol, so requests and fabricated answers
// name their symbols alike.
_QVSYMBOL Symbol(const char* text) { return qvtest::Sym(text, 'S', 1, 0); }

// Reads width bytes as a little-endian number, taking the highest byte first: the bytes 45 23 give
// 0x23, then 0x2345. The width is at most 8, and callers assert the size of the body first,
// because the index is not checked here.
uint64_t Le(const Bytes& b, size_t at, size_t width) {
  uint64_t v = 0;
  for (size_t i = width; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

// Values in the answer buffer follow one another without padding, so a value may start at any
// address. Copying the bytes avoids a misaligned access; T has to be trivially copyable.
template <typename T>
T Read(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The item count field is left as SnapshotBlock sets it up, which lets the hostile test overwrite
// it with a false count afterwards.
SnapshotBlock Block(const char* text, std::vector<SnapshotItem> items, uint8_t status = 1) {
  SnapshotBlock b;
  b.symbol = qvsim::MakeWireSymbol(text, 'S', 1);
  b.status = status;
  b.items = std::move(items);
  return b;
}

// The argument order differs from the order of the struct's fields: status comes last here so that
// it can default to 1, but sits second in SnapshotItem.
SnapshotItem Item(uint16_t column, uint8_t type, Bytes value, uint8_t status = 1) {
  return SnapshotItem{column, status, type, std::move(value)};
}

// Success is expected even for cut or lying bodies: the decoder keeps what it could read and
// reports the rest through the complete flag. The check is an EXPECT because a fatal assertion
// cannot be used in a function that returns a value.
SnapshotAnswer Decode(const Bytes& body) {
  SnapshotAnswer a;
  EXPECT_TRUE(DecodeSnapshotAnswer(body.data(), static_cast<uint32_t>(body.size()), a));
  return a;
}

// The result points into a.buffer, so the answer has to outlive any parser built on it. An empty
// buffer becomes null, which the parser treats as having no responses.
_QVSNAPSHOTDB_RESPONSE* Blocks(SnapshotAnswer& a) {
  return a.buffer.empty() ? nullptr : reinterpret_cast<_QVSNAPSHOTDB_RESPONSE*>(a.buffer.data());
}

// Walks every symbol and item, touching each value, and returns the number
// of items seen; a walk must stay within the buffer.
size_t WalkAll(SnapshotAnswer& a) {
  QVSnapshotDbResponseParser p(Blocks(a), a.symbolCount);
  size_t items = 0;
  if (!p.MoveToFirstResponse()) return 0;
  const uint8_t* end = a.buffer.data() + a.buffer.size();
  do {
    if (!p.IsValid()) break;
    if (p.MoveToFirstDataItem()) {
      do {
        ++items;
        const uint8_t* v = static_cast<const uint8_t*>(p.GetDataItemData());
        // Equality is allowed because an item without a value that comes last has its data pointer
        // exactly one past the final byte.
        EXPECT_LE(v, end);
      } while (p.MoveToNextDataItem());
    }
  } while (p.MoveToNextResponse());
  return items;
}

// What the last callback saw, reduced to plain values and strings so that no pointer into the
// answer's buffer is kept after the callback returns.
struct Capture {
  std::mutex mutex;
  int calls = 0;
  uint32_t responseType = 0;
  bool blocksNull = true;
  uint32_t symbolCount = 0;
  std::vector<std::string> lines;  // symbol status and item columns, walked in the callback
};
// Global because the callback is a plain function whose arguments carry no user pointer. It
// outlives each test, so the fixture resets the call count.
Capture g_capture;

// Writes one line per symbol: first letter, status, then column/type for each item. An "MSFT"
// symbol with status 1 and column 100 of type 2 gives "M:1 100/2".
void OnSnapshot(uint64_t, QVSnapshotDbResponseType type, _QVSNAPSHOTDB_RESPONSE* blocks,
                uint32_t count) {
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  ++g_capture.calls;
  g_capture.responseType = type;
  g_capture.blocksNull = blocks == nullptr;
  g_capture.symbolCount = count;
  g_capture.lines.clear();
  QVSnapshotDbResponseParser p(blocks, count);
  // The summary fields are already stored here, so a failed answer with null blocks still counts
  // as a call and leaves the lines empty.
  if (!p.MoveToFirstResponse()) return;
  do {
    std::string line(1, static_cast<char>(p.GetSymbol()->symbol[0]));
    line += ":" + std::to_string(p.GetSymbolStatus());
    if (p.MoveToFirstDataItem()) {
      do {
        line += " " + std::to_string(p.GetDataItemColumnType()) + "/" +
                std::to_string(p.GetDataItemDataType());
      } while (p.MoveToNextDataItem());
    }
    g_capture.lines.push_back(line);
  } while (p.MoveToNextResponse());
}

// The fixture's session is never started. Tests read a request's body from the session's store, or
// hand an answer straight to the connection's handler, which keeps them free of socket timing.
class SnapshotTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // Only the count needs clearing, since each callback overwrites the other fields. The base
    // set-up runs first, before a session is made.
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    g_capture.calls = 0;
    session_ = MakeSession();
  }
  Session* S() { return SessionOf(session_); }
  // Tells whether the request is still open; a request that has been answered is no longer found
  // under its id.
  bool Stored(uint64_t id) {
    Request r;
    return S()->GetRequests()->Get(id, r);
  }
  // Takes the capture's mutex, which is not recursive, so it must not be called while the test
  // itself holds that lock.
  int Calls() {
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    return g_capture.calls;
  }
  uint64_t session_ = 0;
};

TEST_F(SnapshotTest, RequestListsSymbolsThenColumns) {
  _QVSYMBOL symbols[3] = {Symbol("AAA"), Symbol("BB"), Symbol("C")};
  const QVColumnType columns[2] = {static_cast<QVColumnType>(0x12345),
                                   QVColumnFutureSpreadDefinitionLegs};
  const uint64_t id = QVCreateSnapshotDbRequest(session_, symbols, 3, columns, 2, &OnSnapshot);
  Request r;
  ASSERT_TRUE(S()->GetRequests()->Get(id, r));
  EXPECT_EQ(r.GetMessageType(), 12u);
  const Bytes& b = r.GetBody();
  // 8 bytes of id, two 2-byte counts, 3 symbols of 35 bytes and 2 columns of 2 bytes: 12 + 105 + 4
  // = 121. The fixed offsets below rely on this size.
  ASSERT_EQ(b.size(), 121u);
  EXPECT_EQ(Le(b, 0, 8), id);
  EXPECT_EQ(Le(b, 8, 2), 3u);
  EXPECT_EQ(Le(b, 10, 2), 2u);
  for (int i = 0; i < 3; ++i) {
    Sorvanta::LONG_SYMBOL wire{};
    alignas(8) _QVSYMBOL aligned;  // the conversion reads UTF-16 units
    std::memcpy(&aligned, &symbols[i], sizeof aligned);
    Helpers::ConvertSymbol(aligned, wire);
    EXPECT_EQ(0, std::memcmp(b.data() + 12 + 35 * i, &wire, 35)) << i;
  }
  EXPECT_EQ(b[12 + 35], 'B');
  // The columns start after the symbols, at 12 + 3 * 35 = 117.
  EXPECT_EQ(Le(b, 117, 2), 0x2345u);  // the low 16 bits
  EXPECT_EQ(Le(b, 119, 2), 807u);

  // Null arrays are accepted when their counts are zero, leaving just the 12-byte head. A null
  // symbol array with a count of 1 is refused with id 0.
  const uint64_t none = QVCreateSnapshotDbRequest(session_, nullptr, 0, nullptr, 0, nullptr);
  ASSERT_TRUE(S()->GetRequests()->Get(none, r));
  EXPECT_EQ(r.GetBody().size(), 12u);
  EXPECT_EQ(QVCreateSnapshotDbRequest(session_, nullptr, 1, columns, 1, nullptr), 0u);
}

TEST_F(SnapshotTest, EveryDataTypeTakesItsPlaceInTheBuffer) {
  std::vector<qvsim::WireLeg> legs(2);
  legs[0].symbol = qvsim::MakeWireSymbol("ESZ4", 'S', 7);
  legs[0].attribute1 = 0xF1;
  legs[0].attribute2 = 0xF2;
  legs[0].price1 = {150, 2};
  legs[0].price2 = {7, 21};
  legs[1].symbol = qvsim::MakeWireSymbol("ESH5", 'S', 7);
  // The first eleven items use types 1 to 11 in order, so the value at index i has type i + 1. The
  // two items for column 807 have type 2 like a byte array, but their column makes them legs. At
  // 47 bytes a leg, 140 bytes hold two legs and 46 spare bytes, one short of a third.
  const std::vector<SnapshotItem> items = {
      Item(1, 1, qvsim::ByteValue(0xAB)),
      Item(2, 2, qvsim::ByteArrayValue({1, 2, 3})),
      Item(3, 3, qvsim::U32Value(0xDEADBEEF)),
      Item(4, 4, qvsim::U64Value(0x0102030405060708ULL)),
      Item(5, 5, qvsim::U32Value(static_cast<uint32_t>(-5))),
      Item(6, 6, qvsim::U64Value(static_cast<uint64_t>(-6))),
      Item(7, 7, qvsim::PriceValue({150, 2})),
      Item(8, 8, qvsim::StringValue("hello")),
      Item(9, 9, qvsim::UnicodeValue(u"\u00e9\u20ac")),
      Item(10, 10, qvsim::DateTimeValue(qvsim::EpochMicrosFromDate(2024, 2, 29, 12, 0, 1, 5))),
      Item(11, 11, qvsim::DoubleValue(2.25)),
      Item(807, 2, qvsim::LegsValue(legs)),      // L = 94
      Item(807, 2, qvsim::LegsValue(legs, 46)),  // L = 140: two whole legs
      Item(12, 42, {}),                          // unknown type: no value
      Item(13, 7, {}, 3),                        // status 3: no value
  };
  Bytes body = qvsim::SnapshotBody(9, 1, {Block("X", items)});
  SnapshotAnswer a = Decode(body);
  ASSERT_TRUE(V(a.complete));
  ASSERT_EQ(V(a.symbolCount), 1u);
  // A block head takes 69 bytes and each item head 12; the values follow in item order. The byte
  // array is a 4-byte count plus 3 bytes, "hello" has its zero, and each legs value is a 4-byte
  // length plus 2 entries of 86. The last two items add only their heads, for 678 bytes in all.
  const size_t expectedSize =
      69 + 12 * items.size() + 1 + 7 + 4 + 8 + 4 + 8 + 9 + 6 + 6 + 16 + 8 + (4 + 172) + (4 + 172);
  EXPECT_EQ(a.buffer.size(), expectedSize);

  QVSnapshotDbResponseParser p(Blocks(a), 1);
  ASSERT_TRUE(p.IsValid());
  EXPECT_EQ(p.GetDataItemCount(), items.size());
  ASSERT_TRUE(p.MoveToFirstDataItem());
  // The pointers are gathered first because the checks below also compare the distance between
  // neighbouring values, which shows that no padding slips in.
  std::vector<const uint8_t*> values;
  std::vector<uint32_t> types;
  do {
    values.push_back(static_cast<const uint8_t*>(p.GetDataItemData()));
    types.push_back(p.GetDataItemDataType());
  } while (p.MoveToNextDataItem());
  ASSERT_EQ(values.size(), items.size());
  EXPECT_EQ(values[0][0], 0xAB);
  EXPECT_EQ(Read<uint32_t>(values[1]), 3u);
  // The bytes start after the 4-byte count, so offset 6 is the third and last of them.
  EXPECT_EQ(values[1][6], 3);
  EXPECT_EQ(Read<uint32_t>(values[2]), 0xDEADBEEFu);
  EXPECT_EQ(Read<uint64_t>(values[3]), 0x0102030405060708ULL);
  EXPECT_EQ(Read<int32_t>(values[4]), -5);
  EXPECT_EQ(Read<int64_t>(values[5]), -6);
  const _QVPRICE price = Read<_QVPRICE>(values[6]);
  EXPECT_DOUBLE_EQ(V(price.value), 1.5);
  EXPECT_EQ(V(price.precision), 2);
  // The price takes 9 bytes and the head of the next item 12.
  EXPECT_EQ(values[7] - values[6], 9 + 12);
  EXPECT_STREQ(reinterpret_cast<const char*>(values[7]), "hello");
  EXPECT_EQ(Read<QVWCHAR>(values[8]), static_cast<QVWCHAR>(0xE9));
  EXPECT_EQ(Read<QVWCHAR>(values[8] + 2), static_cast<QVWCHAR>(0x20AC));
  EXPECT_EQ(Read<QVWCHAR>(values[8] + 4), 0);
  EXPECT_EQ(values[9] - values[8], 6 + 12);  // two units and a zero unit, then the next head
  const _QVTIME t = Read<_QVTIME>(values[9]);
  EXPECT_EQ(V(t.year), 2024);
  EXPECT_EQ(V(t.month), 2);
  EXPECT_EQ(V(t.day), 29);
  EXPECT_EQ(V(t.second), 1);
  EXPECT_EQ(V(t.microsecond), 5u);
  EXPECT_EQ(Read<double>(values[10]), 2.25);
  for (int legItem : {11, 12}) {
    SCOPED_TRACE(legItem);
    const uint8_t* v = values[legItem];
    // The leading number is a length in bytes, not a count of legs: 2 * 86 = 172. Both items must
    // give the same result, so the 46 spare bytes leave no trace.
    ASSERT_EQ(Read<uint32_t>(v), 172u);
    const SnapshotLegEntry e0 = Read<SnapshotLegEntry>(v + 4);
    EXPECT_EQ(V(e0.symbol.symbol[0]), u'E');
    EXPECT_EQ(V(e0.symbol.symbol[3]), u'4');
    EXPECT_EQ(V(e0.symbol.exchange), 7);
    EXPECT_EQ(V(e0.attribute1), 0xF1u);
    EXPECT_EQ(V(e0.attribute2), 0xF2);
    EXPECT_DOUBLE_EQ(V(e0.price1.value), 1.5);
    // The wire pair {7, 21} decodes to -0.7 with precision 1, so the second number carries the
    // sign as well as the number of decimals.
    EXPECT_DOUBLE_EQ(V(e0.price2.value), -0.7);
    EXPECT_EQ(V(e0.price2.precision), 1);
    const SnapshotLegEntry e1 = Read<SnapshotLegEntry>(v + 4 + 86);
    EXPECT_EQ(V(e1.symbol.symbol[3]), u'5');
    EXPECT_EQ(V(e1.attribute1), 0u);
  }
  EXPECT_EQ(types[13], 42u);
  EXPECT_EQ(values[14] - values[13], 12);  // the unknown type had no value
  EXPECT_EQ(values[14], a.buffer.data() + a.buffer.size());
  // A failed move leaves the cursor on the last item, which is why its status and column can still
  // be read afterwards.
  EXPECT_FALSE(p.MoveToNextDataItem());
  EXPECT_EQ(p.GetDataItemColumnStatus(), 3u);
  EXPECT_EQ(p.GetDataItemColumnType(), 13u);
}

TEST_F(SnapshotTest, WalkAcrossSymbolsItemsAndFailedSymbols) {
  const std::vector<SnapshotBlock> blocks = {
      Block("A", {Item(1, 9, qvsim::UnicodeValue(u"ab")), Item(2, 2, qvsim::ByteArrayValue({9})),
                  Item(3, 8, qvsim::StringValue("")), Item(4, 10, qvsim::DateTimeValue(1))}),
      Block("B", {Item(5, 7, {}, 3)}),  // only item has status 3
      Block("C", {}),                   // status 1, no item
      Block("D", {}, 2),                // failed symbol
      Block("E", {Item(6, 1, qvsim::ByteValue(1))}),
  };
  SnapshotAnswer a = Decode(qvsim::SnapshotBody(1, 1, blocks));
  ASSERT_EQ(V(a.symbolCount), 5u);
  QVSnapshotDbResponseParser p(Blocks(a), a.symbolCount);
  EXPECT_EQ(p.GetSymbolCount(), 5);
  // Moving on from any item of the first block lands on the second.
  ASSERT_TRUE(p.MoveToFirstDataItem());
  // Two moves from the first item reach the third of four, so the next symbol has to be found from
  // the middle of a block.
  ASSERT_TRUE(p.MoveToNextDataItem());
  ASSERT_TRUE(p.MoveToNextDataItem());
  const uint8_t* first = reinterpret_cast<const uint8_t*>(Blocks(a));
  ASSERT_TRUE(p.MoveToNextResponse());
  const uint8_t* second = reinterpret_cast<const uint8_t*>(p.GetSymbol());
  // The values are two units and a zero unit (6), a count and one byte (5), a lone zero (1) and a
  // time (16). With four heads of 12 the block is 145 bytes long.
  EXPECT_EQ(second - first, 69 + (12 + 6) + (12 + 5) + (12 + 1) + (12 + 16));
  EXPECT_EQ(V(p.GetSymbol()->symbol[0]), u'B');
  ASSERT_TRUE(p.MoveToFirstDataItem());
  EXPECT_FALSE(p.MoveToNextDataItem());
  EXPECT_EQ(p.GetDataItemColumnStatus(), QVFieldStatusUnavailable);
  // With status 3 there is no value, so the data pointer lies right behind the item's head, where
  // the next block begins.
  const uint8_t* afterHead = static_cast<const uint8_t*>(p.GetDataItemData());
  ASSERT_TRUE(p.MoveToNextResponse());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(p.GetSymbol()), afterHead);  // block C follows
  EXPECT_EQ(afterHead - second, 69 + 12);
  // In a block without items the item getters must return zero or null, not what the previous
  // block's item held.
  EXPECT_FALSE(p.MoveToFirstDataItem());
  EXPECT_EQ(p.GetDataItemCount(), 0);
  EXPECT_EQ(p.GetDataItemColumnType(), 0u);
  EXPECT_EQ(p.GetDataItemColumnStatus(), 0u);
  EXPECT_EQ(p.GetDataItemDataType(), 0u);
  EXPECT_EQ(p.GetDataItemData(), nullptr);
  const uint8_t* c = reinterpret_cast<const uint8_t*>(p.GetSymbol());
  ASSERT_TRUE(p.MoveToNextResponse());
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(p.GetSymbol()) - c, 69);
  EXPECT_EQ(p.GetSymbolStatus(), QVSymbolStatusInvalid);
  ASSERT_TRUE(p.MoveToNextResponse());
  EXPECT_EQ(V(p.GetSymbol()->symbol[0]), u'E');
  // A copy has a cursor of its own: p goes back to A while the copy stays on E. Assignment later
  // carries the position over.
  QVSnapshotDbResponseParser copy = p;
  EXPECT_FALSE(p.MoveToNextResponse());  // the cursor stays on the last
  EXPECT_EQ(V(p.GetSymbol()->symbol[0]), u'E');
  EXPECT_TRUE(p.IsValid());
  ASSERT_TRUE(p.MoveToFirstResponse());
  EXPECT_EQ(V(p.GetSymbol()->symbol[0]), u'A');
  EXPECT_EQ(V(copy.GetSymbol()->symbol[0]), u'E');
  copy = p;
  EXPECT_EQ(V(copy.GetSymbol()->symbol[0]), u'A');

  // A null buffer outweighs the count of 3: each move fails and the getters return null or zero.
  QVSnapshotDbResponseParser none(nullptr, 3);
  EXPECT_FALSE(none.IsValid());
  EXPECT_FALSE(none.MoveToFirstResponse());
  EXPECT_FALSE(none.MoveToNextResponse());
  EXPECT_FALSE(none.MoveToFirstDataItem());
  EXPECT_EQ(none.GetSymbol(), nullptr);
  EXPECT_EQ(none.GetDataItemData(), nullptr);
  EXPECT_EQ(none.GetSymbolStatus(), 0u);
}

TEST_F(SnapshotTest, FailedAnswersGiveNullAndCloseTheRequest) {
  _QVSYMBOL s = Symbol("A");
  const QVColumnType col = static_cast<QVColumnType>(1);
  for (uint8_t type : {2, 3}) {
    SCOPED_TRACE(static_cast<int>(type));
    const uint64_t id = QVCreateSnapshotDbRequest(session_, &s, 1, &col, 1, &OnSnapshot);
    // The body carries a well-formed block although the type reports a failure, so the null blocks
    // and zero count seen by the callback come from the type alone.
    const Bytes body =
        qvsim::SnapshotBody(id, type, {Block("A", {Item(1, 1, qvsim::ByteValue(1))})});
    S()->GetServerConnection()->HandleSnapshotDbResponse(body.data(),
                                                         static_cast<uint32_t>(body.size()));
    EXPECT_FALSE(Stored(id));
    // The lock ends with each pass of the loop, so Calls can take the mutex after it.
    std::lock_guard<std::mutex> lock(g_capture.mutex);
    EXPECT_EQ(V(g_capture.responseType), type);
    EXPECT_TRUE(V(g_capture.blocksNull));
    EXPECT_EQ(V(g_capture.symbolCount), 0u);
  }
  EXPECT_EQ(Calls(), 2);
  // Too short for the head: dropped and left to time out; no callback:
  // closed without a call.
  for (auto cb : {static_cast<QVSnapshotDbResponseCallback>(&OnSnapshot),
                  static_cast<QVSnapshotDbResponseCallback>(nullptr)}) {
    const uint64_t id = QVCreateSnapshotDbRequest(session_, &s, 1, &col, 1, cb);
    Bytes body = qvsim::SnapshotBody(id, 1, {});
    if (cb != nullptr) body.resize(10);
    S()->GetServerConnection()->HandleSnapshotDbResponse(body.data(),
                                                         static_cast<uint32_t>(body.size()));
    // The short body leaves its request open, while the full body closes the request without a
    // callback. Neither adds to the count of calls.
    EXPECT_EQ(Stored(id), cb != nullptr);
  }
  EXPECT_EQ(Calls(), 2);
}

// Each case gives the symbols and items that must survive. A damaged item is dropped while the
// items before it and its symbol stay.
TEST_F(SnapshotTest, HostileAnswersKeepOnlyWhatLiesWithinTheBody) {
  struct Case {
    const char* name;
    Bytes body;
    uint32_t symbols;
    size_t items;
  };
  SnapshotBlock lyingItems = Block("A", {Item(1, 1, qvsim::ByteValue(1))});
  lyingItems.itemCount = 60000;
  // Claims 0xFFFFFFF0 bytes but holds one. Adding 16 to that length in 32 bits wraps to 0, so a
  // bounds check on such a sum would let it through.
  const Bytes longArray = [] {
    Bytes v = qvsim::U32Value(0xFFFFFFF0u);
    v.push_back(1);
    return v;
  }();
  const Case cases[] = {
      {"symbol count lies", qvsim::SnapshotBody(1, 1, {Block("A", {})}, 65535), 1, 0},
      {"item count lies", qvsim::SnapshotBody(1, 1, {lyingItems}), 1, 1},
      {"byte array past the end",
       qvsim::SnapshotBody(1, 1,
                           {Block("A", {Item(1, 1, qvsim::ByteValue(1)), Item(2, 2, longArray)})}),
       1, 1},
      {"legs array past the end",
       qvsim::SnapshotBody(1, 1, {Block("A", {Item(807, 2, longArray)})}), 1, 0},
      {"text without its zero", qvsim::SnapshotBody(1, 1, {Block("A", {Item(1, 8, {'a', 'b'})})}),
       1, 0},
      {"unicode without its zero unit",
       qvsim::SnapshotBody(1, 1, {Block("A", {Item(1, 9, {'a', 0, 'b'})})}), 1, 0},
      {"symbol count below the blocks",
       qvsim::SnapshotBody(1, 1, {Block("A", {}), Block("B", {})}, 1), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotAnswer a = Decode(c.body);
    EXPECT_EQ(V(a.symbolCount), c.symbols);
    EXPECT_EQ(WalkAll(a), c.items);
  }
  // Every cut of an answer with all data types and legs.
  std::vector<SnapshotBlock> blocks;
  for (int s = 0; s < 3; ++s) {
    std::vector<SnapshotItem> items;
    for (uint16_t col = 800; col < 830; ++col) {
      items.push_back(qvsim::GenerateSnapshotItem(col, s));
    }
    blocks.push_back(Block("S", items));
  }
  const Bytes full = qvsim::SnapshotBody(1, 1, blocks);
  size_t previous = 0;
  // Starts at 11 because the test above shows a 10-byte body being refused.
  for (size_t n = 11; n <= full.size(); ++n) {
    // Each cut is copied into a vector of exactly n bytes, so a read beyond the cut would leave
    // the vector's data instead of finding the rest of the full body.
    SnapshotAnswer a = Decode(Bytes(full.begin(), full.begin() + n));
    const size_t items = WalkAll(a);
    // A longer cut may never yield fewer items than a shorter one.
    ASSERT_GE(items, previous) << n;
    previous = items;
    EXPECT_EQ(V(a.complete), n == full.size()) << n;
  }
  // Three symbols with the 30 columns 800 to 829 each.
  EXPECT_EQ(previous, 90u);
}

// Generated answers over the socket, with an invalid symbol among them.
TEST_F(SnapshotTest, GeneratedSnapshotFromTheServer) {
  qvsim::Server server;
  qvsim::HistoryService history(server);
  // This test starts a session of its own; the one from the fixture stays idle.
  const uint64_t session = MakeSession();
  ASSERT_TRUE(Start(session, server.Port()));
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session, 1));
  _QVSYMBOL symbols[3] = {Symbol("MSFT"), Symbol("BADX"), Symbol("IBM")};
  std::vector<QVColumnType> columns;
  // Twelve consecutive columns go through all eleven types, since the expected type is 1 + c % 11:
  // column 100 gives 2, 110 gives 1, and 111 gives 2 again.
  for (uint32_t c = 100; c < 112; ++c) columns.push_back(static_cast<QVColumnType>(c));
  columns.push_back(QVColumnFutureSpreadDefinitionLegs);
  const uint64_t id = QVCreateSnapshotDbRequest(session, symbols, 3, columns.data(),
                                                static_cast<uint16_t>(columns.size()), &OnSnapshot);
  ASSERT_TRUE(QVSendRequest(session, id, 30000, nullptr));
  // The wait polls through Calls, which locks for each look, so the test may take the mutex itself
  // only once the wait is over.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Calls() == 1; }, 10s));
  std::lock_guard<std::mutex> lock(g_capture.mutex);
  EXPECT_EQ(V(g_capture.responseType), 1u);
  ASSERT_EQ(V(g_capture.symbolCount), 3u);
  ASSERT_EQ(g_capture.lines.size(), 3u);
  // Both valid symbols must give the same text after their first letter. The invalid one between
  // them keeps its place in the answer but has status 2 and no items.
  std::string expected = ":1";
  for (uint32_t c = 100; c < 112; ++c) {
    expected += " " + std::to_string(c) + "/" + std::to_string(1 + c % 11);
  }
  expected += " 807/2";
  EXPECT_EQ(V(g_capture.lines[0]), "M" + expected);
  EXPECT_EQ(V(g_capture.lines[1]), "B:2");
  EXPECT_EQ(V(g_capture.lines[2]), "I" + expected);
  // Looks at the server's side as well: a single request arrived, with all 13 columns and 3
  // symbols, the invalid one included.
  const auto requests = history.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].columns.size(), columns.size());
  EXPECT_EQ(requests[0].symbols.size(), 3u);
}

}  // namespace
