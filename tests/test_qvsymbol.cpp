// The automation server's symbol text class: parsing, rendering, the case
// rule, option helpers, key text, and round trips through the client
// library's symbol conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "GuidText.h"
#include "QVSymbol.h"
#include "QuorvelServerAPI.h"

namespace {

QVWSTRING W(const std::string& s) {
  QVWSTRING out;
  // The step through unsigned char stops sign extension: byte 0xE9 becomes 0x00E9 and not 0xFFE9.
  for (char c : s) out.push_back(static_cast<QVWCHAR>(static_cast<unsigned char>(c)));
  return out;
}

std::string N(const QVWSTRING& s) {
  std::string out;
  // A zero character becomes '~', so that a zero inside the text shows in a comparison. Characters
  // above 0xFF lose their upper byte, which the ASCII texts here do not meet.
  for (QVWCHAR c : s) out.push_back(c == 0 ? '~' : static_cast<char>(c));
  return out;
}

struct LocalDay {
  int year, month, day, hour, minute, second;
};

// Expiration dates are checked in local time, so the expected days hold in whatever time zone the
// tests run.
LocalDay ToLocal(std::time_t t) {
  std::tm tm = {};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

struct ParseCase {
  const char* input;
  char type;
  const char* stored;
  char exchange;
  char country;
};

// The stored symbol and bytes for each input; the weekly form keeps its own
// day (see QVSymbol::ParseText).
const ParseCase kParseCases[] = {
    {"IBM", 'S', "IBM", ' ', 'U'},
    {"ibm", 'S', "IBM", ' ', 'U'},
    {"Ibm", 'S', "Ibm", ' ', 'U'},
    {"brk.b", 'S', "brk.b", ' ', 'U'},
    {"#EUR/USD", 'C', "EUR/USD", 'F', 'I'},
    {"$SPX@W", 'I', "SPX", 'W', 'U'},
    {"IBM@N/C", 'S', "IBM", 'N', 'C'},
    {"IBM@/C", 'S', "IBM", ' ', 'C'},
    {"IBM@", 'S', "IBM", ' ', 'U'},
    {"IBM@n", 'S', "IBM", 'n', 'U'},
    {"#EUR/USD@/U", 'C', "EUR/USD", 'F', 'U'},
    {".IBM_1501C150", 'O', "IBM_150100C150", ' ', 'U'},
    {"./ES_1503C950", 'P', "ES_150300C950", ' ', 'U'},
    {".IBM_150116C150", 'O', "IBM_150116C150", ' ', 'U'},
    {".IBM_1501W3C150", 'O', "IBM_1501W3C150", ' ', 'U'},
    {".ibm_1501", 'O', "ibm_150100", ' ', 'U'},
    {".IBM_15", 'O', "IBM_15", ' ', 'U'},
    {"/ESH5", 'F', "ESH5", ' ', 'U'},
    {"&ESH5-ESM5", 'D', "ESH5-ESM5", ' ', 'U'},
    {"^VFINX", 'S', "^VFINX", ' ', 'U'},
    {"./", 'P', "", ' ', 'U'},
};

TEST(QVSymbolParse, TableOfInputs) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.input);
    const QVSymbol s(W(c.input));
    EXPECT_EQ(s.GetType(), static_cast<uint8_t>(c.type));
    EXPECT_EQ(N(s.GetSymbolText()), c.stored);
    EXPECT_EQ(s.GetExchange(), static_cast<uint8_t>(c.exchange));
    EXPECT_EQ(s.GetCountry(), static_cast<uint8_t>(c.country));
  }
}

