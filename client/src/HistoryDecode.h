// Decoding of the history and snapshot answers (messages 4, 6 and 13) into
// the records that their callbacks receive, apart from the request table so
// that tests, fuzzers and benchmarks can drive them on bare bytes.
//
// Every length and count of an answer is checked against the bytes present:
// only whole records are decoded, a count handed on never exceeds the
// records decoded, and no storage is reserved beyond what the body's bytes
// could fill.
#ifndef QV_HISTORY_DECODE_H
#define QV_HISTORY_DECODE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "QuorvelServerAPI.h"
#include "TimeConversion.h"

// Message types of the family.
constexpr uint32_t kBarHistoryRequestType = 3;
constexpr uint32_t kTickHistoryRequestType = 5;
constexpr uint32_t kSnapshotRequestType = 12;

// Request bodies.
constexpr uint32_t kBarHistoryRequestSize = 131;
constexpr uint32_t kTickHistoryRequestSize = 130;
constexpr uint32_t kSnapshotRequestHeadSize = 12;

// Answer heads of both histories: request id, symbol, response type, symbol
// status, record count, then 64 bytes the library does not read.
constexpr uint32_t kHistoryAnswerHeadSize = 113;
constexpr uint32_t kHistoryAnswerSymbolOffset = 8;
constexpr uint32_t kHistoryAnswerResponseTypeOffset = 43;
constexpr uint32_t kHistoryAnswerStatusOffset = 44;
constexpr uint32_t kHistoryAnswerCountOffset = 45;
// A bar on the wire: four 5-byte prices, volume and time.
constexpr uint32_t kWireBarSize = 36;
// The shortest tick record on the wire: kind, two one-byte varints, mask.
constexpr uint32_t kMinWireTickSize = 4;

// Snapshot answer head: request id, response type, symbol count.
constexpr uint32_t kSnapshotAnswerHeadSize = 11;
constexpr uint32_t kWireSnapshotBlockHeadSize = 38;
constexpr uint32_t kWireSnapshotItemHeadSize = 4;
constexpr uint32_t kSnapshotItemHeadSize = 12;
constexpr uint16_t kFutureSpreadLegsColumn = 807;
constexpr uint32_t kWireLegSize = 47;
constexpr uint32_t kLegEntrySize = 86;

#pragma pack(push, 1)
// One future-spread leg in a snapshot buffer.
struct SnapshotLegEntry {
  _QVSYMBOL symbol;
  uint32_t attribute1;
  uint8_t attribute2;
  _QVPRICE price1;
  _QVPRICE price2;
};
static_assert(sizeof(SnapshotLegEntry) == kLegEntrySize, "a leg entry is 86 bytes");

// Head of one data item in a snapshot buffer.
struct SnapshotItemHead {
  uint32_t columnId;
  uint32_t columnStatus;
  uint32_t dataType;
};
static_assert(sizeof(SnapshotItemHead) == kSnapshotItemHeadSize, "an item head is 12 bytes");
#pragma pack(pop)

// Converts microsecond counts to _QVTIME exactly as EpochMicrosToTime does,
// keeping the date of the last day it met: the times of one answer mostly
// fall on few days, and the calendar step is the costly part.
class CachedTimeConverter {
 public:
  _QVTIME Convert(uint64_t epochMicros) {
    constexpr uint64_t kMicrosPerDay = 86'400'000'000ULL;
    if (epochMicros == 0 || epochMicros > kMaxEpochMicros) return EpochMicrosToTime(epochMicros);
    const uint64_t day = epochMicros / kMicrosPerDay;
    const uint64_t rest = epochMicros - day * kMicrosPerDay;
    if (day != day_) {
      date_ = DayNumberToDate(static_cast<uint32_t>(day));
      day_ = day;
    }
    // Below one day the seconds fit 32 bits, whose divisions are cheaper.
    const uint64_t seconds = rest / 1'000'000ULL;
    uint32_t s = static_cast<uint32_t>(seconds);
    const uint32_t hour = s / 3600;
    s -= hour * 3600;
    const uint32_t minute = s / 60;
    _QVTIME time;
    time.year = date_.year;
    time.month = date_.month;
    time.day = date_.day;
    time.hour = static_cast<uint16_t>(hour);
    time.minute = static_cast<uint16_t>(minute);
    time.second = static_cast<uint16_t>(s - minute * 60);
    time.microsecond = static_cast<uint32_t>(rest - seconds * 1'000'000ULL);
    return time;
  }

 private:
  uint64_t day_ = UINT64_MAX;
  CalendarTime date_;
};

// A decoded bar-history answer. response.recordCount is the number of
// records held (the header's count when the body holds that many whole
// records, else the whole records present).
struct BarHistoryAnswer {
  uint8_t responseType = 0;
  _QVBARHISTORY_RESPONSE response{};
  std::unique_ptr<_QVBARHISTORY_RECORD[]> records;  // null when none
};

// A decoded tick-history answer; response.recordCount == records.size().
struct TickHistoryAnswer {
  uint8_t responseType = 0;
  _QVTICKHISTORY_RESPONSE response{};
  std::vector<_QVTICKHISTORY_RECORD> records;
  // False when the body ended inside a record (that record is dropped).
  bool complete = true;
};

// A decoded snapshot answer: symbolCount blocks laid out one after another
// in buffer (empty when there is no block).
struct SnapshotAnswer {
  uint8_t responseType = 0;
  uint32_t symbolCount = 0;
  std::vector<uint8_t> buffer;
  // False when a count, length or terminator ran past the body; the blocks
  // and items decoded until then are kept, with their counts set to match.
  bool complete = true;
};

// Each returns false (answer untouched) when the body is too short for the
// answer's head.
QV_API bool DecodeBarHistoryAnswer(const uint8_t* body, uint32_t length, BarHistoryAnswer& answer);
QV_API bool DecodeTickHistoryAnswer(const uint8_t* body, uint32_t length,
                                    TickHistoryAnswer& answer);
QV_API bool DecodeSnapshotAnswer(const uint8_t* body, uint32_t length, SnapshotAnswer& answer);

// Bytes that a snapshot item's value takes in the buffer; item points at the
// item's 12-byte head. Used by the parser to step over values.
QV_API uint32_t SnapshotValueLength(const uint8_t* item);

// Symbol conversions of the family (wire bytes may stand at any address).
void ReadWireSymbol(const uint8_t* wire, _QVSYMBOL& symbol);
void WriteWireSymbol(const _QVSYMBOL& symbol, uint8_t* wire);

#endif  // QV_HISTORY_DECODE_H
