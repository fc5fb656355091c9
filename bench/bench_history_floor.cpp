// History decoding against its floor: the least work that any decoder of the
// same bytes must do. For ticks that is finding every record boundary (a
// record's length is known only once its kind, mask and varints are read);
// for bars, whose records have a fixed size, reading every byte once. Input
// the branch predictor cannot learn: 10^5 and 10^6 records of one answer,
// and for 10^3 a round through the 1,000-record answers cut from a stream
// of 10^6. Each benchmark times the decoder and the floor in alternating
// rounds of the same run and reports ratio = decoder / floor (medians).
//
// End to end: one answer of 10^6 tick records written to the library's
// connection over loopback, from its first byte to the callback, against a
// floor in the same run: the same number of bytes written to a loopback
// socket and read in 32,000-byte reads, the boundaries walked and one
// 66-byte record written per tick into kept storage.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QuorvelServerAPI.h"
#include "families/history/HistoryDecode.h"
#include "qvsim/HistoryService.h"

using namespace qvlib;

namespace {

using Clock = std::chrono::steady_clock;

// Bytes readable past the end of every body, so that the floor's loads need
// no bounds checks.
constexpr size_t kPadding = 64;

struct Bodies {
  std::vector<qvsim::Bytes> bodies;  // each with kPadding bytes of capacity past its end
  size_t records = 0;
};

qvsim::Bytes Padded(qvsim::Bytes body) {
  const size_t size = body.size();
  body.resize(size + kPadding, 0);
  body.resize(size);
  return body;
}

qvsim::HistoryHead Head(size_t n) {
  qvsim::HistoryHead head;
  head.requestId = 1;
  head.symbol = qvsim::MakeWireSymbol("MSFT", 'S', 1);
  head.recordCount = static_cast<uint32_t>(n);
  return head;
}

// n records in one answer, or (chunked) 10^6 records cut into answers of n.
template <typename Record, typename Encode>
Bodies MakeBodies(const std::vector<Record>& stream, size_t n, bool chunked, Encode encode) {
  Bodies out;
  if (!chunked) {
    const std::vector<Record> part(stream.begin(), stream.begin() + n);
    out.bodies.push_back(Padded(encode(Head(n), part)));
    out.records = n;
    return out;
  }
  for (size_t at = 0; at + n <= stream.size(); at += n) {
    const std::vector<Record> part(stream.begin() + at, stream.begin() + at + n);
    out.bodies.push_back(Padded(encode(Head(n), part)));
    out.records += n;
  }
  return out;
}

const std::vector<qvsim::WireTick>& TickStream() {
  static const std::vector<qvsim::WireTick> stream = qvsim::GenerateTicks(1'000'000, 3);
  return stream;
}

const std::vector<qvsim::WireBar>& BarStream() {
  static const std::vector<qvsim::WireBar> stream = qvsim::GenerateBars(1'000'000, 3);
  return stream;
}

// Bytes of the varint at p: one 8-byte load and a trailing-zero count of
// its clear bit-7 flags (9 when none of the eight ends it, which only a
// hostile body has; the walk then still moves on).
inline uint32_t VarBytes(const uint8_t* p) {
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  const uint64_t ends = ~x & 0x8080808080808080ULL;
  return ends == 0 ? 9 : static_cast<uint32_t>(__builtin_ctzll(ends)) / 8 + 1;
}

// The record's end from the position after its mask, without a branch on
// its kind or mask: the trade and the quote walks run side by side (neither
// waits for the other) and the kind picks one; any other kind ends there.
// length(pos) gives the bytes of the varint at pos.
template <typename Length>
inline uint32_t FieldsEnd(uint8_t kind, uint32_t mask, uint32_t pos, Length length) {
  auto has = [mask](uint32_t bit) { return 0u - static_cast<uint32_t>((mask & bit) != 0); };
  uint32_t t = pos;
  t += has(0x08) & (length(t) + 1);  // price and its code
  t += has(0x10) & length(t);        // size
  t += has(0x04) & 1;                // exchange
  t += has(0x20) & length(t);        // conditions
  uint32_t q = pos;
  q += has(0x10) & (length(q) + 1);                          // bid and its code
  q += has(0x20) & (length(q) + 1);                          // ask and its code
  q += has(0x40) & length(q);                                // bid size
  q += has(0x80) & length(q);                                // ask size
  q += (has(0x04) & 1) + (has(0x08) & 1) + (has(0x02) & 1);  // exchanges, condition
  const uint32_t isTrade = 0u - static_cast<uint32_t>(kind == 1);
  const uint32_t isQuote = 0u - static_cast<uint32_t>(kind == 2);
  return (t & isTrade) | (q & isQuote) | (pos & ~(isTrade | isQuote));
}

// Length of the tick record at p.
inline uint32_t TickRecordLength(const uint8_t* p) {
  auto length = [p](uint32_t pos) { return VarBytes(p + pos); };
  uint32_t pos = 1;
  pos += length(pos);
  pos += length(pos);
  return FieldsEnd(p[0], p[pos], pos + 1, length);
}

// One 66-byte record of the floor, every byte written.
inline void WriteFloorRecord(_QVTICKHISTORY_RECORD& r, const uint8_t* p, size_t n) {
  r.recordType = static_cast<QVTickHistoryRecordType>(p[0]);
  r.recordIndex = n;
  std::memset(&r.dateTime, 0, sizeof r - offsetof(_QVTICKHISTORY_RECORD, dateTime));
}

size_t WalkAndWritePortable(const uint8_t* p, const uint8_t* end, _QVTICKHISTORY_RECORD* out,
                            size_t capacity) {
  size_t n = 0;
  for (; p < end && n < capacity; ++n) {
    WriteFloorRecord(out[n], p, n);
    p += TickRecordLength(p);
  }
  return n;
}

#if defined(__x86_64__)
#define QV_FLOOR_WIDE __attribute__((target("avx2,bmi,bmi2")))
// The same walk with the varint ends of a 64-byte window in one bit map
// (bit i set when byte i has bit 7 clear), each length a trailing-zero count.
QV_FLOOR_WIDE inline uint32_t TickRecordLengthWide(const uint8_t* p) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const uint64_t ends =
      ~(static_cast<uint32_t>(_mm256_movemask_epi8(low)) |
        (static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(high))) << 32));
  // Valid records end every varint within the window; ctz of zero cannot
  // happen on the benchmark's bodies.
  auto length = [ends](uint32_t pos) {
    return static_cast<uint32_t>(__builtin_ctzll(ends >> (pos & 63))) + 1;
  };
  uint32_t pos = 1;
  pos += length(pos);
  pos += length(pos);
  return FieldsEnd(p[0], p[pos & 63], pos + 1, length);
}