TEST(QVSymbolParse, EmptyAndLoneDotGiveTheAllZeroSymbol) {
  // The comparison covers the whole struct, so type, exchange and country must be zero too. "./"
  // in the table above differs: it gets type P and the default exchange and country.
  const _QVSYMBOL zero = {};
  for (const char* text : {"", "."}) {
    const QVSymbol s(W(text));
    EXPECT_EQ(std::memcmp(s.GetSymbol(), &zero, sizeof zero), 0) << text;
  }
  // The cast selects the constructor that takes a pointer; a null one must act like empty text.
  const QVSymbol fromNull(static_cast<const QVWCHAR*>(nullptr));
  EXPECT_EQ(std::memcmp(fromNull.GetSymbol(), &zero, sizeof zero), 0);
}

TEST(QVSymbolParse, ThirtyFiveCharactersKeepTheFirstThirtyWithoutTerminator) {
  // 26 letters and nine digits. The first thirty end at "0123", so the digits 4 to 8 are dropped.
  const std::string text = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678";
  const QVSymbol s(W(text));
  EXPECT_EQ(N(s.GetSymbolText()), text.substr(0, 30));
  EXPECT_NE(s.GetSymbol()->symbol[29], 0);
  // Exactly thirty, rendered and keyed without reading past the field.
  EXPECT_EQ(N(s.FormatText(false, false, false)), text.substr(0, 30));
  // After the text the key holds a star and then type, exchange and country, here S, a space and
  // U.
  EXPECT_EQ(N(QVSymbol::ToKeyText(s)), text.substr(0, 30) + "*S U");
}

TEST(QVSymbolParse, CaseRule) {
  // Text is raised to upper case only when every character is a lower-case letter. One capital,
  // digit or underscore leaves it as typed.
  struct {
    const char* in;
    const char* stored;
  } cases[] = {{"abc", "ABC"}, {"aBc", "aBc"}, {"ab1", "ab1"},
               {"AB1", "AB1"}, {"a_b", "a_b"}, {"123", "123"}};
  for (const auto& c : cases) EXPECT_EQ(N(QVSymbol(W(c.in)).GetSymbolText()), c.stored) << c.in;
}

TEST(QVSymbolParse, TypeLetterConstructorAndRawConstructor) {
  const QVSymbol typed(W("ibm"), 'B');
  EXPECT_EQ(typed.GetType(), 'B');
  EXPECT_EQ(N(typed.GetSymbolText()), "IBM");
  // The four-argument form takes the text as it stands: no case rule, and "@x" stays in the text
  // instead of setting the exchange.
  const QVSymbol raw(W("ibm@x"), 'S', 'Q', 'U');
  EXPECT_EQ(N(raw.GetSymbolText()), "ibm@x");
  EXPECT_EQ(raw.GetExchange(), 'Q');
}

TEST(QVSymbolRender, PrefixExchangeAndCountry) {
  const QVSymbol ibm(W("IBM"));
  // The flags are, in order, prefix, exchange and country. A space exchange is written out, giving
  // "IBM@ ", and a country without the exchange still needs the '@', giving "IBM@/U".
  EXPECT_EQ(N(ibm.FormatText(true, false, false)), "IBM");
  EXPECT_EQ(N(ibm.FormatText(true, true, false)), "IBM@ ");
  EXPECT_EQ(N(ibm.FormatText(true, true, true)), "IBM@ /U");
  EXPECT_EQ(N(ibm.FormatText(false, false, true)), "IBM@/U");
  struct {
    const char* in;
    const char* out;
  } prefixed[] = {{"$SPX", "$SPX"},
                  {"#EUR/USD", "#EUR/USD"},
                  {"/ESH5", "/ESH5"},
                  {"&ESH5-ESM5", "&ESH5-ESM5"},
                  {".IBM_1501C150", ".IBM_1501C150"},
                  {"./ES_1503C950", "./ES_1503C950"},
                  {".IBM_150116C150", ".IBM_150116C150"},
                  {".IBM_1501W3C150", ".IBM_1501W3C150"}};
  // For a monthly option, rendering undoes what parsing inserted: the stored 150100 appears as
  // 1501 again.
  for (const auto& c : prefixed) {
    EXPECT_EQ(N(QVSymbol(W(c.in)).FormatText(true, false, false)), c.out) << c.in;
  }
}

