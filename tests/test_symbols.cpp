// Symbol forms: _QVSYMBOL and the wire form, the text form, the short form
// and the decimal routines behind them.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "QuorvelServerAPI.h"
#include "support/TestSymbols.h"
#include "wire/SymbolConversion.h"

using namespace qvlib;

namespace {

using qvtest::Sym;

std::string SymbolText(const _QVSYMBOL& s) {
  std::string out;
  for (size_t i = 0; i < 30 && s.symbol[i] != 0; ++i) {
    out.push_back(static_cast<char>(static_cast<uint16_t>(s.symbol[i]) & 0xFF));
  }
  return out;
}

Sorvanta::LONG_SYMBOL MakeWire(const std::string& root, char type, char exchange = 'Q',
                               char country = 'U') {
  Sorvanta::LONG_SYMBOL w;
  std::memset(&w, 0, sizeof w);
  std::memcpy(w.text, root.data(), root.size() < 32 ? root.size() : 32);
  w.symbolType = static_cast<uint8_t>(type);
  w.exchange = static_cast<uint8_t>(exchange);
  w.country = static_cast<uint8_t>(country);
  return w;
}

Sorvanta::LONG_SYMBOL MakeFuture(const std::string& root, unsigned year, unsigned month,
                                 unsigned day, char exchange = 'C') {
  Sorvanta::LONG_SYMBOL w = MakeWire(root, 'F', exchange);
  const unsigned field = year | (month << 6) | (day << 10);
  w.text[30] = static_cast<uint8_t>(field);
  w.text[31] = static_cast<uint8_t>(field >> 8);
  return w;
}

struct OptionFields {
  unsigned year, month, day;  // day: the week when weekly
  bool weekly, put;
  uint32_t mantissa;
  unsigned code;
};

Sorvanta::LONG_SYMBOL MakeOption(const std::string& root, const OptionFields& f, char type = 'O',
                                 char exchange = ' ') {
  Sorvanta::LONG_SYMBOL w = MakeWire(root, type, exchange);
  const uint32_t packed = f.mantissa | (f.day << 27);
  for (int i = 0; i < 4; ++i) w.text[26 + i] = static_cast<uint8_t>(packed >> (8 * i));
  w.text[30] = static_cast<uint8_t>(f.year | (f.put ? 0x40 : 0) | (f.weekly ? 0x80 : 0));
  w.text[31] = static_cast<uint8_t>(f.month | (f.code << 4));
  return w;
}

std::string RootOf(const Sorvanta::LONG_SYMBOL& w, size_t max) {
  std::string out;
  for (size_t i = 0; i < max && w.text[i] != 0; ++i) out.push_back(static_cast<char>(w.text[i]));
  return out;
}

std::string Bytes(const Sorvanta::LONG_SYMBOL& w) {
  return std::string(reinterpret_cast<const char*>(&w), sizeof w);
}

// --- futures ---

struct FutureCase {
  const char* text;
  bool ok;
  const char* root;
  unsigned year, month;
  const char* back;  // the text read back from the wire form
};

const FutureCase kFutureCases[] = {
    {"XYZZ3", true, "XYZ", 23, 12, "XYZZ3"},
    {"XYZZ23", true, "XYZ", 23, 12, "XYZZ3"},
    {"XYZZ7", true, "XYZ", 17, 12, "XYZZ7"},
    {"XYZZ5", true, "XYZ", 15, 12, "XYZZ5"},
    {"XYZF4", true, "XYZ", 24, 1, "XYZF4"},
    // Years a single digit would not read back as are written with two.
    {"XYZZ25", true, "XYZ", 25, 12, "XYZZ25"},
    {"XYZH05", true, "XYZ", 5, 3, "XYZH05"},
    {"XYZH63", true, "XYZ", 63, 3, "XYZH63"},
    {"AB1Z23", true, "AB1", 23, 12, "AB1Z3"},
    {"XYZz3", true, "XYZ", 23, 0, "XYZ?3"},
    {"Z3", false, "", 0, 0, nullptr},
    {"Z23", false, "", 0, 0, nullptr},
    {"23", false, "", 0, 0, nullptr},
    {"3", false, "", 0, 0, nullptr},
    {"", false, "", 0, 0, nullptr},
    {"XYZZ", false, "", 0, 0, nullptr},
    {"XYZ3Z", false, "", 0, 0, nullptr},
};

TEST(SymbolConversionTest, FutureTextToWireAndBack) {
  for (const FutureCase& c : kFutureCases) {
    SCOPED_TRACE(c.text);
    Sorvanta::LONG_SYMBOL w;
    std::memset(&w, 0xEE, sizeof w);
    EXPECT_EQ(Helpers::ConvertSymbol(Sym(c.text, 'F', 'C', 'U'), w), c.ok);
    EXPECT_EQ(w.symbolType, 'F');
    EXPECT_EQ(w.exchange, 'C');
    EXPECT_EQ(w.country, 'U');
    if (!c.ok) continue;
    EXPECT_EQ(Bytes(w), Bytes(MakeFuture(c.root, c.year, c.month, 0)));
    _QVSYMBOL back;
    EXPECT_TRUE(Helpers::ConvertSymbol(w, back));
    EXPECT_EQ(SymbolText(back), c.back);
    EXPECT_EQ(back.symbolType, 'F');
    EXPECT_EQ(back.exchange, 'C');
  }
}

TEST(SymbolConversionTest, FutureOfThirtyUnitsKeepsThemAll) {
  const std::string root(27, 'R');
  Sorvanta::LONG_SYMBOL w;
  ASSERT_TRUE(Helpers::ConvertSymbol(Sym(root + "Z23", 'F'), w));
  EXPECT_EQ(RootOf(w, 30), root);
  _QVSYMBOL back;
  Helpers::ConvertSymbol(w, back);
  EXPECT_EQ(SymbolText(back), root + "Z3");
}

TEST(SymbolConversionTest, FutureDayIsNotShownAndLongRootIsCut) {
  _QVSYMBOL s;
  Helpers::ConvertSymbol(MakeFuture("XYZ", 23, 12, 15), s);
  EXPECT_EQ(SymbolText(s), "XYZZ3");
  // A 30-byte root leaves no room for the month and year in 30 units.
  Helpers::ConvertSymbol(MakeFuture(std::string(30, 'R'), 23, 12, 0), s);
  EXPECT_EQ(SymbolText(s), std::string(30, 'R'));
}

// --- options ---

struct OptionCase {
  const char* text;
  char type;
  bool ok;
  const char* root;
  OptionFields fields;
  const char* back;
};

const OptionCase kOptionCases[] = {
    {"XYZ_230120C150.00",
     'O',
     true,
     "XYZ",
     {23, 1, 20, false, false, 15000, 2},
     "XYZ_230120C150.00"},
    {"XYZ_2301W3P7.5", 'O', true, "XYZ", {23, 1, 3, true, true, 75, 1}, "XYZ_2301W3P7.5"},
    {"XYZ_230120P-2.5", 'O', true, "XYZ", {23, 1, 20, false, true, 25, 9}, "XYZ_230120P-2.5"},
    {"XYZ_230120C150", 'O', true, "XYZ", {23, 1, 20, false, false, 150, 0}, "XYZ_230120C150"},
    {"XYZ_230120C0.005", 'O', true, "XYZ", {23, 1, 20, false, false, 5, 3}, "XYZ_230120C0.005"},
    {"XYZ_230120C-0.0001",
     'O',
     true,
     "XYZ",
     {23, 1, 20, false, false, 1, 12},
     "XYZ_230120C-0.0001"},
    {"XYZ_230120X1.1234567",
     'O',
     true,
     "XYZ",
     {23, 1, 20, false, true, 11234567, 7},
     "XYZ_230120P1.1234567"},
    {"ESZ_231215C4500.25",
     'P',
     true,
     "ESZ",
     {23, 12, 15, false, false, 450025, 2},
     "ESZ_231215C4500.25"},
    {"Q_1912W0C1.2.3", 'P', true, "Q", {19, 12, 0, true, false, 123, 1}, "Q_1912W0C12.3"},
    // Fields past the text's end read as absent.
    {"XYZ_", 'O', true, "XYZ", {0, 0, 0, false, true, 0, 0}, "XYZ_000000P0"},
    {"XYZ_2301", 'O', true, "XYZ", {23, 1, 0, false, true, 0, 0}, "XYZ_230100P0"},
    {"_230120C1", 'O', true, "", {23, 1, 20, false, false, 1, 0}, "_230120C1"},
    {"XYZ230120C150", 'O', false, "", {}, nullptr},
    {"", 'O', false, "", {}, nullptr},
    // A root that would reach into the packed fields has no wire form.
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZA_23", 'O', false, "", {}, nullptr},
    // More than 19 strike characters, or more decimals than the form holds.
    {"X_230120C12345678901234567890", 'O', false, "", {}, nullptr},
    {"X_230120C1.12345678", 'O', false, "", {}, nullptr},
};

TEST(SymbolConversionTest, OptionTextToWireAndBack) {
  for (const OptionCase& c : kOptionCases) {
    SCOPED_TRACE(c.text);
    Sorvanta::LONG_SYMBOL w;
    std::memset(&w, 0xEE, sizeof w);
    EXPECT_EQ(Helpers::ConvertSymbol(Sym(c.text, c.type, ' ', 'U'), w), c.ok);
    EXPECT_EQ(w.symbolType, c.type);
    if (!c.ok) continue;
    EXPECT_EQ(Bytes(w), Bytes(MakeOption(c.root, c.fields, c.type)));
    _QVSYMBOL back;
    EXPECT_TRUE(Helpers::ConvertSymbol(w, back));
    EXPECT_EQ(SymbolText(back), c.back);
  }
}

TEST(SymbolConversionTest, OptionRootShownIsAtMost26) {
  // A wire option whose text bytes are all letters: 26 are root, the rest
  // are the packed fields.
  Sorvanta::LONG_SYMBOL w = MakeWire(std::string(32, 'A'), 'O');
  _QVSYMBOL s;
  EXPECT_TRUE(Helpers::ConvertSymbol(w, s));
  const std::string text = SymbolText(s);
  ASSERT_EQ(text.size(), 30u);
  EXPECT_EQ(text.substr(0, 27), std::string(26, 'A') + "_");
}

TEST(SymbolConversionTest, StrikeFormattingIgnoresTheLocale) {
  // A locale with a decimal comma, where the system has one.
  const char* previous = std::setlocale(LC_NUMERIC, nullptr);
  const std::string saved = previous ? previous : "C";
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") == nullptr) {
    std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  }
  _QVSYMBOL s;
  Helpers::ConvertSymbol(MakeOption("XYZ", {23, 1, 20, false, false, 15000, 2}), s);
  std::setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(SymbolText(s), "XYZ_230120C150.00");
}