QV_FLOOR_WIDE size_t WalkAndWriteWide(const uint8_t* p, const uint8_t* end,
                                      _QVTICKHISTORY_RECORD* out, size_t capacity) {
  size_t n = 0;
  for (; p < end && n < capacity; ++n) {
    WriteFloorRecord(out[n], p, n);
    p += TickRecordLengthWide(p);
  }
  return n;
}

QV_FLOOR_WIDE size_t WalkTicksWide(const qvsim::Bytes& body) {
  const uint8_t* p = body.data() + kHistoryAnswerHeadSize;
  const uint8_t* const end = body.data() + body.size();
  size_t n = 0;
  for (; p < end; ++n) p += TickRecordLengthWide(p);
  return n;
}
#undef QV_FLOOR_WIDE

bool WideFloorSupported() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi2");
}
#else
size_t WalkTicksWide(const qvsim::Bytes&) { return 0; }
size_t WalkAndWriteWide(const uint8_t*, const uint8_t*, _QVTICKHISTORY_RECORD*, size_t) {
  return 0;
}
bool WideFloorSupported() { return false; }
#endif

size_t WalkTicksPortable(const qvsim::Bytes& body) {
  const uint8_t* p = body.data() + kHistoryAnswerHeadSize;
  const uint8_t* const end = body.data() + body.size();
  size_t n = 0;
  for (; p < end; ++n) p += TickRecordLength(p);
  return n;
}

