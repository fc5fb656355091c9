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
  auto copy = std::make_unique<_QVSTREAM_UPDATE>();
  std::memcpy(copy.get(), record, sizeof(_QVSTREAM_UPDATE));
  {
    boost::lock_guard<boost::mutex> lock(mutex_);
    queue_.push_back(std::move(copy));
  }
  pushed_.notify_one();
}

void StreamQueue::Clear() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  queue_.clear();
}

uint32_t StreamQueue::Size() {
  boost::lock_guard<boost::mutex> lock(mutex_);
  return static_cast<uint32_t>(queue_.size());
}

void StreamQueue::ProcessThread() {
  threadId_.store(std::this_thread::get_id());
  const uint32_t idleMs = session_->GetTiming().queueIdleMs;
  while (running_.load()) {
    std::unique_ptr<_QVSTREAM_UPDATE> record;
    {
      boost::unique_lock<boost::mutex> lock(mutex_);
      if (queue_.empty()) {
        // Woken by a push, so delivery after an idle spell does not wait.
        pushed_.wait_for(lock, boost::chrono::milliseconds(idleMs),
                         [this] { return !queue_.empty() || !running_.load(); });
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
