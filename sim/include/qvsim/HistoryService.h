// The simulated server's history database: it answers bar-history (3 with
// 4), tick-history (5 with 6) and snapshot (12 with 13) requests, from
// generated data or from bodies the test scripts.
//
// Generated data is deterministic for a seed, so that a test can build the
// same bars, ticks and items with the functions below and compare. Tick
// answers are encoded as the service does: per kind a running time carried
// as differences, and a field mask that lists only the fields that changed
// since the previous record of the same kind.
#ifndef QVSIM_HISTORY_SERVICE_H
#define QVSIM_HISTORY_SERVICE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qvsim/SimServer.h"
#include "qvsim/WireEncode.h"

namespace qvsim {

// --- bars ---

struct WireBar {
  WirePrice open, high, low, close;
  uint64_t volume = 0;
  uint64_t time = 0;  // microseconds since 1970-01-01
};

// n bars from firstTime, stepMicros apart, with prices that walk from the
// seed; every precision code 0 to 4 and 20 to 22 occurs.
std::vector<WireBar> GenerateBars(size_t n, uint64_t seed = 1,
                                  uint64_t firstTime = 1'700'000'000'000'000ULL,
                                  uint64_t stepMicros = 60'000'000ULL);

struct HistoryHead {
  uint64_t requestId = 0;
  WireSymbol symbol{};
  uint8_t responseType = 1;
  uint8_t symbolStatus = 1;
  uint32_t recordCount = 0;  // as sent: it may differ from the records that follow
};

// The 113-byte head of a bar or tick answer (the 64 unread bytes are 0xEE).
Bytes HistoryHeadBytes(const HistoryHead& head);
void AppendBar(Bytes& out, const WireBar& bar);
// A whole bar answer: the head, then the bars.
Bytes BarHistoryBody(const HistoryHead& head, const std::vector<WireBar>& bars);

// --- ticks ---

// The full state of one tick record, as the client should see it once the
// carried fields are filled in.
struct WireTick {
  uint8_t kind = 1;  // 1 trade, 2 quote, others unknown
  uint64_t time = 0;
  uint64_t index = 0;
  // trade
  WirePrice last;
  uint32_t lastSize = 0;
  uint8_t lastExchange = 0;
  uint32_t conditions = 0;  // four condition bytes, the first in bits 0..7
  // quote
  WirePrice bid, ask;
  uint32_t bidSize = 0, askSize = 0;
  uint8_t bidExchange = 0, askExchange = 0, quoteCondition = 0;
};

// n ticks, mixing trades and quotes, with times that never go back per kind
// and fields that change now and then.
std::vector<WireTick> GenerateTicks(size_t n, uint64_t seed = 1,
                                    uint64_t firstTime = 1'700'000'000'000'000ULL);

// Mask bits of the wire records.
namespace tickmask {
constexpr uint8_t kTradePrice = 0x08, kTradeSize = 0x10, kTradeExchange = 0x04,
                  kTradeConditions = 0x20;
constexpr uint8_t kQuoteBid = 0x10, kQuoteAsk = 0x20, kQuoteBidSize = 0x40, kQuoteAskSize = 0x80,
                  kQuoteBidExchange = 0x04, kQuoteAskExchange = 0x08, kQuoteCondition = 0x02;
}  // namespace tickmask

// One wire record with an explicit delta and mask; the fields of `t` that
// the mask selects are written (an unknown kind writes its head only).
void AppendTickRecord(Bytes& out, const WireTick& t, uint64_t delta, uint8_t mask);

// Encodes ticks as the service does: running times and changed-field masks
// per kind, both from zero at the start of the answer. With fullMasks every
// field of the kind is sent each time.
Bytes EncodeTicks(const std::vector<WireTick>& ticks, bool fullMasks = false);
Bytes TickHistoryBody(const HistoryHead& head, const std::vector<WireTick>& ticks,
                      bool fullMasks = false);

// --- snapshots ---

struct WireLeg {
  WireSymbol symbol{};
  uint8_t attribute1 = 0;
  uint8_t attribute2 = 0;
  WirePrice price1, price2;
};
// The byte array of the legs column: 47 bytes per leg, plus `extra` trailing
// bytes that make no whole leg.
Bytes LegsValue(const std::vector<WireLeg>& legs, size_t extra = 0);

struct SnapshotItem {
  uint16_t column = 0;
  uint8_t status = 1;
  uint8_t dataType = 0;
  Bytes value;  // the wire value; written only when status is 1
};
struct SnapshotBlock {
  WireSymbol symbol{};
  uint8_t status = 1;
  std::vector<SnapshotItem> items;
  int itemCount = -1;  // the count sent; -1: items.size()
};

// Wire values by data type.
Bytes ByteValue(uint8_t v);
Bytes ByteArrayValue(const Bytes& bytes);
Bytes U32Value(uint32_t v);
Bytes U64Value(uint64_t v);
Bytes DoubleValue(double v);
Bytes PriceValue(WirePrice p);
Bytes StringValue(const std::string& text);      // with its zero byte
Bytes UnicodeValue(const std::u16string& text);  // with its zero unit
Bytes DateTimeValue(uint64_t epochMicros);

// The generated item of a column: its data type is 1 + column % 11 (column
// 807, the legs column, is a byte array of three legs and a partial one),
// its value follows from column, symbol index and seed.
SnapshotItem GenerateSnapshotItem(uint16_t column, size_t symbolIndex, uint64_t seed = 1);

// symbolCount: the count sent; -1: blocks.size().
Bytes SnapshotBody(uint64_t requestId, uint8_t responseType,
                   const std::vector<SnapshotBlock>& blocks, int symbolCount = -1);

// --- requests as the server reads them ---

struct HistoryRequest {
  int connection = 0;
  uint16_t type = 0;
  Bytes body;
  uint64_t requestId = 0;
  // bar and tick requests
  WireSymbol symbol{};
  uint8_t barType = 0, cursorType = 0, minutes = 0, extendedHours = 0;
  uint8_t includeTrades = 0, includeQuotes = 0;
  uint32_t recordCount = 0;
  uint64_t beginTime = 0, endTime = 0;
  // snapshot requests
  std::vector<WireSymbol> symbols;
  std::vector<uint16_t> columns;
  bool wellFormed = false;  // the body is as long as its fields say
};

// Decodes a request body of type 3, 5 or 12.
HistoryRequest ParseHistoryRequest(uint16_t type, const Bytes& body);

// --- the service ---

class HistoryService {
 public:
  // Installs the handlers of 3, 5 and 12 on the server.
  explicit HistoryService(Server& server);
  // Removes them.
  ~HistoryService();
  HistoryService(const HistoryService&) = delete;
  HistoryService& operator=(const HistoryService&) = delete;

  // Seed of the generated data.
  void SetSeed(uint64_t seed);
  // Generated answers give this many bars (ticks) whatever the request asks;
  // -1 (the default): the record count asked for, or for a time range the
  // bars (the default 1000 ticks) that fit it, capped at 5,000,000.
  void SetBarCount(int64_t n);
  void SetTickCount(int64_t n);
  // Response type and symbol status of generated answers (default 1, 1).
  void SetResult(uint8_t responseType, uint8_t symbolStatus);

  // A script answers in place of the generator: it gets the request and
  // returns the replies (any bodies, types and delays; none at all: no
  // answer).
  using Script = std::function<std::vector<Reply>(const HistoryRequest&)>;
  void SetScript(uint16_t requestType, Script script);
  void ClearScript(uint16_t requestType);

  // The generated answer to a request, as it would be sent.
  Bytes GeneratedAnswer(const HistoryRequest& request);

  std::vector<HistoryRequest> Requests() const;
  size_t RequestCount() const;

 private:
  std::vector<Reply> Answer(int connection, const ReceivedFrame& frame);
  size_t BarsFor(const HistoryRequest& r) const;
  size_t TicksFor(const HistoryRequest& r) const;

  Server& server_;
  mutable std::mutex mutex_;
  uint64_t seed_ = 1;
  int64_t barCount_ = -1;
  int64_t tickCount_ = -1;
  uint8_t responseType_ = 1;
  uint8_t symbolStatus_ = 1;
  std::map<uint16_t, Script> scripts_;
  std::vector<HistoryRequest> requests_;
  // The last generated bar and tick bodies, reused with the id and symbol
  // patched in while what they were made from stays the same (large answers
  // are costly to build).
  struct Cached {
    uint64_t seed = 0;
    size_t n = 0;
    uint64_t first = 0;
    uint64_t step = 0;
    uint8_t responseType = 0;
    uint8_t symbolStatus = 0;
    std::shared_ptr<const Bytes> body;
  };
  Cached bars_;
  Cached ticks_;
};

}  // namespace qvsim

#endif  // QVSIM_HISTORY_SERVICE_H