TEST(QVSymbolRender, ZeroExchangeOrCountryIsKeptAsACharacter) {
  QVSymbol s(W("IBM"));
  s.SetExchange(0);
  const QVWSTRING text = s.FormatText(false, true, true);
  // I, B, M, '@', a zero, '/' and U make seven. The zero sits inside the string, so code that
  // stops at the first zero would lose the country.
  ASSERT_EQ(text.size(), 7u);
  EXPECT_EQ(N(text), "IBM@~/U");
  s.SetCountry(0);
  EXPECT_EQ(N(s.FormatText(false, true, true)), "IBM@~/~");
}

TEST(QVSymbolOptions, MonthlyDailyAndWeekly) {
  const QVSymbol monthly(W(".IBM_1501C150"));
  // The inserted day 00 does not count as a day. The expiration is then the last second of the
  // month, 31 January 23:59:59.
  EXPECT_FALSE(monthly.HasExpirationDay());
  EXPECT_FALSE(monthly.IsWeeklyOption());
  EXPECT_EQ(monthly.GetOptionType(), 'C');
  LocalDay d = ToLocal(monthly.GetExpirationDate());
  EXPECT_EQ(d.year, 2015);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 31);
  EXPECT_EQ(d.hour, 23);
  EXPECT_EQ(d.minute, 59);
  EXPECT_EQ(d.second, 59);

  const QVSymbol daily(W(".IBM_150116C150"));
  EXPECT_TRUE(daily.HasExpirationDay());
  EXPECT_EQ(daily.GetOptionType(), 'C');
  EXPECT_DOUBLE_EQ(daily.GetStrikePrice(), 150.0);
  d = ToLocal(daily.GetExpirationDate());
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 16);

  // The Saturdays of January 2015 are 3, 10, 17, 24 and 31, so W3 expires on the 17th.
  const QVSymbol weekly(W(".IBM_1501W3C150"));
  EXPECT_TRUE(weekly.IsWeeklyOption());
  EXPECT_TRUE(weekly.HasExpirationDay());
  EXPECT_EQ(weekly.GetOptionType(), 'C');
  EXPECT_DOUBLE_EQ(weekly.GetStrikePrice(), 150.0);
  d = ToLocal(weekly.GetExpirationDate());
  EXPECT_EQ(d.year, 2015);
  EXPECT_EQ(d.month, 1);
  EXPECT_EQ(d.day, 17);

  const QVSymbol futureOption(W("./ES_1503P950.5"));
  EXPECT_EQ(futureOption.GetOptionType(), 'P');
  EXPECT_DOUBLE_EQ(futureOption.GetStrikePrice(), 950.5);
  d = ToLocal(futureOption.GetExpirationDate());
  EXPECT_EQ(d.month, 3);
  EXPECT_EQ(d.day, 31);
}

TEST(QVSymbolOptions, WeeklyOrdinalsAndImpossibleDates) {
  // n of 0 and 1 are the first Saturday, past the month's Saturdays the last.
  struct {
    // February 2015 has four Saturdays, the last on the 28th, so both W5 and W9 end there. January
    // has a fifth, so W5 is the 31st.
    const char* in;
    int day;
  } weeks[] = {{".IBM_1501W0C1", 3},
               {".IBM_1501W1C1", 3},
               {".IBM_1501W5C1", 31},
               {".IBM_1502W5C1", 28},
               {".IBM_1502W9C1", 28}};
  for (const auto& w : weeks)
    EXPECT_EQ(ToLocal(QVSymbol(W(w.in)).GetExpirationDate()).day, w.day) << w.in;
  EXPECT_EQ(QVSymbol(W(".IBM_1513C1")).GetExpirationDate(), 0);
  // 31 February is refused and not rolled over into March, as mktime alone would do.
  EXPECT_EQ(QVSymbol(W(".IBM_150231C1")).GetExpirationDate(), 0);
  EXPECT_EQ(QVSymbol(W("IBM_150116C150")).GetExpirationDate(), 0);  // a stock
  EXPECT_DOUBLE_EQ(QVSymbol(W("IBM_150116C150")).GetStrikePrice(), 0.0);
  EXPECT_EQ(QVSymbol(W("IBM")).GetOptionType(), 0);
  // An underscore too far right for the day's two characters.
  const QVSymbol late(W(".ABCDEFGHIJKLMNOPQRSTUVWXY_150116C1"));
  EXPECT_FALSE(late.HasExpirationDay());
  EXPECT_EQ(late.GetExpirationDate(), 0);
}