// Reads every byte of each 36-byte bar once.
inline uint64_t WalkBars(const qvsim::Bytes& body) {
  const uint8_t* p = body.data() + kHistoryAnswerHeadSize;
  const size_t n = (body.size() - kHistoryAnswerHeadSize) / kWireBarSize;
  uint64_t sum = 0;
  for (size_t i = 0; i < n; ++i, p += kWireBarSize) {
    uint64_t w[4];
    uint32_t last;
    std::memcpy(w, p, sizeof w);
    std::memcpy(&last, p + 32, sizeof last);
    sum += w[0] ^ w[1] ^ w[2] ^ w[3] ^ last;
  }
  return sum;
}

// Reads each bar once and writes one 60-byte record per bar: its bytes
// and the time in place, nothing converted. Not the floor (which only
// reads); printed beside it, for the share of the decoder's time that
// writing its output takes.
inline void CopyBars(const qvsim::Bytes& body, _QVBARHISTORY_RECORD* out) {
  const uint8_t* p = body.data() + kHistoryAnswerHeadSize;
  const size_t n = (body.size() - kHistoryAnswerHeadSize) / kWireBarSize;
  for (size_t i = 0; i < n; ++i, p += kWireBarSize, ++out) {
    uint8_t* o = reinterpret_cast<uint8_t*>(out);
    std::memcpy(o, p, 32);
    std::memcpy(o + 32, p + 4, 16);
    std::memcpy(o + 44, p + 20, 16);
  }
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Times the decoder and the floor in alternating rounds over all bodies.
// The floor is the faster of its forms (floor(0), floor(1), ... while they
// return true).
// A comparison that RunAgainstFloor may time beside the floor, in the same
// rounds, reported as its own counters.
struct NoComparison {
  void operator()() const {}
};

template <typename Decode, typename Floor, typename Comparison = NoComparison>
void RunAgainstFloor(benchmark::State& state, const Bodies& in, Decode decode, Floor floor,
                     Comparison compare = NoComparison(), const char* compareName = nullptr) {
  decode();  // storage in place, as the handler keeps it
  compare();
  int forms = 0;
  while (forms < 2 && floor(forms)) ++forms;
  std::vector<double> decodeTimes;
  std::vector<std::vector<double>> floorTimes(static_cast<size_t>(forms));
  std::vector<double> compareTimes;
  for (auto _ : state) {
    auto start = Clock::now();
    decode();
    const double d = std::chrono::duration<double>(Clock::now() - start).count();
    for (int form = 0; form < forms; ++form) {
      start = Clock::now();
      floor(form);
      floorTimes[static_cast<size_t>(form)].push_back(
          std::chrono::duration<double>(Clock::now() - start).count());
    }
    if (compareName != nullptr) {
      start = Clock::now();
      compare();
      compareTimes.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
    decodeTimes.push_back(d);
    state.SetIterationTime(d);
  }
  const double records = static_cast<double>(in.records);
  const double d = Median(decodeTimes);
  double f = Median(floorTimes[0]);
  for (const std::vector<double>& times : floorTimes) f = std::min(f, Median(times));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(in.records));
  state.counters["ns_per_record"] = d * 1e9 / records;
  state.counters["floor_ns_per_record"] = f * 1e9 / records;
  state.counters["ratio"] = d / f;
  if (compareName != nullptr) {
    const double c = Median(compareTimes);
    state.counters[std::string(compareName) + "_ns_per_record"] = c * 1e9 / records;
    state.counters[std::string(compareName) + "_ratio"] = d / c;
  }
}

// Arguments: records per answer, chunked (1) or one answer (0), path.
void BM_TickDecodeVsFloor(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const TickDecodePath path = static_cast<TickDecodePath>(state.range(2));
  if (!TickDecodePathSupported(path)) {
    state.SkipWithError("this processor lacks the path's instructions");
    return;
  }
  static Bodies cache[3];
  Bodies& in = cache[n == 1000 ? 0 : n == 100000 ? 1 : 2];
  if (in.bodies.empty())
    in = MakeBodies(TickStream(), n, state.range(1) != 0,
                    [](const qvsim::HistoryHead& h, const std::vector<qvsim::WireTick>& t) {
                      return qvsim::TickHistoryBody(h, t);
                    });
  TickHistoryAnswer answer;
  size_t walked = 0;
  RunAgainstFloor(
      state, in,
      [&] {
        for (const qvsim::Bytes& b : in.bodies) {
          DecodeTickHistoryAnswer(b.data(), static_cast<uint32_t>(b.size()), answer, path);
          benchmark::DoNotOptimize(answer.records.data());
        }
      },
      [&](int form) {
        if (form == 1 && !WideFloorSupported()) return false;
        for (const qvsim::Bytes& b : in.bodies) {
          walked += form == 0 ? WalkTicksPortable(b) : WalkTicksWide(b);
        }
        benchmark::DoNotOptimize(walked);
        return true;
      });
  if (walked == 0 || answer.records.size() != n) state.SkipWithError("records lost");
}
BENCHMARK(BM_TickDecodeVsFloor)
    ->ArgNames({"records", "chunked", "path"})
    ->Args({1000, 1, 0})
    ->Args({1000, 1, 1})
    ->Args({100000, 0, 0})
    ->Args({100000, 0, 1})
    ->Args({1000000, 0, 0})
    ->Args({1000000, 0, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_BarDecodeVsFloor(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  static Bodies cache[3];
  Bodies& in = cache[n == 1000 ? 0 : n == 100000 ? 1 : 2];
  if (in.bodies.empty())
    in = MakeBodies(BarStream(), n, state.range(1) != 0,
                    [](const qvsim::HistoryHead& h, const std::vector<qvsim::WireBar>& b) {
                      return qvsim::BarHistoryBody(h, b);
                    });
  BarHistoryAnswer answer;
  uint64_t sum = 0;
  std::vector<_QVBARHISTORY_RECORD> copies(n);
  RunAgainstFloor(
      state, in,
      [&] {
        for (const qvsim::Bytes& b : in.bodies) {
          DecodeBarHistoryAnswer(b.data(), static_cast<uint32_t>(b.size()), answer);
          benchmark::DoNotOptimize(answer.records);
        }
      },
      [&](int form) {
        if (form != 0) return false;
        for (const qvsim::Bytes& b : in.bodies) sum += WalkBars(b);
        benchmark::DoNotOptimize(sum);
        return true;
      },
      [&] {
        for (const qvsim::Bytes& b : in.bodies) {
          CopyBars(b, copies.data());
          benchmark::DoNotOptimize(copies.data());
        }
      },
      "copy");
  if (answer.response.recordCount != n) state.SkipWithError("records lost");
}
BENCHMARK(BM_BarDecodeVsFloor)
    ->ArgNames({"records", "chunked"})
    ->Args({1000, 1})
    ->Args({100000, 0})
    ->Args({1000000, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// --- end to end ---

std::mutex g_mutex;
std::condition_variable g_done;
uint32_t g_received = 0;
bool g_called = false;

void OnTicks(uint64_t, QVTickHistoryResponseType, _QVTICKHISTORY_RESPONSE* response,
             _QVTICKHISTORY_RECORD*) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_received = response->recordCount;
  g_called = true;
  g_done.notify_all();
}

void OnStatus(uint64_t, QVSessionStatusType) {}

// A connected loopback TCP pair: {writer, reader}, or {-1, -1}.
std::pair<int, int> LoopbackPair() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listener >= 0) close(listener);
    return {-1, -1};
  }
  const int writer = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(writer, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(writer);
    close(listener);
    return {-1, -1};
  }
  const int reader = accept(listener, nullptr, nullptr);
  close(listener);
  return {writer, reader};
}

// The floor of one answer: write the body, read it in 32,000-byte reads into
// kept storage, walk its boundaries and write a record per tick; timed from
// the first byte written.
double EndToEndFloorSeconds(const qvsim::Bytes& body, std::vector<uint8_t>& received,
                            std::vector<_QVTICKHISTORY_RECORD>& records, size_t& walked) {
  const std::pair<int, int> pair = LoopbackPair();
  if (pair.first < 0) return 0;
  Clock::time_point start;
  std::atomic<bool> started{false};
  std::thread writer([&] {
    start = Clock::now();
    started.store(true);
    size_t sent = 0;
    while (sent < body.size()) {
      const ssize_t n = send(pair.first, body.data() + sent, body.size() - sent, 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  });
  size_t got = 0;
  while (got < body.size()) {
    const size_t want = std::min<size_t>(32000, body.size() - got);
    const ssize_t n = recv(pair.second, received.data() + got, want, 0);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const uint8_t* p = received.data() + kHistoryAnswerHeadSize;
  const uint8_t* const end = received.data() + got;
  walked = WideFloorSupported() ? WalkAndWriteWide(p, end, records.data(), records.size())
                                : WalkAndWritePortable(p, end, records.data(), records.size());
  const Clock::time_point done = Clock::now();
  writer.join();
  close(pair.first);
  close(pair.second);
  return started.load() ? std::chrono::duration<double>(done - start).count() : 0;
}

// The library's side: the simulated server takes the request and sends
// nothing; the answer's frame, made beforehand, is then written to the
// client's connection and timed from its first byte to the callback, as
// the floor is.
void BM_MillionTicksOverLoopbackVsFloor(benchmark::State& state) {
  constexpr uint32_t kTicks = 1'000'000;
  const qvsim::Bytes body = qvsim::TickHistoryBody(Head(kTicks), TickStream());
  std::vector<uint8_t> received(body.size() + kPadding);
  std::vector<_QVTICKHISTORY_RECORD> records(kTicks);
  size_t walked = 0;
  std::vector<double> libraryTimes;
  std::vector<double> floorTimes;
  QVInitAPI();
  {
    qvsim::Server server;
    qvsim::HistoryService history(server);
    std::mutex requestMutex;
    std::condition_variable requestCame;
    uint64_t requestId = 0;
    history.SetScript(kTickHistoryRequestType, [&](const qvsim::HistoryRequest& r) {
      std::lock_guard<std::mutex> lock(requestMutex);
      requestId = r.requestId;
      requestCame.notify_all();
      return std::vector<qvsim::Reply>{};
    });
    const uint64_t session = QVCreateSession();
    QVInitSession(session, "127.0.0.1", "", server.Port(), "", &OnStatus, false);
    server.WaitForConnections(1, std::chrono::seconds(5));
    const int connection = server.LatestConnection();
    _QVSYMBOL symbol{};
    symbol.symbol[0] = u'M';
    symbol.symbolType = 'S';
    bool ok = true;
    auto once = [&]() {
      {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_called = false;
      }
      const uint64_t id =
          QVCreateTickHistoryDbRequest(session, symbol, true, true, kTicks, &OnTicks);
      QVSendRequest(session, id, 60000, nullptr);
      {
        std::unique_lock<std::mutex> lock(requestMutex);
        ok = requestCame.wait_for(lock, std::chrono::seconds(10), [&] {
          return requestId == id;
        }) && ok;
      }
      qvsim::Bytes answer = body;
      for (int i = 0; i < 8; ++i)
        answer[static_cast<size_t>(i)] = static_cast<uint8_t>(id >> (8 * i));
      const qvsim::Bytes frame =
          server.EncodeFrame(connection, kTickHistoryRequestType + 1, answer, false);
      const auto start = Clock::now();
      ok = server.SendRaw(connection, frame) && ok;
      std::unique_lock<std::mutex> lock(g_mutex);
      ok = g_done.wait_for(lock, std::chrono::seconds(60), [] { return g_called; }) && ok;
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    // One answer first: the connection is up and the handler's storage is
    // in place.
    once();
    EndToEndFloorSeconds(body, received, records, walked);
    for (auto _ : state) {
      const double library = once();
      floorTimes.push_back(EndToEndFloorSeconds(body, received, records, walked));
      libraryTimes.push_back(library);
      state.SetIterationTime(library);
    }
    const double l = Median(libraryTimes);
    const double f = Median(floorTimes);
    state.counters["ns_per_record"] = l * 1e9 / kTicks;
    state.counters["floor_ns_per_record"] = f * 1e9 / kTicks;
    state.counters["ratio"] = l / f;
    state.counters["answer_MiB"] = static_cast<double>(body.size()) / (1024.0 * 1024.0);
    if (!ok || g_received != kTicks || walked != kTicks) {
      state.SkipWithError("the answer did not come whole");
    }
    QVShutdownSession(session);
    QVDestroySession(session);
  }
  QVShutdownAPI();
}
BENCHMARK(BM_MillionTicksOverLoopbackVsFloor)
    ->UseManualTime()
    ->Iterations(25)
    ->Unit(benchmark::kMillisecond);

}  // namespace
