// Symbol and generic lists: the request bodies (key widths and forms, time
// ranges), symbol-list answers with texts that do not parse and counts that
// lie, a chain of 10^5 options over the socket, the generic-list rows with
// every data type walked by the cursor, its edge cases, and rows cut short.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "qvsim/HistoryService.h"
#include "qvsim/ListService.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"
#include "wire/SymbolConversion.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;
using qvsim::GenericItem;
using qvsim::GenericRow;
using namespace std::chrono_literals;

// Widens char by char, which is right for ASCII text; bytes above 0x7F may be sign-extended, so
// the tests spell such units out as u"" literals.
std::u16string Units(const std::string& text) { return std::u16string(text.begin(), text.end()); }
// The pointer borrows from the string. In calls such as Q(u"K") the temporary lives until the end
// of the full expression, so the key can be read during the call but not after it.
const QVWCHAR* Q(const std::u16string& text) {
  return reinterpret_cast<const QVWCHAR*>(text.c_str());
}

using qvtest::Sym;

// Fields not given stay zero, and nothing is checked here, so a test can build month 13 on
// purpose.
_QVTIME Time(uint16_t y, uint16_t mo, uint16_t d, uint16_t h = 0) {
  _QVTIME t{};
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  return t;
}

// Reads eight bytes from the highest down, so 01 02 followed by six zero bytes gives 0x0201. There
// is no bounds check: b must hold at least at + 8 bytes.
uint64_t Le64(const Bytes& b, size_t at) {
  uint64_t v = 0;
  for (size_t i = 8; i-- > 0;) v = (v << 8) | b[at + i];
  return v;
}

// --- what the callbacks saw ---

std::mutex g_mutex;
// The null flag keeps a null pointer apart from an empty list, which the symbols vector alone
// could not do.
struct SymbolAnswer {
  uint64_t id = 0;
  bool null = false;
  std::vector<_QVSYMBOL> symbols;
};
// Guarded by g_mutex, because the socket tests poll it while an answer may still be arriving.
std::vector<SymbolAnswer> g_symbolAnswers;

void OnSymbols(uint64_t id, _QVSYMBOL* symbols, uint32_t count) {
  SymbolAnswer a;
  a.id = id;
  a.null = symbols == nullptr;
  // Copied so that the test can look at the symbols after the callback has returned.
  if (symbols != nullptr) a.symbols.assign(symbols, symbols + count);
  // The lock is taken once the answer is complete, so a polling test sees a whole answer or none.
  std::lock_guard<std::mutex> lock(g_mutex);
  g_symbolAnswers.push_back(std::move(a));
}

// One item as the cursor shows it, with its value copied out by its type.
struct SeenItem {
  uint32_t row = 0;
  uint32_t column = 0;
  uint32_t status = 0;
  uint32_t dataType = 0;
  Bytes value;
  size_t offset = 0;  // of the value from the first row
};
struct GenericAnswer {
  uint64_t id = 0;
  bool null = false;
  uint32_t rows = 0;
  std::vector<SeenItem> items;
  std::vector<size_t> rowStarts;  // offset of each row's first item head, less 2
};
std::vector<GenericAnswer> g_genericAnswers;

// Works out the size from the type and, for types 2, 8 and 9, from the bytes themselves. It must
// be called only where a value is present, since those three types read v until a length or a
// terminator is found.
size_t ValueLength(uint32_t type, const uint8_t* v) {
  switch (type) {
    case 1:
      return 1;
    case 2:
      // The first byte is the count of those that follow: 3, 9, 8, 7 is four bytes long.
      return 1 + v[0];
    case 3:
    case 5:
      return 4;
    case 4:
    case 6:
    case 11:
      return 8;
    case 7:
      return 9;
    case 8:
      return std::strlen(reinterpret_cast<const char*>(v)) + 1;
    case 9: {
      // A unit ends the text only if both its bytes are zero, as a letter such as 'z' has a zero
      // high byte. n counts bytes, so two letters give 4 + 2 = 6.
      size_t n = 0;
      while ((v[n] | v[n + 1]) != 0) n += 2;
      return n + 2;
    }
    case 10:
      return 16;
    default:
      return 0;
  }
}

