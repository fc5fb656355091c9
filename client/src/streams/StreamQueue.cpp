#include "streams/StreamQueue.h"

#include <algorithm>
#include <cstring>

#include "base/ThreadJoin.h"
#include "core/Session.h"

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#include <immintrin.h>
#define QV_SPIN_PAUSE() _mm_pause()
#else
#define QV_SPIN_PAUSE() ((void)0)
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QV_PREFETCH_FOR_WRITE(address) __builtin_prefetch((address), 1, 3)
#else
#define QV_PREFETCH_FOR_WRITE(address) ((void)(address))
#endif

namespace qvlib {

namespace {

// The producer and the queue's thread hold the lock only for a moment: a
// short spin for it spares both the sleep and wake-up of a contended lock.
void LockSpinning(AnnotatedMutex& mutex) QV_ACQUIRE(mutex) {
  for (int i = 0; i < 256; ++i) {
    if (mutex.try_lock()) return;
    QV_SPIN_PAUSE();
  }
  mutex.lock();
}

}  // namespace

StreamQueue::StreamQueue(Session* session) : session_(session), rebuilt_(new _QVSTREAM_UPDATE()) {}

StreamQueue::~StreamQueue() {
  // The session is destroyed on a thread that is not the queue's (a destroy
  // from a delivery is finished elsewhere), so the thread is joined here,
  // also when a stop from inside its delivery left it to end by itself.
  Stop();
  Clear();  // the whole records of pushes while stopped
}

bool StreamQueue::Start() {
  if (running_.load()) return false;
  AnnotatedLockGuard<AnnotatedMutex> lock(threadMutex_);
  // A queue stopped from its own delivery may still be ending.
  JoinSessionThread(thread_, nullptr);
  running_.store(true);
  try {
    thread_ = boost::thread(&StreamQueue::ProcessThread, this);
  } catch (...) {
    running_.store(false);
    return false;
  }
  return true;
}

bool StreamQueue::Stop() {
  bool wasRunning;
  {
    AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
    wasRunning = running_.load();
    running_.store(false);
  }
  if (wasRunning) pushed_.notify_all();
  // A stop from inside a delivery leaves the thread to end by itself; the
  // next stop from outside (at the latest the destructor's) joins it.
  if (!IsOwnThread() && !SessionDeliveryScope::IsDelivering(session_)) {
    boost::thread t;
    {
      AnnotatedLockGuard<AnnotatedMutex> lock(threadMutex_);
      t = std::move(thread_);
    }
    JoinSessionThread(t, nullptr);
  }
  if (!wasRunning) return false;
  Clear();
  return true;
}

bool StreamQueue::FitsSlot(const _QVSTREAM_UPDATE* record, size_t usedBytes, size_t& memberBytes) {
  constexpr size_t kHead = offsetof(_QVSTREAM_UPDATE, member);
  memberBytes = usedBytes > kHead ? usedBytes - kHead : 0;
  return memberBytes <= kInlineBytes && record->updateType <= 0xFF;
}

void StreamQueue::Push(const _QVSTREAM_UPDATE* record, size_t usedBytes,
                       const std::string_view* symbolKey) {
  size_t size = 0;
  // A record that carries its key is kept whole, key beside it.
  const bool fits = FitsSlot(record, usedBytes, size) && symbolKey == nullptr;
  if (batchThread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
    if (fits) {
      const uint64_t generation = generation_.load(std::memory_order_acquire);
      if (batchCount_ == 0 || batchGeneration_ != generation) {
        batchCount_ = 0;
        batchGeneration_ = generation;
      }
      if (!batch_) batch_.reset(new Slot[kBatchRecords]);
      Slot& slot = batch_[batchCount_++];
      std::memcpy(slot.bytes, record->member, kInlineBytes);
      slot.type = static_cast<uint8_t>(record->updateType);
      slot.size = static_cast<uint16_t>(size);
      batched_.store(static_cast<uint32_t>(batchCount_), std::memory_order_relaxed);
      if (batchCount_ >= kBatchRecords) FlushBatch();
      return;
    }
    // A whole record goes after the pushes gathered before it.
    FlushBatch();
  }
  bool wake;
  {
    LockSpinning(mutex_);
    AnnotatedLockGuard<AnnotatedMutex> lock(mutex_, boost::adopt_lock);
    std::unique_ptr<Whole> whole;
    if (!fits) {
      if (!spare_.empty()) {
        whole = std::move(spare_.back());
        spare_.pop_back();
      } else {
        whole = std::make_unique<Whole>();
      }
      std::memcpy(&whole->record, record, sizeof(_QVSTREAM_UPDATE));
      whole->keySize = 0;
      if (symbolKey != nullptr && symbolKey->size() < kSymbolKeyBufferSize) {
        std::memcpy(whole->key, symbolKey->data(), symbolKey->size());
        whole->keySize = static_cast<uint8_t>(symbolKey->size());
      }
    }
    Slot& slot = PushSlot();
    if (whole) {
      const Whole* address = whole.release();
      std::memcpy(slot.bytes, &address, sizeof address);
      slot.size = kWhole;
    } else {
      std::memcpy(slot.bytes, record->member, kInlineBytes);
      slot.type = static_cast<uint8_t>(record->updateType);
      slot.size = static_cast<uint16_t>(size);
    }
    wake = waiting_;
  }
  if (wake) pushed_.notify_one();
}

void StreamQueue::Reserve(size_t count) {
  if (count_ + count <= ring_.size()) return;
  size_t size = ring_.empty() ? 64 : ring_.size() * 2;
  while (size < count_ + count) size *= 2;
  std::vector<Slot> grown(size);
  for (size_t i = 0; i < count_; ++i) grown[i] = ring_[(head_ + i) & (ring_.size() - 1)];
  ring_.swap(grown);
  head_ = 0;
}

void StreamQueue::PushSlots(const Slot* slots, size_t count) {
  if (count == 0) return;
  Reserve(count);
  const size_t mask = ring_.size() - 1;
  const size_t tail = (head_ + count_) & mask;
  // At most two pieces: up to the end of the ring, then from its start.
  const size_t first = std::min(count, ring_.size() - tail);
  std::memcpy(static_cast<void*>(&ring_[tail]), slots, first * sizeof(Slot));
  if (first < count) {
    std::memcpy(static_cast<void*>(&ring_[0]), slots + first, (count - first) * sizeof(Slot));
  }
  count_ += count;
  countHint_.store(count_, std::memory_order_relaxed);
}

StreamQueue::Slot& StreamQueue::PushSlot() {
  Reserve(1);
  const size_t mask = ring_.size() - 1;
  Slot& slot = ring_[(head_ + count_) & mask];
  ++count_;
  countHint_.store(count_, std::memory_order_relaxed);
  // The next push's slot was last read by the queue's thread: fetch it for
  // writing now, so that the push after this one does not wait for it.
  const uint8_t* next = ring_[(head_ + count_) & mask].bytes;
  QV_PREFETCH_FOR_WRITE(next);
  QV_PREFETCH_FOR_WRITE(next + 64);
  return slot;
}

void StreamQueue::PopSlot() {
  Slot& slot = ring_[head_];
  if (slot.size == kWhole) Recycle(TakeWhole(slot));
  head_ = (head_ + 1) & (ring_.size() - 1);
  --count_;
  countHint_.store(count_, std::memory_order_relaxed);
}

std::unique_ptr<StreamQueue::Whole> StreamQueue::TakeWhole(Slot& slot) {
  Whole* address;
  std::memcpy(&address, slot.bytes, sizeof address);
  slot.size = 0;
  return std::unique_ptr<Whole>(address);
}

void StreamQueue::ReleaseSlots() {
  if (count_ == 0 && ring_.size() > kKeptSlots) {
    std::vector<Slot>().swap(ring_);
    head_ = 0;
  }
}

void StreamQueue::BeginBatch() { batchThread_.store(std::this_thread::get_id()); }

void StreamQueue::EndBatch() {
  FlushBatch();
  batchThread_.store(std::thread::id());
}

void StreamQueue::FlushBatch() {
  if (batchCount_ == 0) return;
  bool wake = false;
  {
    LockSpinning(mutex_);
    AnnotatedLockGuard<AnnotatedMutex> lock(mutex_, boost::adopt_lock);
    // Gathered before a Clear: dropped with what it cleared.
    if (generation_.load(std::memory_order_relaxed) == batchGeneration_) {
      PushSlots(batch_.get(), batchCount_);
      wake = waiting_;
    }
    batched_.store(0, std::memory_order_relaxed);
  }
  batchCount_ = 0;
  if (wake) pushed_.notify_one();
}

void StreamQueue::Clear() {
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  while (count_ != 0) PopSlot();
  ReleaseSlots();
  // What the thread has taken is dropped too.
  generation_.fetch_add(1, std::memory_order_release);
  taken_.store(0, std::memory_order_relaxed);
  batched_.store(0, std::memory_order_relaxed);
}

void StreamQueue::Recycle(std::unique_ptr<Whole> record) {
  if (record && spare_.size() < kMaxSpareRecords) spare_.push_back(std::move(record));
}

uint32_t StreamQueue::Size() {
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  return static_cast<uint32_t>(count_) + taken_.load(std::memory_order_relaxed) +
         batched_.load(std::memory_order_relaxed);
}

void StreamQueue::ProcessThread() {
  threadId_.store(std::this_thread::get_id());
  const uint32_t idleMs = SessionAccess::GetTiming(*session_).queueIdleMs;
  std::vector<Slot> taken;
  std::vector<std::unique_ptr<Whole>> done;
  while (running_.load()) {
    size_t head = 0;
    size_t count = 0;
    uint64_t generation = 0;
    // In a burst the next record is usually a moment away: look a few
    // times before sleeping, which spares the producer a wake-up, and once
    // something is queued wait a moment more so that one take carries many
    // records. The looks go without the lock, which the producer takes per
    // push.
    for (int spin = 0; spin < kSpinsBeforeWait && countHint_.load(std::memory_order_relaxed) == 0 &&
                       running_.load();
         ++spin) {
      std::this_thread::yield();
    }
    // The count is looked at seldom: each look takes its cache line from
    // the producer, whose next push must then fetch it back.
    for (int round = 0; round < kGatherRounds; ++round) {
      const size_t queued = countHint_.load(std::memory_order_relaxed);
      if (queued == 0 || queued >= kGatherRecords) break;
      for (int pause = 0; pause < kGatherPausesPerRound; ++pause) QV_SPIN_PAUSE();
    }
    {
      LockSpinning(mutex_);
      AnnotatedUniqueLock<AnnotatedMutex> lock(mutex_, boost::adopt_lock);
      // The whole records delivered last go back for reuse.
      for (auto& record : done) Recycle(std::move(record));
      done.clear();
      if (count_ == 0) {
        ReleaseSlots();
        if (taken.size() > kKeptSlots) std::vector<Slot>().swap(taken);
        // Woken by a push, so delivery after an idle spell does not wait.
        waiting_ = true;
        pushed_.wait_for(lock.native(), boost::chrono::milliseconds(idleMs),
                         [this]() QV_REQUIRES(mutex_) { return count_ != 0 || !running_.load(); });
        waiting_ = false;
      }
      if (!running_.load() || count_ == 0) continue;
      // Everything queued so far, in one step: the pushes go on into the
      // ring the thread emptied last time.
      taken.swap(ring_);
      head = head_;
      count = count_;
      head_ = 0;
      count_ = 0;
      countHint_.store(0, std::memory_order_relaxed);
      taken_.store(static_cast<uint32_t>(count), std::memory_order_relaxed);
      generation = generation_.load(std::memory_order_relaxed);
    }
    DeliverTaken(taken, head, count, generation, done);
  }
  threadId_.store(std::thread::id());
}

void StreamQueue::DeliverTaken(std::vector<Slot>& taken, size_t head, size_t count,
                               uint64_t generation, std::vector<std::unique_ptr<Whole>>& done) {
  const size_t mask = taken.size() - 1;
  size_t k = 0;
  for (; k < count; ++k) {
    if (!running_.load() || generation_.load(std::memory_order_acquire) != generation) break;
    // From here the record is being delivered, no longer queued.
    uint32_t left = taken_.load(std::memory_order_relaxed);
    while (left != 0 && !taken_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
    }
    Slot& slot = taken[(head + k) & mask];
    std::unique_ptr<Whole> whole;
    _QVSTREAM_UPDATE* record;
    std::string_view key;
    const std::string_view* keyPtr = nullptr;
    if (slot.size == kWhole) {
      whole = TakeWhole(slot);
      record = &whole->record;
      if (whole->keySize != 0) {
        key = std::string_view(whole->key, whole->keySize);
        keyPtr = &key;
      }
    } else {
      // Rebuilt whole: the type and the slot's bytes, which are zero past
      // the member's used ones, as is the rest of the record.
      rebuilt_->updateType = static_cast<QVStreamUpdateType>(slot.type);
      std::memcpy(rebuilt_->member, slot.bytes, kInlineBytes);
      record = rebuilt_.get();
    }
    {
      SessionDeliveryScope scope(session_);
      if (QVStreamUpdateCallback cb = session_->GetStreamUpdateCallback()) cb(record);
      DispatchStreamUpdate(record, keyPtr);
    }
    if (whole) done.push_back(std::move(whole));
  }
  // Those not delivered (stopped or cleared meanwhile) are dropped.
  for (; k < count; ++k) {
    Slot& slot = taken[(head + k) & mask];
    if (slot.size == kWhole) done.push_back(TakeWhole(slot));
  }
}

}  // namespace qvlib
