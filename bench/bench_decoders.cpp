// Cost of the wire number decoders, price conversion and time conversion,
// per decoded value.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "qvsim/WireEncode.h"
#include "wire/TimeConversion.h"
#include "wire/UpdateReader.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

namespace {

// Values decoded in one pass of a benchmark's timed loop. ReportPerValue divides by it, so a pass
// that decodes any other number reports a wrong time.
constexpr size_t kValues = 4096;

// Adds the time per decoded value (shown in seconds; e.g. 2.5n = 2.5 ns).
void ReportPerValue(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kValues);
  // The rate flag multiplies kValues by the iterations and divides by the elapsed time; the invert
  // flag turns that into seconds per value. 1,000 iterations in 10.24 ms are 4,096,000 values, 400
  // million a second, shown as 2.5n.
  state.counters["per_value"] = benchmark::Counter(
      kValues, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// kValues numbers of up to `maxBits` bits, encoded back to back.
std::vector<uint8_t> EncodedUnsigned(int maxBits) {
  // The fixed seed gives the same bytes on each run, so timings of different builds compare.
  std::mt19937_64 rng(42);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < kValues; ++i) {
    // Shifting a 64-bit one by 64 is undefined, hence the separate case. For 7 bits the mask is
    // 127.
    const uint64_t v = maxBits >= 64 ? rng() : rng() & ((uint64_t{1} << maxBits) - 1);
    qvsim::AppendVarUInt(bytes, v);
  }
  return bytes;
}

void BM_DecodeVarUInt32(benchmark::State& state) {
  const std::vector<uint8_t> bytes = EncodedUnsigned(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const uint8_t* p = bytes.data();
    uint32_t left = static_cast<uint32_t>(bytes.size());
    uint32_t sum = 0;
    // Ends only when the used counts add up to exactly the encoded size; a count of 0 would loop
    // forever.
    while (left != 0) {
      uint32_t v;
      const uint32_t used = DecodeVarUInt32(p, left, v);
      p += used;
      left -= used;
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  ReportPerValue(state);
}
// The argument is the widest value in bits; 32 is the limit here, as the result is a uint32_t.
BENCHMARK(BM_DecodeVarUInt32)->Arg(7)->Arg(14)->Arg(32);

void BM_DecodeVarUInt64(benchmark::State& state) {
  const std::vector<uint8_t> bytes = EncodedUnsigned(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const uint8_t* p = bytes.data();
    uint32_t left = static_cast<uint32_t>(bytes.size());
    uint64_t sum = 0;
    while (left != 0) {
      uint64_t v;
      const uint32_t used = DecodeVarUInt64(p, left, v);
      p += used;
      left -= used;
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  ReportPerValue(state);
}
BENCHMARK(BM_DecodeVarUInt64)->Arg(7)->Arg(32)->Arg(64);

void BM_DecodeVarInt64(benchmark::State& state) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < kValues; ++i) {
    // The shift leaves 34 bits, so the values run from -2^33 to 2^33 - 1, about half of them
    // negative.
    qvsim::AppendVarInt(bytes, static_cast<int64_t>(rng() >> 30) - (int64_t{1} << 33));
  }
  for (auto _ : state) {
    // Reading uses the reader up, so each pass starts with a new one.
    UpdateReader reader(bytes.data(), static_cast<uint32_t>(bytes.size()));
    int64_t sum = 0;
    int64_t v;
    while (reader.VarInt64(v)) sum += v;
    benchmark::DoNotOptimize(sum);
  }
  ReportPerValue(state);
}
BENCHMARK(BM_DecodeVarInt64);

void BM_PriceField(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < kValues; ++i) {
    // Codes fall in 0 to 9 or 20 to 29, with even odds between the two ranges.
    const uint8_t code = static_cast<uint8_t>(rng() % 10 + (rng() % 2 ? 20 : 0));
    qvsim::AppendPriceField(bytes, rng(), code);
  }
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < kValues; ++i) {
      // Fields are found by a fixed stride, not by a returned length.
      const _QVPRICE price = PriceFieldToQVPrice(bytes.data() + i * kPriceFieldSize);
      // Using both members keeps the compiler from dropping the work for either.
      sum += price.value + price.precision;
    }
    benchmark::DoNotOptimize(sum);
  }
  ReportPerValue(state);
}
BENCHMARK(BM_PriceField);

std::vector<uint64_t> RandomCounts() {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> counts(kValues);
  // Times of this century, as the service sends them.
  for (uint64_t& c : counts) c = 946'684'800'000'000 + rng() % 3'155'760'000'000'000;
  return counts;
}

void BM_EpochMicrosToQVTime(benchmark::State& state) {
  const std::vector<uint64_t> counts = RandomCounts();
  for (auto _ : state) {
    uint32_t sum = 0;
    for (uint64_t c : counts) {
      const _QVTIME t = Helpers::EpochMicrosToQVTime(c);
      sum += t.day + t.microsecond;
    }
    benchmark::DoNotOptimize(sum);
  }
  ReportPerValue(state);
}
BENCHMARK(BM_EpochMicrosToQVTime);

void BM_QVTimeToEpochMicros(benchmark::State& state) {
  std::vector<_QVTIME> times;
  // Converted before the timed loop, so that only the way back is measured.
  for (uint64_t c : RandomCounts()) times.push_back(Helpers::EpochMicrosToQVTime(c));
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const _QVTIME& t : times) sum += Helpers::QVTimeToEpochMicros(t);
    benchmark::DoNotOptimize(sum);
  }
  ReportPerValue(state);
}
BENCHMARK(BM_QVTimeToEpochMicros);

}  // namespace

// Supplies main for all benchmarks linked into the program; a second one would clash.
BENCHMARK_MAIN();