// Records the answer entirely through the public cursor, so the tests that use this callback check
// the cursor and the row layout together. With null rows the first move fails and the lists stay
// empty.
void OnRows(uint64_t id, _QVGENERIC_LIST_ROW* rows, uint32_t count) {
  GenericAnswer a;
  a.id = id;
  a.null = rows == nullptr;
  a.rows = count;
  const uint8_t* base = reinterpret_cast<const uint8_t*>(rows);
  QVGenericListResponseParser p(rows, count);
  for (bool row = p.MoveToFirstRow(); row; row = p.MoveToNextRow()) {
    // The row's index is the number of starts stored so far, which is why an empty row has to
    // store an entry too.
    const uint32_t r = static_cast<uint32_t>(a.rowStarts.size());
    if (p.GetDataItemCount() == 0) {
      // An empty row has no item data to measure from, so it gets a marker in place of an offset.
      a.rowStarts.push_back(static_cast<size_t>(-1));
      continue;
    }
    // Arriving at a row already puts the cursor on its first item. The data follows the row's
    // 2-byte item count and the item's 12-byte head, so 14 bytes back is where the row starts.
    a.rowStarts.push_back(static_cast<const uint8_t*>(p.GetDataItemData()) - base - 14);
    for (bool item = p.MoveToFirstDataItem(); item; item = p.MoveToNextDataItem()) {
      SeenItem s;
      s.row = r;
      s.column = p.GetDataItemColumnType();
      s.status = p.GetDataItemColumnStatusType();
      s.dataType = p.GetDataItemDataType();
      const auto* v = static_cast<const uint8_t*>(p.GetDataItemData());
      s.offset = static_cast<size_t>(v - base);
      // With another status there is no value, and the data pointer may already be at the next
      // item's head, so measuring it would read bytes that belong to something else.
      if (s.status == 1) s.value.assign(v, v + ValueLength(s.dataType, v));
      a.items.push_back(s);
    }
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_genericAnswers.push_back(std::move(a));
}

// The public form of a wire value, as the row holds it.
Bytes PublicValue(const GenericItem& item) {
  // A failed item has no value bytes, which matches the empty value OnRows leaves for it.
  if (item.status != 1) return {};
  switch (item.dataType) {
    // The wire form is a 4-byte mantissa and a code byte. The code modulo 20 is the number of
    // decimals, and 20 or more means negative: mantissa 250 with code 22 is -2.5 with precision 2.
    // The public form is an 8-byte double and a precision byte, 9 bytes in all.
    case 7: {
      uint32_t mantissa;
      std::memcpy(&mantissa, item.value.data(), 4);
      const uint8_t code = item.value[4];
      double v = mantissa;
      // Dividing by ten step by step may round differently from a single division, so results are
      // best compared as doubles and not byte for byte.
      for (uint8_t i = 0; i < code % 20; ++i) v /= 10;
      _QVPRICE p{code >= 20 ? -v : v, static_cast<uint8_t>(code % 20)};
      Bytes out(9);
      std::memcpy(out.data(), &p, 9);
      return out;
    }
    // Eight bytes of epoch microseconds on the wire become a 16-byte _QVTIME in the row.
    case 10: {
      const _QVTIME t = Helpers::EpochMicrosToQVTime(Le64(item.value, 0));
      Bytes out(16);
      std::memcpy(out.data(), &t, 16);
      return out;
    }
    default:
      // The remaining known types keep their wire bytes. A type outside 1 to 11 gives nothing, in
      // line with ValueLength's 0.
      if (item.dataType >= 1 && item.dataType <= 11) return item.value;
      return {};
  }
}

// Gives each test a new session and empty answer lists. Requests are made through the public
// functions, and answers either go straight to the connection's handlers or come over a socket
// from the simulated server.
class ListsTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The answer lists are globals and outlive a test, so what an earlier one left must go before
    // new answers are counted.
    std::lock_guard<std::mutex> lock(g_mutex);
    g_symbolAnswers.clear();
    g_genericAnswers.clear();
    session_ = MakeSession();
  }
  // Returns an empty body when the request is no longer held, or never was.
  Bytes Body(uint64_t id) {
    Request r;
    if (!SessionOf(session_)->GetRequests()->Get(id, r)) return {};
    return r.GetBody();
  }
  // Relies on a built request having a body that is never empty: 75 bytes for a symbol list, 59
  // for a generic one.
  bool Pending(uint64_t id) { return !Body(id).empty(); }
  ServerConnection* C() { return SessionOf(session_)->GetServerConnection(); }
  // The length is passed apart from the body so that a test can present fewer bytes than the
  // buffer holds.
  void Symbols(const Bytes& body, size_t length) {
    C()->HandleSymbolListResponse(body.data(), static_cast<uint32_t>(length));
  }
  void Rows(const Bytes& body, size_t length) {
    C()->HandleGenericListResponse(body.data(), static_cast<uint32_t>(length));
  }
  // Returns a copy made under the lock, so the caller can walk it while further answers come in.
  std::vector<SymbolAnswer> SymbolAnswers() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_symbolAnswers;
  }
  std::vector<GenericAnswer> GenericAnswers() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_genericAnswers;
  }
  uint64_t session_ = 0;
};

