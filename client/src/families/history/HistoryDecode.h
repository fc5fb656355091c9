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

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "QuorvelServerAPI.h"
#include "base/QvInternal.h"
#include "wire/TimeConversion.h"

namespace qvlib {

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
// keeping the date and hour of the last hour it met: the times of one
// answer mostly fall within few hours, so most conversions split an offset
// below one hour (32 bits) into minutes, seconds and microseconds, and the
// calendar step runs once per day.
class CachedTimeConverter {
 public:
#if defined(__GNUC__)
  __attribute__((always_inline))
#endif
  _QVTIME
  Convert(uint64_t epochMicros) {
    // Unsigned: a time before the cached hour wraps to a large offset.
    const uint64_t offset = epochMicros - hourStart_;
    if (offset < hourLength_) return WithinHour(static_cast<uint32_t>(offset));
    return Miss(epochMicros);
  }

 private:
  static constexpr uint64_t kMicrosPerHour = 3'600'000'000ULL;
  static constexpr uint64_t kMicrosPerDay = 24 * kMicrosPerHour;

  _QVTIME WithinHour(uint32_t offset) const {
    const uint32_t minute = offset / 60'000'000u;
    const uint32_t inMinute = offset - minute * 60'000'000u;
    const uint32_t second = inMinute / 1'000'000u;
    _QVTIME time = hourHead_;
    time.minute = static_cast<uint16_t>(minute);
    time.second = static_cast<uint16_t>(second);
    time.microsecond = inMinute - second * 1'000'000u;
    return time;
  }

#if defined(__GNUC__)
  __attribute__((noinline))
#endif
  _QVTIME
  Miss(uint64_t epochMicros) {
    if (epochMicros == 0 || epochMicros > kMaxEpochMicros) return EpochMicrosToTime(epochMicros);
    const uint64_t day = epochMicros / kMicrosPerDay;
    const uint64_t rest = epochMicros - day * kMicrosPerDay;
    if (day != day_) {
      date_ = DayNumberToDate(static_cast<uint32_t>(day));
      day_ = day;
    }
    const uint64_t hour = rest / kMicrosPerHour;
    const uint64_t start = day * kMicrosPerDay + hour * kMicrosPerHour;
    _QVTIME head{};
    head.year = date_.year;
    head.month = date_.month;
    head.day = date_.day;
    head.hour = static_cast<uint16_t>(hour);
    hourHead_ = head;
    hourStart_ = start;
    // The first hour of 1970 is not kept, so that a count of 0 never meets
    // the cache, and the last hour ends with the last convertible count.
    const uint64_t left = kMaxEpochMicros - start + 1;
    hourLength_ = start == 0 ? 0 : (left < kMicrosPerHour ? left : kMicrosPerHour);
    return WithinHour(static_cast<uint32_t>(epochMicros - start));
  }

  uint64_t hourStart_ = 0;
  uint64_t hourLength_ = 0;  // 0: nothing cached
  _QVTIME hourHead_{};       // date and hour of the cached hour
  uint64_t day_ = UINT64_MAX;
  CalendarTime date_;
};

// A decoded bar-history answer. response.recordCount is the number of
// records held (the header's count when the body holds that many whole
// records, else the whole records present). An answer object may be decoded
// into again: its storage is kept and reused when large enough.
struct BarHistoryAnswer {
  uint8_t responseType = 0;
  _QVBARHISTORY_RESPONSE response{};
  _QVBARHISTORY_RECORD* records = nullptr;  // null when none
  std::unique_ptr<_QVBARHISTORY_RECORD[]> storage;
  uint32_t capacity = 0;  // records that storage holds

