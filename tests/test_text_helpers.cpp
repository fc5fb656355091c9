// Text copies between UTF-16 and 8-bit fields, and secure random values.
#include <gtest/gtest.h>

#include <array>
#include <bitset>
#include <cstring>
#include <set>
#include <vector>

#include "wire/RandomValues.h"
#include "wire/TextHelpers.h"

using namespace qvlib;

namespace {

using Units = std::vector<QVWCHAR>;
constexpr QVWCHAR kFill = static_cast<QVWCHAR>(0xAAAA);  // marks positions not written

Units U(std::initializer_list<uint16_t> units) {
  Units out;
  for (uint16_t u : units) out.push_back(static_cast<QVWCHAR>(u));
  return out;
}

QVWSTRING S(std::initializer_list<uint16_t> units) {
  QVWSTRING out;
  for (uint16_t u : units) out.push_back(static_cast<QVWCHAR>(u));
  return out;
}

struct CopyCase {
  const char* name;
  Units source;    // terminated or not, as the case needs
  uint32_t n;      // destination size
  Units expected;  // the whole destination afterwards (kFill where untouched)
  bool result;
};

const CopyCase kUnitCopyCases[] = {
    {"n below length: no terminator", U({'a', 'b', 'c', 0}), 2, U({'a', 'b'}), true},
    {"room to spare: terminator copied", U({'a', 'b', 'c', 0}), 10,
     U({'a', 'b', 'c', 0, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA, 0xAAAA}), true},
    {"exactly full", U({'a', 'b', 'c', 0}), 3, U({'a', 'b', 'c'}), true},
    {"empty source", U({0, 'x'}), 4, U({0, 0xAAAA, 0xAAAA, 0xAAAA}), false},
    {"n = 0", U({'a', 0}), 0, U({}), false},
    {"units above 0xFF kept", U({0x0141, 0xFFE9, 0}), 3, U({0x0141, 0xFFE9, 0}), true},
};

TEST(TextHelpersTest, CopyUint16ToUint16) {
  for (const CopyCase& c : kUnitCopyCases) {
    SCOPED_TRACE(c.name);
    Units dst(c.n, kFill);
    EXPECT_EQ(CopyUint16ToUint16(dst.data(), c.source.data(), c.n), c.result);
    EXPECT_EQ(dst, c.expected);
  }
}

struct NarrowCase {
  const char* name;
  Units source;
  uint32_t n;
  std::vector<uint8_t> expected;  // whole destination, 0xAA where untouched
  bool result;
};

const NarrowCase kNarrowCases[] = {
    {"ascii with terminator", U({'A', 'B', 0}), 4, {'A', 'B', 0, 0xAA}, true},
    {"low 8 bits kept", U({0xFFE9, 0x0141, 0}), 3, {0xE9, 0x41, 0}, true},
    {"0x0100 ends the copy", U({'A', 0x0100, 'B', 0}), 4, {'A', 0, 0xAA, 0xAA}, true},
    {"0x0100 first gives nothing", U({0x0100, 'B', 0}), 3, {0, 0xAA, 0xAA}, false},
    {"full, no terminator", U({'x', 'y', 'z'}), 3, {'x', 'y', 'z'}, true},
    {"n = 0", U({'x', 0}), 0, {}, false},
};

TEST(TextHelpersTest, CopyUint16ToChars) {
  for (const NarrowCase& c : kNarrowCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> dst(c.n, 0xAA);
    EXPECT_EQ(CopyUint16ToChars(dst.data(), c.source.data(), c.n), c.result);
    EXPECT_EQ(dst, c.expected);
    // The char form writes the same bytes.
    std::vector<char> chars(c.n, static_cast<char>(0xAA));
    EXPECT_EQ(CopyUint16ToChars(chars.data(), c.source.data(), c.n), c.result);
    if (c.n != 0) {
      EXPECT_EQ(std::memcmp(chars.data(), dst.data(), c.n), 0);
    }
  }
}

struct WidenCase {
  const char* name;
  std::vector<uint8_t> source;
  uint32_t n;
  Units expected;
  bool result;
};

const WidenCase kWidenCases[] = {
    {"ascii", {'h', 'i', 0}, 5, U({'h', 'i', 0, 0xAAAA, 0xAAAA}), true},
    {"0xE9 widened as signed", {0xE9, 0}, 2, U({0xFFE9, 0}), true},
    {"0x7F and 0x80", {0x7F, 0x80, 0xFF}, 3, U({0x007F, 0xFF80, 0xFFFF}), true},
    {"empty", {0}, 3, U({0, 0xAAAA, 0xAAAA}), false},
    {"stops at n", {'a', 'b', 'c'}, 1, U({'a'}), true},
};

TEST(TextHelpersTest, CopyCharsToUint16) {
  for (const WidenCase& c : kWidenCases) {
    SCOPED_TRACE(c.name);
    Units dst(c.n, kFill);
    EXPECT_EQ(CopyCharsToUint16(dst.data(), c.source.data(), c.n), c.result);
    EXPECT_EQ(dst, c.expected);
    Units fromChars(c.n, kFill);
    EXPECT_EQ(
        CopyCharsToUint16(fromChars.data(), reinterpret_cast<const char*>(c.source.data()), c.n),
        c.result);
    EXPECT_EQ(fromChars, c.expected);
  }
}

// Widening then narrowing gives every byte back, and every byte survives.
TEST(TextHelpersTest, EveryByteRoundTrips) {
  std::array<uint8_t, 255> bytes;
  for (int i = 0; i < 255; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  std::array<QVWCHAR, 255> units;
  std::array<uint8_t, 255> back;
  EXPECT_TRUE(CopyCharsToUint16(units.data(), bytes.data(), 255));
  EXPECT_TRUE(CopyUint16ToChars(back.data(), units.data(), 255));
  EXPECT_EQ(back, bytes);
}

TEST(TextHelpersTest, CopyWireUint16ReadsUnalignedLittleEndianUnits) {
  // One leading byte so that the units start at an odd address.
  const uint8_t wire[] = {0xEE, 'A', 0x00, 0x41, 0x01, 0xE9, 0xFF, 0x00, 0x00, 0x55, 0x55};
  Units dst(5, kFill);
  EXPECT_TRUE(CopyWireUint16ToUint16(dst.data(), wire + 1, 5));
  EXPECT_EQ(dst, U({'A', 0x0141, 0xFFE9, 0, 0xAAAA}));
  Units two(2, kFill);
  EXPECT_TRUE(CopyWireUint16ToUint16(two.data(), wire + 1, 2));  // reads only 4 bytes
  EXPECT_EQ(two, U({'A', 0x0141}));
}

TEST(TextHelpersTest, Uint16ToStringAppends) {
  const Units five = U({'a', 'b', 'c', 'd', 'e', 0});
  const Units one = U({'z', 0});
  const Units empty = U({0});

  struct {
    const char* name;
    const Units* text;
    bool counted;
    uint32_t count;
    QVWSTRING before;
    QVWSTRING after;
    bool result;
  } const cases[] = {
      {"whole text", &five, false, 0, QVWSTRING(), S({'a', 'b', 'c', 'd', 'e'}), true},
      {"count 3 of 5", &five, true, 3, QVWSTRING(), S({'a', 'b', 'c'}), true},
      {"count 3 of 1", &one, true, 3, QVWSTRING(), S({'z'}), true},
      {"count 0", &five, true, 0, QVWSTRING(), QVWSTRING(), false},
      {"empty text, empty string", &empty, false, 0, QVWSTRING(), QVWSTRING(), false},
      {"empty text appends nothing but string was not empty", &empty, true, 8, S({'z'}), S({'z'}),
       true},
      {"appends, does not replace", &one, false, 0, S({'a', 'b'}), S({'a', 'b', 'z'}), true},
      {"huge count on short text", &one, true, UINT32_MAX, QVWSTRING(), S({'z'}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QVWSTRING s = c.before;
    const bool r = c.counted ? Helpers::Uint16ToString(c.text->data(), c.count, s)
                             : Helpers::Uint16ToString(c.text->data(), s);
    EXPECT_EQ(r, c.result);
    EXPECT_TRUE(s == c.after);
  }
}

TEST(TextHelpersTest, Uint16ToStringNullText) {
  QVWSTRING s;
  EXPECT_FALSE(Helpers::Uint16ToString(nullptr, s));
  EXPECT_FALSE(Helpers::Uint16ToString(nullptr, 5, s));
  EXPECT_TRUE(s.empty());
}

TEST(RandomValuesTest, GuidsDifferAndCoverEveryByteValue) {
  std::set<std::array<uint8_t, 16>> seen;
  std::bitset<256> values;
  for (int i = 0; i < 2000; ++i) {
    const _QVGUID g = Helpers::GenerateRandomGuid();
    std::array<uint8_t, 16> bytes;
    std::memcpy(bytes.data(), g.bytes, 16);
    seen.insert(bytes);
    for (uint8_t b : bytes) values.set(b);
  }
  // 2000 values of 128 bits: a repeat would mean a broken source.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_TRUE(values.all()) << values.count() << " of 256 byte values";
}

TEST(RandomValuesTest, TryGenerateAndFill) {
  _QVGUID a{};
  _QVGUID b{};
  ASSERT_TRUE(TryGenerateRandomGuid(a));
  ASSERT_TRUE(TryGenerateRandomGuid(b));
  EXPECT_NE(std::memcmp(a.bytes, b.bytes, 16), 0);

  // A request larger than one system call may return.
  std::vector<uint8_t> big(1 << 20, 0);
  ASSERT_TRUE(FillSecureRandom(big.data(), big.size()));
  size_t zeros = 0;
  for (uint8_t v : big) zeros += v == 0;
  EXPECT_LT(zeros, big.size() / 128);  // about 1/256 expected

  EXPECT_TRUE(FillSecureRandom(nullptr, 0));
  EXPECT_FALSE(FillSecureRandom(nullptr, 16));
}

}  // namespace
