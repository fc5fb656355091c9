#include "StreamQueue.h"

#include <cstring>

#include "Session.h"
#include "ThreadJoin.h"

StreamQueue::StreamQueue(Session* session) : session_(session) {}

StreamQueue::~StreamQueue() {
  Stop();
  try {
    boost::lock_guard<boost::mutex> lock(threadMutex_);
    if (thread_.joinable()) thread_.detach();
  } catch (...) {
  }
}

bool StreamQueue::Start() {
  if (running_.load()) return false;
  boost::lock_guard<boost::mutex> lock(threadMutex_);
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
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    if (!running_.load()) return false;
    running_.store(false);
  }
  pushed_.notify_all();
  if (!IsOwnThread() && !SessionDeliveryScope::IsDelivering(session_)) {
    boost::thread t;
    {
      boost::lock_guard<boost::mutex> lock(threadMutex_);
      t = std::move(thread_);
    }
    JoinSessionThread(t, nullptr);
  }
  Clear();
  return true;
}

void StreamQueue::Push(const _QVSTREAM_UPDATE* record) {
  bool wake;
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    std::unique_ptr<_QVSTREAM_UPDATE> copy;
    if (!spare_.empty()) {
      copy = std::move(spare_.back());
      spare_.pop_back();
    } else {
      copy = std::make_unique<_QVSTREAM_UPDATE>();
    }
    std::memcpy(copy.get(), record, sizeof(_QVSTREAM_UPDATE));
    queue_.push_back(std::move(copy));
    wake = waiting_;
  }
  if (wake) pushed_.notify_one();
}

void StreamQueue::Clear() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  while (!queue_.empty()) {
    Recycle(std::move(queue_.front()));
    queue_.pop_front();
  }
}

void StreamQueue::Recycle(std::unique_ptr<_QVSTREAM_UPDATE> record) {
  if (record && spare_.size() < kMaxSpareRecords) spare_.push_back(std::move(record));
}

uint32_t StreamQueue::Size() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return static_cast<uint32_t>(queue_.size());
}

void StreamQueue::ProcessThread() {
  threadId_.store(std::this_thread::get_id());
  const uint32_t idleMs = session_->GetTiming().queueIdleMs;
  std::unique_ptr<_QVSTREAM_UPDATE> record;
  while (running_.load()) {
    {
      boost::unique_lock<boost::mutex> lock(mutex_);
      // The record delivered last goes back for reuse.
      Recycle(std::move(record));
      // In a burst the next record is usually a moment away: look again a
      // few times before sleeping, which spares the producer a wake-up.
      for (int spin = 0; spin < kSpinsBeforeWait && queue_.empty() && running_.load(); ++spin) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
      }
      if (queue_.empty()) {
        // Woken by a push, so delivery after an idle spell does not wait.
        waiting_ = true;
        pushed_.wait_for(lock, boost::chrono::milliseconds(idleMs),
                         [this] { return !queue_.empty() || !running_.load(); });
        waiting_ = false;
      }
      if (!running_.load() || queue_.empty()) continue;
      record = std::move(queue_.front());
      queue_.pop_front();
    }
    SessionDeliveryScope scope(session_);
    if (QVStreamUpdateCallback cb = session_->GetStreamUpdateCallback()) cb(record.get());
    DispatchStreamUpdate(record.get());
  }
  threadId_.store(std::thread::id());
}