TEST(QVSymbolOptions, MakeOptionSymbolAndUnderlying) {
  std::tm tm = {};
  // tm_year counts from 1900 and tm_mon from 0, so this is 16 January 2015. Noon keeps the date
  // clear of midnight, and tm_isdst of -1 lets mktime work out daylight saving.
  tm.tm_year = 115;
  tm.tm_mon = 0;
  tm.tm_mday = 16;
  tm.tm_hour = 12;
  tm.tm_isdst = -1;
  const std::time_t expiry = std::mktime(&tm);
  QVSymbol s;
  s.MakeOptionSymbol('O', W("IBM"), expiry, 'C', 150.0);
  // Unlike parsing, which turns the prefix into the type, this leaves the prefix in the symbol
  // text. GetUnderlying must therefore cope with both forms, as the checks below show.
  EXPECT_EQ(N(s.GetSymbolText()), ".IBM_150116C150");
  EXPECT_EQ(N(s.GetUnderlying()), "IBM");
  s.MakeOptionSymbol('P', W("ES"), expiry, 'P', 950.25);
  EXPECT_EQ(N(s.GetSymbolText()), "./ES_150116P950.25");
  EXPECT_EQ(N(s.GetUnderlying()), "ES");
  EXPECT_EQ(N(QVSymbol(W(".IBM_150116C150")).GetUnderlying()), "IBM");
  EXPECT_EQ(N(QVSymbol(W("IBM")).GetUnderlying()), "");
}

TEST(QVSymbolKeys, KeyTextRoundTrip) {
  const QVSymbol ibm(W("IBM@N"));
  EXPECT_EQ(N(QVSymbol::ToKeyText(ibm)), "IBM*SNU");
  EXPECT_EQ(N(QVSymbol::ToKeyText(*ibm.GetSymbol())), "IBM*SNU");
  EXPECT_TRUE(QVSymbol::FromKeyText(W("IBM*SNU")) == ibm);
  // Text without a star is no key, and gives the default symbol instead of one named IBM.
  EXPECT_TRUE(QVSymbol::FromKeyText(W("IBM")) == QVSymbol());
  // What a short key lacks becomes zero and not the space and U that parsing would supply.
  const QVSymbol shortKey = QVSymbol::FromKeyText(W("IBM*S"));
  EXPECT_EQ(shortKey.GetType(), 'S');
  EXPECT_EQ(shortKey.GetExchange(), 0);
  EXPECT_EQ(shortKey.GetCountry(), 0);
}