// --- request bodies ---

TEST_F(ListsTest, SymbolListBodiesCarryTypeRangeAndKey) {
  const _QVTIME begin = Time(2024, 1, 2, 3);
  const _QVTIME end = Time(2024, 6, 30);
  const std::u16string key = u"XYZ";
  const uint64_t ranged = QVCreateSymbolListRequest(session_, QVSymbolListTypeFutureOptions, Q(key),
                                                    begin, end, &OnSymbols);
  const uint64_t plain = QVCreateSymbolListRequest(session_, static_cast<QVSymbolListType>(0x1208),
                                                   Q(key), &OnSymbols);
  const uint64_t invalid = QVCreateSymbolListRequest(
      session_, QVSymbolListTypeFutures, Q(key), Time(2024, 13, 1), Time(2024, 1, 1), &OnSymbols);
  ASSERT_NE(ranged, 0u);
  Bytes b = Body(ranged);
  // Eight bytes of request id, one of list type, eight each for begin and end, then a 50-byte key:
  // 8 + 1 + 8 + 8 + 50 = 75. The offsets 8, 9, 17 and 25 below follow from this.
  ASSERT_EQ(b.size(), 75u);
  EXPECT_EQ(Le64(b, 0), ranged);
  EXPECT_EQ(b[8], 3);
  EXPECT_EQ(Le64(b, 9), Helpers::QVTimeToEpochMicros(begin));
  EXPECT_EQ(Le64(b, 17), Helpers::QVTimeToEpochMicros(end));
  // The whole field is compared, so the padding after the key has to be zero as well.
  Bytes expectedKey(50, 0);
  std::memcpy(expectedKey.data(), "XYZ", 3);
  EXPECT_EQ(Bytes(b.begin() + 25, b.end()), expectedKey);

  b = Body(plain);
  ASSERT_EQ(b.size(), 75u);
  EXPECT_EQ(b[8], 0x08);  // the low byte of the type
  EXPECT_EQ(Le64(b, 9), 0u);
  EXPECT_EQ(Le64(b, 17), 0u);
  EXPECT_EQ(Bytes(b.begin() + 25, b.end()), expectedKey);

  b = Body(invalid);
  EXPECT_EQ(Le64(b, 9), 0u);  // a time that is not valid goes out as 0
  // A bad begin does not take the valid end with it, nor does it stop the request from being
  // built.
  EXPECT_NE(Le64(b, 17), 0u);
}

// sent holds the expected key bytes without their zero padding, and is left empty for keys that
// are refused.
struct KeyCase {
  const char* name;
  std::u16string key;
  bool accepted;
  std::string sent;
};

