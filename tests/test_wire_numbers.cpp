// Wire number decoders and price conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "qvsim/WireEncode.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

namespace {

using Bytes = std::vector<uint8_t>;

struct UnsignedCase {
  const char* name;
  Bytes bytes;
  uint32_t available;  // bytes the decoder may read (<= bytes.size())
  uint64_t value64;
  uint32_t value32;
  uint32_t used;
};

// Each case is decoded by both unsigned decoders; value32 is what the
// 32-bit decoder keeps of the same bytes.
const UnsignedCase kUnsignedCases[] = {
    {"single byte", {0x05}, 1, 5, 5, 1},
    {"zero", {0x00}, 1, 0, 0, 1},
    {"largest one-byte", {0x7F}, 1, 127, 127, 1},
    {"two bytes", {0xAC, 0x02}, 2, 300, 300, 2},
    {"three bytes", {0x80, 0x80, 0x01}, 3, 16384, 16384, 3},
    {"stops at first byte below 0x80", {0x05, 0xFF, 0xFF}, 3, 5, 5, 1},
    {"truncated", {0xFF, 0xFF}, 2, 16383, 16383, 2},
    {"truncated by available length", {0xFF, 0xFF, 0x01}, 2, 16383, 16383, 2},
    {"empty input", {}, 0, 0, 0, 0},
    {"length 0 reads nothing", {0x05}, 0, 0, 0, 0},
    {"32-bit maximum in 5 bytes", {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, 5, 0xFFFFFFFFull, 0xFFFFFFFFu, 5},
    {"5th byte beyond 32 bits", {0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 5, 0x7FFFFFFFFull, 0xFFFFFFFFu, 5},
    {"2^32", {0x80, 0x80, 0x80, 0x80, 0x10}, 5, 0x100000000ull, 0, 5},
    {"64-bit maximum in 10 bytes",
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
     10,
     UINT64_MAX,
     0xFFFFFFFFu,
     10},
    {"10th byte beyond 64 bits",
     {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
     10,
     UINT64_MAX,
     0xFFFFFFFFu,
     10},
    {"bytes past 10 dropped but consumed",
     {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xFF, 0x7F, 0x33},
     13,
     1,
     1,
     12},
    {"long truncated run", Bytes(40, 0xFF), 40, UINT64_MAX, 0xFFFFFFFFu, 40},
};

TEST(WireNumbersTest, UnsignedDecodersFollowTheTable) {
  for (const UnsignedCase& c : kUnsignedCases) {
    SCOPED_TRACE(c.name);
    // A copy of exactly `available` bytes, so that ASan catches any read past
    // the end.
    const Bytes exact(c.bytes.begin(), c.bytes.begin() + c.available);
    uint64_t v64 = 12345;
    uint32_t v32 = 12345;
    EXPECT_EQ(DecodeVarUInt64(exact.data(), c.available, v64), c.used);
    EXPECT_EQ(v64, c.value64);
    EXPECT_EQ(DecodeVarUInt32(exact.data(), c.available, v32), c.used);
    EXPECT_EQ(v32, c.value32);
  }
}

TEST(WireNumbersTest, NullInputWithLengthZero) {
  uint32_t v32 = 7;
  uint64_t v64 = 7;
  int64_t s64 = 7;
  EXPECT_EQ(DecodeVarUInt32(nullptr, 0, v32), 0u);
  EXPECT_EQ(DecodeVarUInt64(nullptr, 0, v64), 0u);
  EXPECT_EQ(DecodeVarInt64(nullptr, 0, s64), 0u);
  EXPECT_EQ(v32, 0u);
  EXPECT_EQ(v64, 0u);
  EXPECT_EQ(s64, 0);
}

struct SignedCase {
  const char* name;
  Bytes bytes;
  uint32_t available;
  int64_t value;
  uint32_t used;
};

const SignedCase kSignedCases[] = {
    {"minus one", {0x03}, 1, -1, 1},
    {"one", {0x02}, 1, 1, 1},
    {"63", {0x7E}, 1, 63, 1},
    {"-63", {0x7F}, 1, -63, 1},
    {"64", {0x80, 0x01}, 2, 64, 2},
    {"-64", {0x81, 0x01}, 2, -64, 2},
    {"negative zero", {0x01}, 1, 0, 1},
    {"zero", {0x00}, 1, 0, 1},
    {"empty", {}, 0, 0, 0},
    {"truncated after first byte", {0x81}, 1, 0, 1},
    {"truncated inside", {0xFE, 0xFF}, 2, 63 + (127 << 6), 2},
    {"second group at bit 6", {0x80, 0x80, 0x01}, 3, int64_t{1} << 13, 3},
    {"largest",
     {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
     10,
     std::numeric_limits<int64_t>::max(),
     10},
    {"smallest (magnitude 2^63)",
     {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02},
     10,
     std::numeric_limits<int64_t>::min(),
     10},
    {"bits past 64 dropped",
     {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0xFF, 0x01},
     12,
     0,
     12},
};

TEST(WireNumbersTest, SignedDecoderFollowsTheTable) {
  for (const SignedCase& c : kSignedCases) {
    SCOPED_TRACE(c.name);
    const Bytes exact(c.bytes.begin(), c.bytes.begin() + c.available);
    int64_t value = 12345;
    EXPECT_EQ(DecodeVarInt64(exact.data(), c.available, value), c.used);
    EXPECT_EQ(value, c.value);
  }
}

// Values around every group boundary and the extremes, encoded by the
// simulated server and decoded by the client.
std::vector<uint64_t> BoundaryValues() {
  std::vector<uint64_t> values = {0, UINT64_MAX, UINT64_MAX - 1};
  for (int bit = 1; bit < 64; ++bit) {
    const uint64_t p = uint64_t{1} << bit;
    values.push_back(p - 1);
    values.push_back(p);
    values.push_back(p + 1);
  }
  std::mt19937_64 rng(20240229);
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
  return values;
}

TEST(WireNumbersTest, EncodersRoundTripThroughDecoders) {
  for (uint64_t v : BoundaryValues()) {
    SCOPED_TRACE(v);
    Bytes bytes;
    qvsim::AppendVarUInt(bytes, v);
    bytes.push_back(0x7F);  // a following field must not be consumed
    const uint32_t length = static_cast<uint32_t>(bytes.size());
    uint64_t u64 = 0;
    EXPECT_EQ(DecodeVarUInt64(bytes.data(), length, u64), length - 1);
    EXPECT_EQ(u64, v);
    uint32_t u32 = 0;
    EXPECT_EQ(DecodeVarUInt32(bytes.data(), length, u32), length - 1);
    EXPECT_EQ(u32, static_cast<uint32_t>(v));

    for (int64_t s :
         {static_cast<int64_t>(v), -static_cast<int64_t>(v >> 1), static_cast<int64_t>(v >> 1)}) {
      Bytes sb;
      qvsim::AppendVarInt(sb, s);
      ASSERT_LE(sb.size(), 10u);
      int64_t decoded = 0;
      EXPECT_EQ(DecodeVarInt64(sb.data(), static_cast<uint32_t>(sb.size()), decoded), sb.size());
      EXPECT_EQ(decoded, s);
    }
  }
}

// A cut-off number is read up to the available length and never beyond.
TEST(WireNumbersTest, EveryTruncationStaysWithinTheInput) {
  Bytes full;
  qvsim::AppendVarUInt(full, UINT64_MAX);
  for (uint32_t n = 0; n <= full.size(); ++n) {
    SCOPED_TRACE(n);
    const Bytes part(full.begin(), full.begin() + n);
    uint64_t value = 0;
    EXPECT_EQ(DecodeVarUInt64(part.data(), n, value), n);
    const uint64_t expected = n * 7 >= 64 ? UINT64_MAX : (uint64_t{1} << (n * 7)) - 1;
    EXPECT_EQ(value, expected);
  }
}

struct PriceCase {
  uint32_t mantissa;
  uint8_t code;
  double value;  // the expected product, computed here by multiplication
  uint8_t decimals;
  const char* printed;  // "%0.*f" of value with decimals
};

const PriceCase kPriceCases[] = {
    {12345, 2, 12345 * 0.01, 2, "123.45"},
    {12345, 22, 12345 * -0.01, 2, "-123.45"},
    {12345, 0, 12345.0, 0, "12345"},
    {12345, 20, -12345.0, 0, "-12345"},
    {12345, 15, 0.0, 15, "0.000000000000000"},
    {12345, 30, 0.0, 10, "0.0000000000"},
    {12345, 255, 0.0, 235, nullptr},
    {12345, 10, 0.0, 10, "0.0000000000"},
    {12345, 19, 0.0, 19, "0.0000000000000000000"},
    {0, 21, -0.0, 1, "-0.0"},
    {4294967295u, 0, 4294967295.0, 0, "4294967295"},
    {4294967295u, 29, 4294967295.0 * -1e-9, 9, "-4.294967295"},
    {1, 9, 1e-9, 9, "0.000000001"},
    {7, 1, 7 * 0.1, 1, "0.7"},
    {7, 3, 7 * 0.001, 3, "0.007"},
};

TEST(WireNumbersTest, PricesFollowThePrecisionCode) {
  for (const PriceCase& c : kPriceCases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    const double value = PriceToDouble(c.mantissa, c.code);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(std::signbit(value), std::signbit(c.value));
    EXPECT_EQ(Helpers::SorvantaPrecisionToQVPrecision(c.code), c.decimals);

    Bytes field;
    qvsim::AppendPriceField(field, c.mantissa, c.code);
    ASSERT_EQ(field.size(), kPriceFieldSize);
    EXPECT_EQ(PriceFieldToDouble(field.data()), c.value);
    const _QVPRICE price = PriceFieldToQVPrice(field.data());
    EXPECT_EQ(price.value, c.value);
    EXPECT_EQ(price.precision, c.decimals);
    if (c.printed != nullptr) {
      char text[64];
      std::snprintf(text, sizeof(text), "%0.*f", static_cast<int>(price.precision), price.value);
      EXPECT_STREQ(text, c.printed);
    }
  }
}

// Every code: scale and decimals over the whole byte.
TEST(WireNumbersTest, EveryPrecisionCode) {
  const uint32_t mantissa = 987654321;
  for (int code = 0; code < 256; ++code) {
    SCOPED_TRACE(code);
    const uint8_t c = static_cast<uint8_t>(code);
    double expected = 0.0;
    if (code < 10) expected = mantissa * kPriceScale[code];
    if (code >= 20 && code < 30) expected = mantissa * -kPriceScale[code - 20];
    EXPECT_EQ(PriceToDouble(mantissa, c), expected);
    EXPECT_EQ(Helpers::SorvantaPrecisionToQVPrecision(c), code < 20 ? code : code - 20);
    EXPECT_EQ(PrecisionCodeToDecimals(c), Helpers::SorvantaPrecisionToQVPrecision(c));
  }
  // The scale constants are the nearest doubles to the powers of ten.
  for (int code = 0; code < 10; ++code) {
    EXPECT_EQ(kPriceScale[code], std::stod("1e-" + std::to_string(code)));
  }
}

TEST(WireNumbersTest, SimulatedServerPricesDecodeToTheirValue) {
  struct {
    double value;
    unsigned decimals;
    const char* printed;
  } const cases[] = {
      {123.45, 2, "123.45"}, {-123.45, 2, "-123.45"},           {0.0001, 4, "0.0001"},
      {1.5, 0, "2"},         {-0.000000001, 9, "-0.000000001"}, {42.0, 3, "42.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    Bytes field;
    qvsim::AppendPriceField(field, qvsim::EncodePrice(c.value, c.decimals));
    const _QVPRICE price = PriceFieldToQVPrice(field.data());
    char text[64];
    std::snprintf(text, sizeof(text), "%0.*f", static_cast<int>(price.precision), price.value);
    EXPECT_STREQ(text, c.printed);
  }
}

}  // namespace