  // Drops the storage when it holds more than maxBytes.
  void TrimStorage(size_t maxBytes) {
    if (static_cast<size_t>(capacity) * sizeof(_QVBARHISTORY_RECORD) <= maxBytes) return;
    records = nullptr;
    storage.reset();
    capacity = 0;
  }
};

// Growable storage of plain records whose new slots are left unwritten
// until the decoder fills them: a vector would zero them first or copy each
// record in from a finished one.
template <typename T>
class RecordArray {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return capacity_; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  void clear() { size_ = 0; }
  void reserve(size_t n) {
    if (n <= capacity_) return;
    std::unique_ptr<T[]> grown(new T[n]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(T));
    data_ = std::move(grown);
    capacity_ = n;
  }
  // A slot at the end, for the caller to write whole. Growth stops at
  // limit records, which the caller keeps above size().
  T* Append(size_t limit) {
    MakeRoom(limit);
    return &data_[size_++];
  }
  // Room for at least one slot past size(), grown as Append grows it.
  void MakeRoom(size_t limit) {
    if (size_ != capacity_) return;
    const size_t grown = capacity_ < 8 ? 16 : capacity_ * 2;
    reserve(grown < limit ? grown : limit);
  }
  // Counts the first n slots (n <= capacity()) as records: for a caller that
  // has written each of them whole.
  void SetWritten(size_t n) { size_ = n; }
  // Gives the storage back.
  void Release() {
    data_.reset();
    size_ = 0;
    capacity_ = 0;
  }

 private:
  std::unique_ptr<T[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};

// A decoded tick-history answer; response.recordCount == records.size().
// Decoding into it again reuses the records' capacity.
struct TickHistoryAnswer {
  uint8_t responseType = 0;
  _QVTICKHISTORY_RESPONSE response{};
  RecordArray<_QVTICKHISTORY_RECORD> records;
  // False when the body ended inside a record (that record is dropped).
  bool complete = true;

  // Drops the storage when it holds more than maxBytes.
  void TrimStorage(size_t maxBytes) {
    if (records.capacity() * sizeof(_QVTICKHISTORY_RECORD) <= maxBytes) return;
    records.Release();
  }
};

// Record storage that a handler keeps on its thread from one answer to the
// next (records are valid only during the callback, so the next answer may
// write over them). Fresh storage for each answer would cost a page fault
// per 4 KiB of records; storage above this size is given back after the
// answer instead of kept.
constexpr size_t kMaxKeptRecordBytes = 64u << 20;

// The answer that a handler decodes into on its thread, kept so that its
// record storage serves the next answer of its kind. A callback that leads
// to another answer of the kind on the same thread (a nested message loop)
// finds it in use, and that answer gets storage of its own.
template <typename Answer>
class ScratchAnswerLease {
 public:
  ScratchAnswerLease() : scratch_(Kept()), owner_(!scratch_.inUse) { scratch_.inUse = true; }
  ~ScratchAnswerLease() {
    if (!owner_) return;
    scratch_.answer.TrimStorage(kMaxKeptRecordBytes);
    scratch_.inUse = false;
  }
  ScratchAnswerLease(const ScratchAnswerLease&) = delete;
  ScratchAnswerLease& operator=(const ScratchAnswerLease&) = delete;
  Answer& answer() { return owner_ ? scratch_.answer : own_; }

 private:
  struct Scratch {
    Answer answer;
    bool inUse = false;
  };
  static Scratch& Kept() {
    thread_local Scratch scratch;
    return scratch;
  }

  Scratch& scratch_;
  const bool owner_;
  Answer own_;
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
QV_INTERNAL bool DecodeBarHistoryAnswer(const uint8_t* body, uint32_t length,
                                        BarHistoryAnswer& answer);
QV_INTERNAL bool DecodeTickHistoryAnswer(const uint8_t* body, uint32_t length,
                                         TickHistoryAnswer& answer);
// The ways of decoding tick records: Portable runs everywhere, Wide needs
// AVX2 and BMI2 (asked of the processor at run time). Both give the same
// bytes; the form above takes the fastest the processor has.
enum class TickDecodePath { Portable, Wide };
QV_INTERNAL bool TickDecodePathSupported(TickDecodePath path);
QV_INTERNAL bool DecodeTickHistoryAnswer(const uint8_t* body, uint32_t length,
                                         TickHistoryAnswer& answer, TickDecodePath path);
QV_INTERNAL bool DecodeSnapshotAnswer(const uint8_t* body, uint32_t length, SnapshotAnswer& answer);

// Bytes that a snapshot item's value takes in the buffer; item points at the
// item's 12-byte head. Used by the parser to step over values.
QV_INTERNAL uint32_t SnapshotValueLength(const uint8_t* item);

}  // namespace qvlib

#endif  // QV_HISTORY_DECODE_H
