// The text pieces of the events, on records built by hand: market-movers
// keys and lines (reached through the client library only once its market
// movers requests exist), date-times past six sub-second digits, prices, and
// line arrays.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ComTestSupport.h"
#include "Requestor.h"

namespace qvcomtest {
namespace {

// Builds one packed record of 305 bytes: the symbol at 0, prices at 263 and 272, a 64-bit number
// at 281 and the time at 289. The fields are copied in with memcpy because the odd offsets don't
// suit a typed pointer.
std::vector<uint8_t> MoversEntry() {
  std::vector<uint8_t> entry(305, 0);
  _QVSYMBOL symbol{};
  const wchar_t text[] = L"IBM";
  for (size_t i = 0; i < 3; ++i) symbol.symbol[i] = static_cast<QVWCHAR>(text[i]);
  symbol.symbolType = 'S';
  symbol.exchange = 0;  // a zero exchange byte: the line goes on
  symbol.country = 'U';
  std::memcpy(entry.data(), &symbol, sizeof symbol);
  const _QVPRICE first{123.45, 2}, second{-5.0, 0};
  std::memcpy(entry.data() + 263, &first, sizeof first);
  std::memcpy(entry.data() + 272, &second, sizeof second);
  // The largest unsigned 64-bit value; formatting it as signed would print -1.
  const uint64_t value = 18446744073709551615ull;
  std::memcpy(entry.data() + 281, &value, sizeof value);
  const _QVTIME t{2026, 3, 2, 9, 30, 0, 5};
  std::memcpy(entry.data() + 289, &t, sizeof t);
  return entry;
}

TEST(EventText, MarketMoversKeysAndLines) {
  // Twenty letters fill the key completely, with no zero among them to end it.
  const uint8_t full[21] = "ABCDEFGHIJKLMNOPQRST";
  EXPECT_EQ(qvcom::MoversKeyText(full), L"ABCDEFGHIJKLMNOPQRST");  // never past 20 bytes
  const uint8_t shortKey[20] = {'T', 'O', 'P', 0, 'X'};
  EXPECT_EQ(qvcom::MoversKeyText(shortKey), L"TOP");
  const std::vector<uint8_t> entry = MoversEntry();
  // The zero is added as a single character, since inside a literal it would cut the string short.
  // It stands where the exchange byte is printed, after the @.
  const std::wstring expected =
      std::wstring(L"20260302093000000005,IBM@") + L'\0' + L",123.45,-5,18446744073709551615";
  EXPECT_EQ(qvcom::MoversLine(entry.data(), false), expected);
  EXPECT_EQ(qvcom::MoversLine(entry.data(), true), expected);
}

TEST(EventText, DateTimesAndPrices) {
  EXPECT_EQ(qvcom::FormatDateTime(_QVTIME{2026, 12, 31, 23, 59, 58, 999999}),
            L"20261231235958999999");
  // The fraction is padded to at least six digits, so 5 becomes 000005, but 1234567 keeps its
  // seven and the text grows to 21 characters.
  EXPECT_EQ(qvcom::FormatDateTime(_QVTIME{2026, 1, 2, 3, 4, 5, 1234567}), L"202601020304051234567");
  EXPECT_EQ(qvcom::FormatDateTime(_QVTIME{}), L"00000000000000000000");
  EXPECT_EQ(qvcom::FormatPrice(_QVPRICE{101.5, 3}), L"101.500");
  // The second field is the number of decimals: -2.26 with one decimal rounds to -2.3.
  EXPECT_EQ(qvcom::FormatPrice(_QVPRICE{-2.26, 1}), L"-2.3");
  EXPECT_EQ(qvcom::FormatPrice(_QVPRICE{7.0, 0}), L"7");
}

TEST(EventText, LineArraysKeepEveryLineAndItsZeroCharacters) {
  qvcom::LineArray lines;
  VARIANT v;
  lines.ToVariant(&v);
  // With no lines the result is an empty VARIANT, not an array of length zero, so a client has to
  // test the type first.
  EXPECT_EQ(V_VT(&v), VT_EMPTY);
  for (int i = 0; i < 5000; ++i) lines.Add(std::to_wstring(i) + L'\0' + L"x");
  lines.ToVariant(&v);
  ASSERT_EQ(V_VT(&v), VT_ARRAY | VT_BSTR);
  LONG lo = -1, hi = -1;
  SafeArrayGetLBound(V_ARRAY(&v), 1, &lo);
  SafeArrayGetUBound(V_ARRAY(&v), 1, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 4999);
  LONG i = 4321;
  BSTR b = nullptr;
  // SafeArrayGetElement hands out a copy of the string. It is freed here, apart from the array
  // that VariantClear destroys.
  SafeArrayGetElement(V_ARRAY(&v), &i, &b);
  EXPECT_EQ(std::wstring(b, SysStringLen(b)), std::wstring(L"4321") + L'\0' + L"x");
  SysFreeString(b);
  VariantClear(&v);
}

}  // namespace
}  // namespace qvcomtest