// --- plain symbols ---

TEST(SymbolConversionTest, PlainSymbols) {
  struct Case {
    std::string text;
    char type;
    std::string back;
  };
  const Case cases[] = {
      {"IBM", 'S', "IBM"}, {"SPX", 'I', "SPX"},
      {"X_Y", 'S', "X_Y"}, {std::string(30, 'K'), 'M', std::string(30, 'K')},
      {"", 'B', ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Sorvanta::LONG_SYMBOL w;
    EXPECT_TRUE(Helpers::ConvertSymbol(Sym(c.text, c.type), w));
    EXPECT_EQ(Bytes(w), Bytes(MakeWire(c.text, c.type)));
    _QVSYMBOL back;
    EXPECT_TRUE(Helpers::ConvertSymbol(w, back));
    EXPECT_EQ(SymbolText(back), c.back);
    EXPECT_EQ(back.symbolType, c.type);
    EXPECT_EQ(back.exchange, 'Q');
    EXPECT_EQ(back.country, 'U');
  }
  // A 32-byte wire text shows its first 30 bytes, without terminator.
  _QVSYMBOL s;
  Helpers::ConvertSymbol(MakeWire(std::string(32, 'W'), 'S'), s);
  EXPECT_EQ(SymbolText(s), std::string(30, 'W'));
}

TEST(SymbolConversionTest, HighUnitsNarrowAndWidenAsBytes) {
  _QVSYMBOL s = Sym("AB", 'S');
  s.symbol[1] = static_cast<QVWCHAR>(0xFFE9);  // the widened form of byte 0xE9
  Sorvanta::LONG_SYMBOL w;
  Helpers::ConvertSymbol(s, w);
  EXPECT_EQ(w.text[1], 0xE9);
  _QVSYMBOL back;
  Helpers::ConvertSymbol(w, back);
  EXPECT_EQ(static_cast<uint16_t>(back.symbol[1]), 0xFFE9);
}

// --- the text form ---

struct TextFormCase {
  Sorvanta::LONG_SYMBOL symbol;
  const char* text;
};

TEST(SymbolTextFormTest, WritesAndReadsBack) {
  const TextFormCase cases[] = {
      {MakeFuture("XYZ", 23, 12, 0), "XYZ_231200_FCU"},
      {MakeFuture("XYZ", 23, 12, 15), "XYZ_231215_FCU"},
      {MakeFuture("XYZ", 5, 3, 31), "XYZ_050331_FCU"},
      {MakeOption("XYZ", {23, 1, 20, false, false, 15000, 2}), "XYZ_230120C15000C_O U"},
      {MakeOption("XYZ", {23, 1, 3, true, true, 75, 1}), "XYZ_2301W3P75B_O U"},
      {MakeOption("XYZ", {23, 1, 20, false, true, 25, 9}), "XYZ_230120P25J_O U"},
      {MakeOption("ESZ", {23, 12, 15, false, false, 0, 15}, 'P', 'C'), "ESZ_231215C0P_PCU"},
      {MakeOption(std::string(26, 'R'), {63, 15, 31, true, true, 134217727, 15}),
       "RRRRRRRRRRRRRRRRRRRRRRRRRR_6315WOP134217727P_O U"},
      {MakeWire("IBM", 'S'), "IBM_SQU"},
      {MakeWire("USDJPY", 'C'), "USDJPY_CQU"},
      {MakeWire("SPREAD", 'D'), "SPREAD_DQU"},
      {MakeWire("G1", 'G'), "G1_GQU"},
      {MakeWire(std::string(32, 'L'), 'I'), "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL_IQU"},
  };
  for (const TextFormCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::string key = "old";
    ASSERT_TRUE(LongSymbolToString(&c.symbol, key));
    EXPECT_EQ(key, c.text);
    Sorvanta::LONG_SYMBOL back;
    std::memset(&back, 0xEE, sizeof back);
    ASSERT_TRUE(StringToLongSymbol(key, &back));
    EXPECT_EQ(Bytes(back), Bytes(c.symbol));
  }
}

TEST(SymbolTextFormTest, BufferSizeIsRespected) {
  const Sorvanta::LONG_SYMBOL w = MakeOption("XYZ", {23, 1, 20, false, false, 15000, 2});
  const std::string text = "XYZ_230120C15000C_O U";
  for (uint32_t size = 0; size <= text.size() + 1; ++size) {
    SCOPED_TRACE(size);
    std::vector<char> buffer(size + 1, '#');
    const bool ok = LongSymbolToText(&w, buffer.data(), size);
    EXPECT_EQ(ok, size == text.size() + 1);
    EXPECT_EQ(buffer[size], '#');  // nothing written past the size
    if (ok) {
      EXPECT_EQ(std::string(buffer.data()), text);
    }
  }
}

TEST(SymbolTextFormTest, TypesWithoutTextFormAndEmptyRoots) {
  for (char type : {'B', 'M', 'X', '\0'}) {
    SCOPED_TRACE(type);
    const Sorvanta::LONG_SYMBOL w = MakeWire("ABC", type);
    std::string key = "unchanged";
    EXPECT_FALSE(LongSymbolToString(&w, key));
    EXPECT_EQ(key, "unchanged");
  }
  for (char type : {'S', 'F', 'O'}) {
    SCOPED_TRACE(type);
    const Sorvanta::LONG_SYMBOL w = MakeWire("", type);
    std::string key;
    EXPECT_FALSE(LongSymbolToString(&w, key));
  }
}

struct ParseCase {
  std::string text;
  bool ok;
  std::string root;  // of the result, when ok
  char type;
};

const ParseCase kParseCases[] = {
    {"X_Y_SQU", true, "X", 'S'},
    {"ABC_BQU", true, "", 'B'},
    {"ABC_MQU", true, "", 'M'},
    {"_SQU", true, "", 'S'},
    {std::string(32, 'A') + "_SQU", true, std::string(32, 'A'), 'S'},
    {std::string(33, 'A') + "_SQU", false, "", 'S'},
    {std::string(30, 'A') + "_231200_FCU", true, std::string(30, 'A'), 'F'},
    {std::string(31, 'A') + "_231200_FCU", false, "", 'F'},
    {std::string(26, 'A') + "_230120C1A_O U", true, std::string(26, 'A'), 'O'},
    {std::string(27, 'A') + "_230120C1A_O U", false, "", 'O'},
    {"", false, "", 0},
    {"ab", false, "", 0},
    {"abc", false, "", 0},
    {"ABCSQU", false, "", 0},
    {"XYZ_2312_FCU", false, "", 'F'},   // no underscore after the day
    {"XYZ_23120_FCU", false, "", 'F'},  // u + 7 is the type letter
    {"X_FCU", false, "", 'F'},
    {"XYZ_230120C15000CO U", false, "", 'O'},  // no second underscore
    {"XYZ_230120C_O U", false, "", 'O'},       // strike without its letter
    {"XYZ_230120CA_O U", true, "XYZ", 'O'},    // empty strike
    {"XYZ_230120C134217728A_O U", false, "", 'O'},
    {"XYZ_230120C134217727A_O U", true, "XYZ", 'O'},
    {"X_23_O U", false, "", 'O'},
    {"\x80\xFF_SQU", true, "\x80\xFF", 'S'},
};

TEST(SymbolTextFormTest, ParsesHostileTextWithinItsLength) {
  for (const ParseCase& c : kParseCases) {
    SCOPED_TRACE(c.text);
    // An exact-size heap copy without terminator, so that a read past the
    // length shows under the address sanitizer.
    std::vector<char> text(c.text.begin(), c.text.end());
    Sorvanta::LONG_SYMBOL w;
    std::memset(&w, 0xEE, sizeof w);
    const bool ok =
        TextToLongSymbol(text.empty() ? "" : text.data(), static_cast<uint32_t>(text.size()), &w);
    EXPECT_EQ(ok, c.ok);
    if (c.text.size() >= 3 && c.text.find('_') != std::string::npos) {
      EXPECT_EQ(w.symbolType, static_cast<uint8_t>(c.type));
    }
    if (ok) {
      EXPECT_EQ(RootOf(w, 32).substr(0, c.root.size()), c.root);
    }
  }
  Sorvanta::LONG_SYMBOL w;
  EXPECT_FALSE(TextToLongSymbol(nullptr, 5, &w));
}

TEST(SymbolTextFormTest, TextFieldsPackAsLaidOut) {
  Sorvanta::LONG_SYMBOL w;
  ASSERT_TRUE(StringToLongSymbol("XYZ_231215_FCU", &w));
  EXPECT_EQ(Bytes(w), Bytes(MakeFuture("XYZ", 23, 12, 15)));
  ASSERT_TRUE(StringToLongSymbol("XYZ_2301W3P75B_O U", &w));
  EXPECT_EQ(Bytes(w), Bytes(MakeOption("XYZ", {23, 1, 3, true, true, 75, 1})));
}

// Canonical wire symbols survive both the text form and the application form.
TEST(SymbolConversionTest, RandomCanonicalSymbolsRoundTrip) {
  std::mt19937 rng(12345);
  auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  auto root = [&](size_t maxLength) {
    std::string r(1 + pick(static_cast<uint32_t>(maxLength)), 'A');
    for (char& ch : r) ch = static_cast<char>('A' + pick(26));
    return r;
  };
  for (int i = 0; i < 3000; ++i) {
    Sorvanta::LONG_SYMBOL w;
    switch (pick(4)) {
      case 0:
        w = MakeWire(root(30), 'S');
        break;
      case 1:
        w = MakeFuture(root(26), pick(64), 1 + pick(12), 0);
        break;
      default: {
        OptionFields f{pick(64), pick(16), pick(32), pick(2) == 1, pick(2) == 1, 0, 0};
        f.mantissa = 1 + pick(134217727);
        f.code = pick(2) == 1 ? pick(8) : 9 + pick(7);
        w = MakeOption(root(10), f, pick(2) == 1 ? 'O' : 'P');
        break;
      }
    }
    std::string key;
    ASSERT_TRUE(LongSymbolToString(&w, key));
    Sorvanta::LONG_SYMBOL fromText;
    ASSERT_TRUE(StringToLongSymbol(key, &fromText)) << key;
    EXPECT_EQ(Bytes(fromText), Bytes(w)) << key;
    _QVSYMBOL app;
    Helpers::ConvertSymbol(w, app);
    Sorvanta::LONG_SYMBOL fromApp;
    EXPECT_TRUE(Helpers::ConvertSymbol(app, fromApp)) << SymbolText(app);
    EXPECT_EQ(Bytes(fromApp), Bytes(w)) << SymbolText(app);
  }
}

// --- the short form ---

TEST(ShortSymbolTest, KeepsElevenCharacters) {
  const Sorvanta::LONG_SYMBOL w = MakeWire("ABCDEFGHIJKL", 'S', 'N', 'C');
  uint8_t shortForm[kShortSymbolSize];
  std::memset(shortForm, 0xEE, sizeof shortForm);
  EXPECT_TRUE(LongToShortSymbol(&w, shortForm));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(shortForm), 14), "ABCDEFGHIJKSNC");
  Sorvanta::LONG_SYMBOL back;
  std::memset(&back, 0xEE, sizeof back);
  EXPECT_TRUE(ShortToLongSymbol(shortForm, &back));
  EXPECT_EQ(Bytes(back), Bytes(MakeWire("ABCDEFGHIJK", 'S', 'N', 'C')));

  const Sorvanta::LONG_SYMBOL shortName = MakeWire("IBM", 'S');
  LongToShortSymbol(&shortName, shortForm);
  ShortToLongSymbol(shortForm, &back);
  EXPECT_EQ(Bytes(back), Bytes(shortName));
}