TEST_F(ListsTest, KeysOfFortyNineUnitsThatFitABytePass) {
  // Forty-nine units leave one zero byte in the 50-byte field. A unit passes if it fits a byte or
  // is a byte widened with its sign, so 0xFF80 goes out as 0x80. 0x0100 is refused: cut to its low
  // byte it would be a zero and end the key after "A".
  const KeyCase cases[] = {
      {"49 units", Units(std::string(49, 'k')), true, std::string(49, 'k')},
      {"50 units", Units(std::string(50, 'k')), false, ""},
      {"empty", u"", true, ""},
      {"latin byte", u"\u00e9t\u00e9", true, "\xe9t\xe9"},
      {"widened byte", u"A\uff80", true, "A\x80"},
      {"unit above a byte", u"A\u4e2d", false, ""},
      {"unit with a zero low byte", u"A\u0100B", false, ""},
  };
  for (const KeyCase& c : cases) {
    const uint64_t symbols =
        QVCreateSymbolListRequest(session_, QVSymbolListTypeSector, Q(c.key), &OnSymbols);
    const uint64_t generic =
        QVCreateGenericListRequest(session_, QVGenericListTypeFutureGroups, Q(c.key), &OnRows);
    EXPECT_EQ(symbols != 0, c.accepted) << c.name;
    EXPECT_EQ(generic != 0, c.accepted) << c.name;
    // A refused key yields id 0, so there is no body to look at.
    if (!c.accepted) continue;
    Bytes expected(50, 0);
    std::memcpy(expected.data(), c.sent.data(), c.sent.size());
    const Bytes s = Body(symbols);
    const Bytes g = Body(generic);
    ASSERT_EQ(s.size(), 75u);
    // The generic body carries no times: id 8, list type 1 and key 50 make 59, with the key at
    // offset 9.
    ASSERT_EQ(g.size(), 59u);
    EXPECT_EQ(Bytes(s.begin() + 25, s.end()), expected) << c.name;
    EXPECT_EQ(Bytes(g.begin() + 9, g.end()), expected) << c.name;
    EXPECT_EQ(Le64(g, 0), generic);
    EXPECT_EQ(g[8], 1);
  }
  // A null key is refused, whereas the empty key above is accepted. The cast selects the overload
  // that takes a key string.
  EXPECT_EQ(QVCreateSymbolListRequest(session_, QVSymbolListTypeSector,
                                      static_cast<const QVWCHAR*>(nullptr), &OnSymbols),
            0u);
  EXPECT_EQ(QVCreateGenericListRequest(session_, QVGenericListTypeFutureGroups, nullptr, &OnRows),
            0u);
}

TEST_F(ListsTest, TheSymbolOverloadsSendTheSymbolsKey) {
  const uint64_t plain =
      QVCreateSymbolListRequest(session_, QVSymbolListTypeEquityOptions, Sym(u"ABC"), &OnSymbols);
  const uint64_t ranged =
      QVCreateSymbolListRequest(session_, QVSymbolListTypeEquityOptions, Sym(u"ABC"),
                                Time(2024, 1, 1), Time(2024, 2, 1), &OnSymbols);
  // The longest name tried here: 30 letters and the 4-character suffix make 34, well within the 49
  // a key may have.
  const std::u16string thirty = Units(std::string(30, 'L'));
  const uint64_t full = QVCreateSymbolListRequest(session_, QVSymbolListTypeFutures,
                                                  Sym(thirty, 'F', 'C', 'U'), &OnSymbols);
  const uint64_t wide =
      QVCreateSymbolListRequest(session_, QVSymbolListTypeFutures, Sym(u"A\u4e2d"), &OnSymbols);
  for (const uint64_t id : {plain, ranged}) {
    const Bytes b = Body(id);
    ASSERT_EQ(b.size(), 75u);
    // Reading the key as a C string works because the field is padded with zeros.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 25)), "ABC_SQU");
  }
  EXPECT_EQ(Le64(Body(plain), 9), 0u);
  EXPECT_NE(Le64(Body(ranged), 9), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Body(full).data() + 25)),
            std::string(30, 'L') + "_FCU");
  EXPECT_EQ(wide, 0u);
}

// A plain TEST, so the fixture's set-up does not run and session 1 is just a number. The null
// callback is not what makes these fail: with the API up, a request without one is built, as a
// later test shows.
TEST(ListBuilders, NothingIsBuiltWithoutTheApi) {
  EXPECT_EQ(QVCreateSymbolListRequest(1, QVSymbolListTypeSector, Q(u"X"), nullptr), 0u);
  EXPECT_EQ(QVCreateSymbolListRequest(1, QVSymbolListTypeSector, Sym(u"X"), nullptr), 0u);
  EXPECT_EQ(QVCreateGenericListRequest(1, QVGenericListTypeFutureGroups, Q(u"X"), nullptr), 0u);
}

// --- symbol-list answers ---

struct SymbolListCase {
  const char* name;
  std::vector<std::string> texts;
  // What the answer claims, set independently of how many texts it really carries.
  int64_t count;
  size_t cut;  // bytes taken off the end of the body
  std::vector<std::string> decoded;
};