TEST(QVSymbolKeys, PrefixTablesAndComparisons) {
  // The table maps '^' to M, yet parsing "^VFINX" gives a stock: parsing does not follow the table
  // for this prefix.
  EXPECT_EQ(QVSymbol::PrefixToType('^'), 'M');
  EXPECT_EQ(QVSymbol(W("^VFINX")).GetType(), 'S');
  const char types[] = "CDFIMOPSB";
  const char prefixes[] = {'#', '&', '/', '$', '^', '.', 0, 0, 0};
  // types and prefixes are parallel, and nine leaves out the string's terminator. P has no
  // single-character prefix, its "./" being two, and S and B have none; these map to 0, and the
  // way back is not checked for them.
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(QVSymbol::TypeToPrefix(static_cast<uint8_t>(types[i])),
              static_cast<QVWCHAR>(prefixes[i]));
    if (prefixes[i] != 0) {
      EXPECT_EQ(QVSymbol::PrefixToType(static_cast<QVWCHAR>(prefixes[i])),
                static_cast<uint8_t>(types[i]));
    }
  }
  EXPECT_EQ(QVSymbol::PrefixToType('x'), 'S');
  const QVSymbol a(W("AAA")), b(W("AAB"));
  EXPECT_TRUE(a < b);
  EXPECT_FALSE(b < a);
  EXPECT_TRUE(a != b);
  QVSymbol copy = b;
  EXPECT_TRUE(copy == b);
  // Left uninitialised on purpose: CopyTo must fill all of it for the comparisons below to hold.
  _QVSYMBOL raw;
  EXPECT_EQ(b.CopyTo(&raw), &raw);
  EXPECT_TRUE(QVSymbol(raw) == b);
  EXPECT_TRUE(QVSymbol(&raw) == b);
  copy.Clear();
  EXPECT_FALSE(copy.HasText());
  copy.SetText(W("ZZ"));
  EXPECT_EQ(N(copy.GetSymbolText()), "ZZ");
}

// Parsed client text through the client library's wire conversion and back,
// then rendered: what an event shows is what a client can send again.
TEST(QVSymbolRoundTrip, ThroughTheClientLibraryConversion) {
  // Every text is in the form that rendering produces, since it is compared with itself at the
  // end. "/ESH5" and "/ESH25" must each come back as typed, neither turned into the other.
  const char* texts[] = {"IBM",
                         "$SPX",
                         "#EUR/USD",
                         "/ESH5",
                         "/ESH25",
                         ".IBM_150116C150",
                         ".IBM_1501W3C150",
                         "./ES_150320P950.5",
                         ".IBM_1501C150",
                         "brk.b"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const QVSymbol parsed(W(text));
    Sorvanta::LONG_SYMBOL wire = {};
    ASSERT_TRUE(Helpers::ConvertSymbol(*parsed.GetSymbol(), wire));
    _QVSYMBOL back = {};
    ASSERT_TRUE(Helpers::ConvertSymbol(wire, back));
    const QVSymbol rendered(back);
    EXPECT_EQ(N(rendered.FormatText(true, false, false)), text);
    // The full form, such as "IBM@ /U", must parse to an equal symbol, space exchange included.
    EXPECT_TRUE(QVSymbol(rendered.FormatText(true, true, true)) == parsed);
  }
}

TEST(GuidText, BraceEnclosedOnly) {
  _QVGUID g;
  ASSERT_TRUE(ParseGuidText(W("{00112233-4455-6677-8899-AaBbCcDdEeFf}"), g));
  // The first three groups are stored low byte first, so 00112233 becomes 33 22 11 00, and the
  // last eight bytes follow the text's order. Mixed-case hex digits are accepted.
  const uint8_t expected[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(std::memcmp(g.bytes, expected, 16), 0);
  const uint8_t zero[16] = {};
  for (const char* bad :
       {"", "00112233-4455-6677-8899-AABBCCDDEEFF", "{00112233-4455-6677-8899-AABBCCDDEEF}",
        "{00112233-4455-6677-8899-AABBCCDDEEFG}", "{00112233+4455-6677-8899-AABBCCDDEEFF}",
        "Some.ProgId", "{00112233-4455-6677-8899-AABBCCDDEEFF}x"}) {
    // Filled with a non-zero pattern first, so the check below passes only if a failed parse
    // clears the output itself. That includes the last case, where the whole GUID was good and
    // just the trailing character is wrong.
    std::memset(g.bytes, 0x5A, 16);
    EXPECT_FALSE(ParseGuidText(W(bad), g)) << bad;
    EXPECT_EQ(std::memcmp(g.bytes, zero, 16), 0) << bad;
  }
}

}  // namespace
