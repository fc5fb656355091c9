// The stream-update queue of a session started with the queue flag: quote,
// trade and book updates are copied in by the network thread and delivered
// one by one by the queue's own thread.
#ifndef QV_STREAM_QUEUE_H
#define QV_STREAM_QUEUE_H

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>
#include <cstddef>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "QuorvelServerAPI.h"
#include "base/AnnotatedMutex.h"
#include "base/QvInternal.h"
#include "streams/StreamUpdateDelivery.h"

namespace qvlib {

class QV_INTERNAL StreamQueue {
 public:
  explicit StreamQueue(Session* session);
  ~StreamQueue();
  StreamQueue(const StreamQueue&) = delete;
  StreamQueue& operator=(const StreamQueue&) = delete;

  bool Start();
  bool Stop();
  // Queues a copy of the record. usedBytes: the record's bytes past it are
  // all zero, so only the part before it is kept (the delivered record is
  // the same 9,190 bytes all the same); a short record is copied as the
  // fixed kInlineBytes of its member, zero past the used ones. symbolKey,
  // when given, is the key of a record whose own symbol does not give it
  // back (an option whose text was cut): the copy carries it to the
  // listeners' dispatch.
  void Push(const _QVSTREAM_UPDATE* record, size_t usedBytes = sizeof(_QVSTREAM_UPDATE),
            const std::string_view* symbolKey = nullptr);
  void Clear();
  uint32_t Size();
  // While a batch is open on a thread, that thread's pushes are gathered
  // and handed to the queue kBatchRecords at a time, and at its close, each
  // group under one lock: the network thread opens one around each block it
  // reads.
  void BeginBatch();
  void EndBatch();
  bool IsOwnThread() const { return std::this_thread::get_id() == threadId_.load(); }
  // False from the moment a stop begins.
  bool IsRunning() const { return running_.load(); }

 private:
  // Records whose member takes up to kInlineBytes are kept in the slot
  // itself, two cache lines: the update type in one byte, the member's
  // first kInlineBytes, zero past its used ones (a book add or change
  // record, the longest queued kind, uses 124), and their count. Larger
  // ones go in a whole record of their own, whose address the slot then
  // holds (size kWhole), and which the slot owns.
  static constexpr size_t kInlineBytes = 125;
  static constexpr uint16_t kWhole = 0xFFFF;
  struct alignas(64) Slot {
    uint8_t bytes[kInlineBytes];  // the member's first bytes, zero past size
    uint8_t type;                 // the update type
    uint16_t size;
  };
  // True when the record fits a slot: its member's used bytes go into
  // memberBytes.
  static bool FitsSlot(const _QVSTREAM_UPDATE* record, size_t usedBytes, size_t& memberBytes);
  static_assert(sizeof(Slot) == 128, "a slot is two cache lines");
  // A record kept whole, with the key it must be dispatched under when its
  // own symbol does not give it (keySize 0: made from the record).
  struct Whole {
    _QVSTREAM_UPDATE record;
    uint8_t keySize;
    char key[kSymbolKeyBufferSize];
  };
  static_assert(kSymbolKeyBufferSize <= 255, "a key's size fits its byte");
  // Takes the whole record out of a slot of size kWhole.
  static std::unique_ptr<Whole> TakeWhole(Slot& slot);

  void ProcessThread();
  // The slot ring: head_ is the oldest of count_ slots.
  Slot& PushSlot() QV_REQUIRES(mutex_);
  // Appends count slots in one step.
  void PushSlots(const Slot* slots, size_t count) QV_REQUIRES(mutex_);
  // Makes room for count more slots.
  void Reserve(size_t count) QV_REQUIRES(mutex_);
  void PopSlot() QV_REQUIRES(mutex_);
  void ReleaseSlots() QV_REQUIRES(mutex_);
  // Delivers the slots the thread took (without the lock) until the queue
  // is stopped or cleared; whole records go to done for reuse.
  void DeliverTaken(std::vector<Slot>& taken, size_t head, size_t count, uint64_t generation,
                    std::vector<std::unique_ptr<Whole>>& done);
  // Keeps a whole record for reuse.
  void Recycle(std::unique_ptr<Whole> record) QV_REQUIRES(mutex_);
  static constexpr size_t kMaxSpareRecords = 256;
  // The ring is given back down to this many slots when the queue empties.
  static constexpr size_t kKeptSlots = 1024;
  static constexpr int kSpinsBeforeWait = 64;
  // A take waits up to kGatherRounds x kGatherPausesPerRound spin pauses
  // (some microseconds) for kGatherRecords records.
  static constexpr int kGatherRounds = 8;
  static constexpr int kGatherPausesPerRound = 32;
  static constexpr size_t kGatherRecords = 64;
  static constexpr size_t kBatchRecords = 256;
  // Hands the gathered pushes to the queue (the batch's thread only).
  void FlushBatch();

  Session* session_;
  AnnotatedMutex mutex_;
  boost::condition_variable pushed_;
  std::vector<Slot> ring_ QV_GUARDED_BY(mutex_);  // size 0 or a power of two
  size_t head_ QV_GUARDED_BY(mutex_) = 0;
  size_t count_ QV_GUARDED_BY(mutex_) = 0;
  // count_ as last set, read by the waiting thread without the lock.
  std::atomic<size_t> countHint_{0};
  // Whole records already delivered or dropped, reused by Push so that a
  // running queue does not allocate per update.
  std::vector<std::unique_ptr<Whole>> spare_ QV_GUARDED_BY(mutex_);
  bool waiting_ QV_GUARDED_BY(mutex_) = false;  // the thread waits for a push
  AnnotatedMutex threadMutex_;
  boost::thread thread_ QV_GUARDED_BY(threadMutex_);
  std::atomic<std::thread::id> threadId_{};

  // Read by the queue's thread per record, written seldom: on a cache line
  // of their own, away from what each push writes. Clear bumps generation_,
  // which ends a delivery from the taken ring.
  alignas(64) std::atomic<bool> running_{false};
  std::atomic<uint64_t> generation_{0};

  // The queue's thread's own: taken_ counts the records it has taken and
  // not begun to deliver (still queued for Size); rebuilt_ is the record
  // slots are rebuilt in, zero past the first kInlineBytes of its member.
  alignas(64) std::atomic<uint32_t> taken_{0};
  std::unique_ptr<_QVSTREAM_UPDATE> rebuilt_;
  // The batch's thread's own: the pushes gathered so far, made while
  // generation_ was batchGeneration_ (a Clear meanwhile drops them).
  alignas(64) std::atomic<std::thread::id> batchThread_{};
  std::unique_ptr<Slot[]> batch_;  // kBatchRecords slots, allocated by the first batch
  size_t batchCount_ = 0;
  uint64_t batchGeneration_ = 0;
  std::atomic<uint32_t> batched_{0};
};

// Offers a finished update to the stream listeners of the process.
// symbolKey, when given, is the key of the update's wire symbol, which the
// dispatch then need not make; hint, when given, what is known of its
// number in the listeners' table (see StreamKeyHint).
QV_INTERNAL void DispatchStreamUpdate(_QVSTREAM_UPDATE* record,
                                      const std::string_view* symbolKey = nullptr,
                                      StreamKeyHint* hint = nullptr);

}  // namespace qvlib

#endif  // QV_STREAM_QUEUE_H