// The handler is called directly, so the callback has run by the time it returns and no waiting is
// needed.
TEST_F(ListsTest, SymbolListAnswersHandOnWhatParsesUpToTheCount) {
  const std::string a = qvsim::PlainSymbolText("AAA", 'S', 'Q', 'U');
  const std::string b = qvsim::OptionSymbolText("XYZ", 24, 1, 19, true, 15000, 2);
  const std::string c = qvsim::PlainSymbolText("CCC", 'I', ' ', 'U');
  // A text that does not parse is skipped and the ones after it still count, so three texts with a
  // bad middle one give two symbols. Cutting one byte removes the last text's terminator, and that
  // text is dropped even though its letters are all there.
  const SymbolListCase cases[] = {
      {"one does not parse", {a, "NOUNDERSCORE", c}, 3, 0, {a, c}},
      {"none", {}, 0, 0, {}},
      {"count above the texts", {a, b}, 1000000000, 0, {a, b}},
      {"count below the texts", {a, b, c}, 1, 0, {a}},
      {"last text without its zero byte", {a, b}, 2, 1, {a}},
      {"only texts that do not parse", {"", "X", "ABCDEF"}, 3, 0, {}},
  };
  for (const SymbolListCase& k : cases) {
    g_symbolAnswers.clear();
    const uint64_t id =
        QVCreateSymbolListRequest(session_, QVSymbolListTypeSector, Q(u"K"), &OnSymbols);
    const Bytes body = qvsim::SymbolListBody(id, k.texts, k.count);
    Symbols(body, body.size() - k.cut);
    const auto answers = SymbolAnswers();
    ASSERT_EQ(answers.size(), 1u) << k.name;
    EXPECT_EQ(answers[0].id, id);
    // When nothing could be decoded the callback still runs, with a null pointer instead of an
    // empty array.
    EXPECT_EQ(answers[0].null, k.decoded.empty()) << k.name;
    std::vector<std::string> seen;
    for (const _QVSYMBOL& s : answers[0].symbols) {
      // Symbols are turned back into text, so a case can be compared with the strings it was built
      // from.
      Sorvanta::LONG_SYMBOL l{};
      Helpers::ConvertSymbol(s, l);
      std::string text;
      LongSymbolToString(&l, text);
      seen.push_back(text);
    }
    EXPECT_EQ(seen, k.decoded) << k.name;
    // Even an answer that yields no symbol closes its request.
    EXPECT_FALSE(Pending(id)) << k.name;
  }
}

TEST_F(ListsTest, ShortOrForeignListAnswersLeaveTheRequestToTimeOut) {
  const uint64_t symbols =
      QVCreateSymbolListRequest(session_, QVSymbolListTypeSector, Q(u"K"), &OnSymbols);
  const uint64_t generic =
      QVCreateGenericListRequest(session_, QVGenericListTypeFutureGroups, Q(u"K"), &OnRows);
  Bytes s = qvsim::SymbolListBody(symbols, {"A_SQU"});
  Bytes g = qvsim::GenericListBody(generic, qvsim::GenerateGenericRows(2));
  // Eleven bytes have room for an 8-byte id but are still too short for an answer, and the 7 below
  // cannot even hold the id. Neither may close the request or reach the callback.
  Symbols(s, 11);
  Rows(g, 11);
  Symbols(s, 7);
  C()->HandleSymbolListResponse(nullptr, 0);
  C()->HandleGenericListResponse(nullptr, 0);
  // Each answer naming the other family's request.
  Bytes crossed = qvsim::SymbolListBody(generic, {"A_SQU"});
  Symbols(crossed, crossed.size());
  crossed = qvsim::GenericListBody(symbols, qvsim::GenerateGenericRows(2));
  Rows(crossed, crossed.size());
  EXPECT_TRUE(SymbolAnswers().empty());
  EXPECT_TRUE(GenericAnswers().empty());
  // Both requests must survive all of the above, including the well-formed answers that carried a
  // pending id of the wrong family.
  EXPECT_TRUE(Pending(symbols));
  EXPECT_TRUE(Pending(generic));
  // Without a callback the answer just closes the request.
  const uint64_t silent =
      QVCreateSymbolListRequest(session_, QVSymbolListTypeSector, Q(u"K"),
                                static_cast<QVSymbolListResponseCallback>(nullptr));
  s = qvsim::SymbolListBody(silent, {"A_SQU"});
  Symbols(s, s.size());
  EXPECT_FALSE(Pending(silent));
}

