// The tick decoder's instruction-set paths against the portable one: every
// path this processor supports must give the same bytes (records, head,
// completeness) for generated, long-varint, cut and scrambled answers. The
// paths this processor lacks are named in the test's output as skipped.
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "families/history/HistoryDecode.h"
#include "qvsim/HistoryService.h"
#include "qvsim/WireEncode.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;

struct NamedPath {
  TickDecodePath path;
  const char* name;
};
constexpr NamedPath kFastPaths[] = {{TickDecodePath::Wide, "wide (AVX2, BMI2)"}};

void PrintTo(const NamedPath& path, std::ostream* os) { *os << path.name; }

qvsim::HistoryHead Head(uint32_t count) {
  qvsim::HistoryHead h;
  h.requestId = 9;
  h.symbol = qvsim::MakeWireSymbol("IBM", 'S', 2);
  h.recordCount = count;
  h.symbolStatus = 1;
  h.responseType = 1;
  return h;
}

// A small deterministic generator, so that every run sees the same bodies.
struct Lcg {
  uint64_t state;
  uint64_t Next() {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 17;
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

// Appends v as a varint of at least `length` bytes (needless continuation
// groups make it longer than the shortest form).
void Var(Bytes& out, uint64_t v, size_t length) {
  const size_t first = out.size();
  qvsim::AppendVarUInt(out, v);
  if (out.size() - first >= length) return;
  out.back() |= 0x80;
  while (out.size() - first < length - 1) out.push_back(0x80);
  out.push_back(0x00);
}

// Records of every kind (unknown ones too) with random masks, values of
// every width, and varints from 1 to 11 bytes.
Bytes MixedRecords(uint64_t seed, size_t n) {
  Lcg rng{seed};
  Bytes out;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t pick = rng.Below(10);
    const uint8_t kind = pick < 4 ? 1 : pick < 9 ? 2 : static_cast<uint8_t>(rng.Below(256));
    auto length = [&] { return rng.Below(8) == 0 ? 1 + rng.Below(11) : 0; };
    auto value = [&] { return rng.Next() >> rng.Below(64); };
    out.push_back(kind);
    Var(out, value(), length());
    Var(out, value(), length());
    const uint8_t mask = static_cast<uint8_t>(rng.Below(256));
    out.push_back(mask);
    auto price = [&] {
      Var(out, static_cast<uint32_t>(value()), length());
      out.push_back(static_cast<uint8_t>(rng.Below(4) == 0 ? rng.Below(256) : rng.Below(30)));
    };
    auto byte = [&] { out.push_back(static_cast<uint8_t>(rng.Below(256))); };
    if (kind == 1) {
      if (mask & 0x08) price();
      if (mask & 0x10) Var(out, value(), length());
      if (mask & 0x04) byte();
      if (mask & 0x20) Var(out, value(), length());
    } else if (kind == 2) {
      if (mask & 0x10) price();
      if (mask & 0x20) price();
      if (mask & 0x40) Var(out, value(), length());
      if (mask & 0x80) Var(out, value(), length());
      if (mask & 0x04) byte();
      if (mask & 0x08) byte();
      if (mask & 0x02) byte();
    }
  }
  return out;
}

Bytes WithHead(uint32_t count, const Bytes& records) {
  Bytes body = qvsim::HistoryHeadBytes(Head(count));
  body.insert(body.end(), records.begin(), records.end());
  return body;
}

// Decodes body on both paths, into answers that held other records before
// (as the handler's kept answer does), and compares every byte handed on.
void ExpectSameBytes(const Bytes& body, TickDecodePath path, const std::string& what) {
  SCOPED_TRACE(what);
  TickHistoryAnswer portable;
  TickHistoryAnswer fast;
  const Bytes warm = WithHead(50, MixedRecords(99, 50));
  DecodeTickHistoryAnswer(warm.data(), static_cast<uint32_t>(warm.size()), fast, path);
  const uint32_t length = static_cast<uint32_t>(body.size());
  const bool a = DecodeTickHistoryAnswer(body.data(), length, portable, TickDecodePath::Portable);
  const bool b = DecodeTickHistoryAnswer(body.data(), length, fast, path);
  ASSERT_EQ(a, b);
  if (!a) return;
  EXPECT_EQ(portable.responseType, fast.responseType);
  EXPECT_EQ(portable.complete, fast.complete);
  EXPECT_EQ(0, std::memcmp(&portable.response, &fast.response, sizeof portable.response));
  ASSERT_EQ(portable.records.size(), fast.records.size());
  for (size_t i = 0; i < portable.records.size(); ++i) {
    ASSERT_EQ(0, std::memcmp(&portable.records[i], &fast.records[i], sizeof(_QVTICKHISTORY_RECORD)))
        << "record " << i;
  }
}

class TickDecodePathsTest : public ::testing::TestWithParam<NamedPath> {
 protected:
  void SetUp() override {
    if (!TickDecodePathSupported(GetParam().path)) {
      std::cout << "tick decode path skipped, not supported here: " << GetParam().name << "\n";
      GTEST_SKIP() << "this processor lacks the instructions of " << GetParam().name;
    }
    std::cout << "tick decode path tested: " << GetParam().name << "\n";
  }
};

TEST_P(TickDecodePathsTest, GeneratedAnswersGiveTheSameBytes) {
  for (const bool fullMasks : {false, true}) {
    for (const size_t n : {size_t{0}, size_t{1}, size_t{7}, size_t{1000}, size_t{20000}}) {
      const Bytes body = qvsim::TickHistoryBody(Head(static_cast<uint32_t>(n)),
                                                qvsim::GenerateTicks(n, 11 + n), fullMasks);
      ExpectSameBytes(body, GetParam().path,
                      "generated " + std::to_string(n) + (fullMasks ? " full masks" : ""));
    }
  }
}

TEST_P(TickDecodePathsTest, LongVarintsUnknownKindsAndOddCodesGiveTheSameBytes) {
  for (uint64_t seed = 1; seed <= 40; ++seed) {
    const Bytes records = MixedRecords(seed, 300);
    ExpectSameBytes(WithHead(300, records), GetParam().path, "mixed seed " + std::to_string(seed));
  }
}

// Bodies cut at every length near their end (the switch to the checked path
// and records cut short) and with scrambled bytes (hostile input).
TEST_P(TickDecodePathsTest, CutAndScrambledBodiesGiveTheSameBytes) {
  const Bytes whole = WithHead(400, MixedRecords(5, 400));
  for (size_t cut = whole.size() > 200 ? whole.size() - 200 : 0; cut <= whole.size(); ++cut) {
    ExpectSameBytes(Bytes(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(cut)),
                    GetParam().path, "cut at " + std::to_string(cut));
  }
  Lcg rng{77};
  for (int round = 0; round < 200; ++round) {
    Bytes body = whole;
    const int flips = 1 + static_cast<int>(rng.Below(40));
    for (int f = 0; f < flips; ++f) {
      const size_t at = kHistoryAnswerHeadSize +
                        rng.Below(static_cast<uint32_t>(body.size() - kHistoryAnswerHeadSize));
      body[at] = static_cast<uint8_t>(rng.Below(256));
    }
    ExpectSameBytes(body, GetParam().path, "scrambled round " + std::to_string(round));
  }
  for (int round = 0; round < 50; ++round) {
    Bytes body = qvsim::HistoryHeadBytes(Head(1000));
    const size_t n = rng.Below(3000);
    for (size_t i = 0; i < n; ++i) body.push_back(static_cast<uint8_t>(rng.Below(256)));
    ExpectSameBytes(body, GetParam().path, "random bytes round " + std::to_string(round));
  }
}

INSTANTIATE_TEST_SUITE_P(FastPaths, TickDecodePathsTest, ::testing::ValuesIn(kFastPaths),
                         [](const ::testing::TestParamInfo<NamedPath>& info) {
                           return std::string(info.param.path == TickDecodePath::Wide ? "Wide"
                                                                                      : "Other");
                         });

}  // namespace