// --- decimal routines ---

TEST(DecimalRoutinesTest, FormatUnsigned) {
  struct Case {
    uint64_t value;
    uint32_t size;
    uint64_t result;
    const char* text;
  };
  const Case cases[] = {
      {0, 2, 1, "0"},
      {0, 1, 0, nullptr},
      {7, 2, 1, "7"},
      {42, 3, 2, "42"},
      {100, 4, 3, "100"},
      {12345, 5, 0, nullptr},
      {12345, 6, 5, "12345"},
      {18446744073709551615ull, 21, 20, "18446744073709551615"},
      {18446744073709551615ull, 20, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<char> buffer(c.size + 1, '#');
    EXPECT_EQ(FormatUnsigned(c.value, buffer.data(), c.size), c.result);
    EXPECT_EQ(buffer[c.size], '#');
    if (c.text != nullptr) {
      EXPECT_EQ(std::string(buffer.data()), c.text);
    }
  }
}

TEST(DecimalRoutinesTest, FormatUnsignedPadded) {
  struct Case {
    uint64_t value;
    uint32_t width, size;
    bool ok;
    const char* digits;
  };
  const Case cases[] = {
      {7, 2, 3, true, "07"},       {7, 2, 2, false, nullptr}, {12, 2, 3, true, "12"},
      {123, 2, 9, false, nullptr}, {0, 4, 5, true, "0000"},   {0, 0, 1, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::vector<char> buffer(c.size + 1, '#');
    EXPECT_EQ(FormatUnsignedPadded(c.value, c.width, buffer.data(), c.size), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(buffer.data(), c.width), c.digits);
      EXPECT_EQ(buffer[c.width], '#');  // no terminator
    }
  }
}

TEST(DecimalRoutinesTest, ParseStopsAtCountOrZeroAndWraps) {
  struct Case {
    const char* text;
    uint32_t count;
    uint32_t value32;
    uint8_t value8;
  };
  const Case cases[] = {
      {"23", 2, 23, 23},
      {"2345", 2, 23, 23},
      {"2\0"
       "5",
       3, 2, 2},
      {"", 5, 0, 0},
      {"300", 3, 300, 44},       // 8-bit arithmetic wraps
      {"4294967296", 10, 0, 0},  // so does 32-bit
      {"1A", 2, 27, 27},         // no character is rejected
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint32_t v32 = 99;
    uint8_t v8 = 99;
    EXPECT_TRUE(ParseUInt32(c.text, c.count, v32));
    EXPECT_TRUE(ParseUInt8(c.text, c.count, v8));
    EXPECT_EQ(v32, c.value32);
    EXPECT_EQ(v8, c.value8);
  }
}

}  // namespace