TEST_F(ListsTest, AChainOfAHundredThousandOptionsArrivesWhole) {
  qvsim::Server server;
  qvsim::ListService lists(server);
  // Set before the session connects, so the service has its size when the request comes.
  lists.SetChainSize(100000);
  ASSERT_TRUE(Start(session_, server.Port()));
  // The request is sent only after the session has reported a status.
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session_, 1));
  const uint64_t id =
      QVCreateSymbolListRequest(session_, QVSymbolListTypeEquityOptions, Sym(u"XYZ"), &OnSymbols);
  ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return SymbolAnswers().size() == 1; }, 20s));
  // Checked with ASSERT because the next lines index the first entry.
  ASSERT_EQ(lists.Requests().size(), 1u);
  EXPECT_EQ(lists.Requests()[0].key, "XYZ_SQU");
  EXPECT_TRUE(lists.Requests()[0].wellFormed);
  const std::vector<std::string> chain = lists.Chain("XYZ_SQU");
  const auto answers = SymbolAnswers();
  ASSERT_EQ(answers[0].symbols.size(), chain.size());
  for (size_t i = 0; i < chain.size(); ++i) {
    Sorvanta::LONG_SYMBOL l{};
    Helpers::ConvertSymbol(answers[0].symbols[i], l);
    std::string text;
    // ASSERT stops at the first mismatch, where EXPECT could print a failure for each of the
    // 100000 symbols.
    ASSERT_TRUE(LongSymbolToString(&l, text)) << i;
    ASSERT_EQ(text, chain[i]) << i;
  }
}

// --- generic lists ---

TEST_F(ListsTest, GeneratedRowsOfEveryDataTypeWalkItemByItem) {
  qvsim::Server server;
  qvsim::ListService lists(server);
  lists.SetGenericRowCount(30);
  ASSERT_TRUE(Start(session_, server.Port()));
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session_, 1));
  const uint64_t id =
      QVCreateGenericListRequest(session_, QVGenericListTypeFutureSpreadGroups, Q(u"ES"), &OnRows);
  ASSERT_TRUE(QVSendRequest(session_, id, 30000, nullptr));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return GenericAnswers().size() == 1; }, 10s));
  EXPECT_EQ(lists.Requests()[0].key, "ES");
  EXPECT_EQ(lists.Requests()[0].listType, 3);
  // Builds the expected rows anew, which relies on the generator giving the same rows for the same
  // count as the service sent.
  const std::vector<GenericRow> rows = qvsim::GenerateGenericRows(30);
  const GenericAnswer a = GenericAnswers()[0];
  EXPECT_EQ(a.rows, 30u);
  // Runs through the flat item list across all rows, while r and the item's place follow the
  // nested expected rows.
  size_t k = 0;
  for (size_t r = 0; r < rows.size(); ++r) {
    for (const GenericItem& item : rows[r]) {
      ASSERT_LT(k, a.items.size());
      const SeenItem& s = a.items[k++];
      EXPECT_EQ(s.row, r);
      EXPECT_EQ(s.column, item.column);
      EXPECT_EQ(s.status, item.status);
      EXPECT_EQ(s.dataType, item.dataType);
      const Bytes expected = PublicValue(item);
      // Prices are compared as numbers because the last bits of the double may differ. If a size
      // is not 9 the else branch compares the bytes, so a malformed price fails there instead of
      // being read past its end.
      if (item.dataType == QVDataPrice && s.value.size() == 9 && expected.size() == 9) {
        _QVPRICE seen, wanted;
        std::memcpy(&seen, s.value.data(), 9);
        std::memcpy(&wanted, expected.data(), 9);
        EXPECT_DOUBLE_EQ(seen.value, wanted.value) << "row " << r;
        EXPECT_EQ(seen.precision, wanted.precision) << "row " << r;
      } else {
        EXPECT_EQ(s.value, expected) << "row " << r << " column " << item.column;
      }
    }
  }
  // Catches surplus items after the last expected one, which the loop itself would not notice.
  EXPECT_EQ(k, a.items.size());
}

TEST_F(ListsTest, ARowsLengthFollowsFromItsItems) {
  const GenericRow first = {
      GenericItem{1, 1, 2, qvsim::GenericByteArrayValue({9, 8, 7})},
      GenericItem{2, 1, 7, qvsim::PriceValue(qvsim::WirePrice{250, 22})},
      GenericItem{3, 1, 9, qvsim::UnicodeValue(u"\u00e9z")},
  };
  // Status 2 marks the failed item. It is placed before another item so that a wrongly skipped
  // length would shift what follows.
  const GenericRow second = {GenericItem{4, 2, 8, {}}, GenericItem{5, 1, 1, {0x42}}};
  const uint64_t id =
      QVCreateGenericListRequest(session_, QVGenericListTypeFutureGroups, Q(u"K"), &OnRows);
  const Bytes body = qvsim::GenericListBody(id, {first, second});
  Rows(body, body.size());
  const auto a = GenericAnswers().at(0);
  ASSERT_EQ(a.rows, 2u);
  ASSERT_EQ(a.rowStarts.size(), 2u);
  EXPECT_EQ(a.rowStarts[0], 0u);
  // The first row takes 2 + 16 + 21 + 18 = 57 bytes. The sizes are those of the public form: the
  // price counts 9 bytes, and the two-letter text 6 with its zero unit.
  EXPECT_EQ(a.rowStarts[1], 2u + (12 + 4) + (12 + 9) + (12 + 6));
  ASSERT_EQ(a.items.size(), 5u);
  // The failed item is its head alone: its data points just past it, where
  // the next item's head starts.
  EXPECT_EQ(a.items[3].status, 2u);
  EXPECT_EQ(a.items[3].offset, a.rowStarts[1] + 2 + 12);
  EXPECT_EQ(a.items[4].offset, a.items[3].offset + 12);
  EXPECT_EQ(a.items[4].value, Bytes{0x42});
  _QVPRICE price;
  std::memcpy(&price, a.items[1].value.data(), sizeof price);
  EXPECT_DOUBLE_EQ(price.value, -2.5);
  EXPECT_EQ(price.precision, 2);
}

TEST_F(ListsTest, TheCursorStopsAtTheEndsAndReadsNothingOfAnEmptyRow) {
  // A cursor over nothing must answer all moves with false and all getters with zero or null.
  QVGenericListResponseParser none(nullptr, 0);
  EXPECT_FALSE(none.IsValid());
  EXPECT_FALSE(none.MoveToFirstRow());
  EXPECT_FALSE(none.MoveToNextRow());
  EXPECT_FALSE(none.MoveToFirstDataItem());
  EXPECT_FALSE(none.MoveToNextDataItem());
  EXPECT_EQ(none.GetRowsCount(), 0u);
  EXPECT_EQ(none.GetDataItemCount(), 0);
  EXPECT_EQ(none.GetDataItemColumnType(), 0u);
  EXPECT_EQ(none.GetDataItemColumnStatusType(), 0u);
  EXPECT_EQ(none.GetDataItemDataType(), 0u);
  EXPECT_EQ(none.GetDataItemData(), nullptr);

  // Row 0 has no item; row 1 one byte item.
  uint8_t buffer[2 + 2 + 12 + 1] = {0, 0, 1, 0, 7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0x5A};
  auto* rows = reinterpret_cast<_QVGENERIC_LIST_ROW*>(buffer);
  QVGenericListResponseParser p(rows, 2);
  EXPECT_TRUE(p.IsValid());
  EXPECT_EQ(p.GetRowsCount(), 2u);
  // The cursor stands on the first row from construction, without a call to MoveToFirstRow.
  EXPECT_EQ(p.GetDataItemCount(), 0);
  EXPECT_EQ(p.GetDataItemColumnType(), 0u);  // not the next row's 7
  EXPECT_EQ(p.GetDataItemData(), nullptr);
  EXPECT_FALSE(p.MoveToNextDataItem());
  ASSERT_TRUE(p.MoveToNextRow());
  EXPECT_EQ(p.GetDataItemColumnType(), 7u);
  EXPECT_EQ(p.GetDataItemDataType(), QVDataByte);
  EXPECT_EQ(*static_cast<const uint8_t*>(p.GetDataItemData()), 0x5A);
  // At the last item and row the moves fail and the cursor stays.
  EXPECT_FALSE(p.MoveToNextDataItem());
  EXPECT_FALSE(p.MoveToNextRow());
  EXPECT_TRUE(p.IsValid());
  EXPECT_EQ(p.GetDataItemColumnType(), 7u);
  QVGenericListResponseParser copy(nullptr, 0);
  // Assignment takes over the position as well as the rows. Afterwards the two are independent:
  // moving the copy back to row 0 leaves p on row 1.
  copy = p;
  EXPECT_EQ(copy.GetDataItemColumnType(), 7u);
  ASSERT_TRUE(copy.MoveToFirstRow());
  EXPECT_EQ(copy.GetDataItemCount(), 0);
  EXPECT_EQ(p.GetDataItemColumnType(), 7u);
}

struct CutCase {
  const char* name;
  size_t cut;  // bytes off the end of the body
  // The row count written into the body; with -1 the true number of rows is announced.
  int64_t announced;
  uint32_t rows;
};

TEST_F(ListsTest, RowsCutShortAreNotHandedOn) {
  const std::vector<GenericRow> rows = {
      {GenericItem{1, 1, 8, qvsim::StringValue("first")}},
      {GenericItem{1, 1, 4, qvsim::U64Value(1)}},
      {GenericItem{1, 2, 8, {}}, GenericItem{2, 1, 8, qvsim::StringValue("last")}},
  };
  // The last row takes 15 bytes on the wire: row head 2, two item heads of 4, and "last" with its
  // zero 5. Cutting 11 leaves half of the failed item's head, cutting 14 leaves one byte of the
  // row head, and cutting 18 takes the whole row and 3 bytes of the number before it, so one row
  // remains. A row is handed on whole or not at all.
  const CutCase cases[] = {
      {"whole", 0, -1, 3},
      {"string without its zero byte", 1, -1, 2},
      {"item head cut", 4 + 5 + 2, -1, 2},
      {"value cut", 15 + 3, -1, 1},
      {"row head cut", 14, -1, 2},
      {"count above the rows", 0, 1000000, 3},
      {"count below the rows", 0, 1, 1},
      {"no rows", 0, 0, 0},
  };
  for (const CutCase& c : cases) {
    g_genericAnswers.clear();
    const uint64_t id =
        QVCreateGenericListRequest(session_, QVGenericListTypeFutureGroups, Q(u"K"), &OnRows);
    const Bytes body = qvsim::GenericListBody(id, rows, c.announced);
    Rows(body, body.size() - c.cut);
    const auto answers = GenericAnswers();
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].rows, c.rows) << c.name;
    EXPECT_EQ(answers[0].null, c.rows == 0) << c.name;
    EXPECT_EQ(answers[0].rowStarts.size(), c.rows) << c.name;
    // A shortened answer is still final: the request is closed and the lost rows are not waited
    // for.
    EXPECT_FALSE(Pending(id));
  }
}

}  // namespace

namespace {

// The simulated server's scripted bodies reach the handlers over the socket
// as the direct calls above do.
TEST_F(ListsTest, ScriptedHostileAnswersOverTheSocket) {
  qvsim::Server server;
  qvsim::ListService lists(server);
  lists.SetScript(qvsim::kSymbolListRequestType, [](const qvsim::ListRequest& r) {
    qvsim::Reply reply;
    reply.type = qvsim::kSymbolListAnswerType;
    // Announces far more than the three texts present, and the middle one does not parse, so two
    // symbols are expected.
    reply.body = qvsim::SymbolListBody(r.requestId, {"A_SQU", "garbage", "B_SQU"}, 4000000000);
    return std::vector<qvsim::Reply>{reply};
  });
  lists.SetScript(qvsim::kGenericListRequestType, [](const qvsim::ListRequest& r) {
    qvsim::Reply reply;
    reply.type = qvsim::kGenericListAnswerType;
    // Five rows under a count of 70000; with the last one cut, four are expected.
    reply.body = qvsim::GenericListBody(r.requestId, qvsim::GenerateGenericRows(5), 70000);
    reply.body.resize(reply.body.size() - 3);  // the last row cut short
    return std::vector<qvsim::Reply>{reply};
  });
  ASSERT_TRUE(Start(session_, server.Port()));
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session_, 1));
  const uint64_t s =
      QVCreateSymbolListRequest(session_, QVSymbolListTypeSector, Q(u"K"), &OnSymbols);
  const uint64_t g =
      QVCreateGenericListRequest(session_, QVGenericListTypeFutureGroups, Q(u"K"), &OnRows);
  ASSERT_TRUE(QVSendRequest(session_, s, 30000, nullptr));
  ASSERT_TRUE(QVSendRequest(session_, g, 30000, nullptr));
  // Waits for both answers together, so the test does not depend on which comes first.
  ASSERT_TRUE(qvtest::WaitUntil(
      [&] { return SymbolAnswers().size() == 1 && GenericAnswers().size() == 1; }, 10s));
  EXPECT_EQ(SymbolAnswers()[0].symbols.size(), 2u);
  EXPECT_EQ(GenericAnswers()[0].rows, 4u);
}

}  // namespace
