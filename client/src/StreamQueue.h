// The stream-update queue of a session started with the queue flag: quote,
// trade and book updates are copied in by the network thread and delivered
// one by one by the queue's own thread.
#ifndef QV_STREAM_QUEUE_H
#define QV_STREAM_QUEUE_H

#include <atomic>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "QuorvelServerAPI.h"

class QV_API StreamQueue {
 public:
  explicit StreamQueue(Session* session);
  ~StreamQueue();
  StreamQueue(const StreamQueue&) = delete;
  StreamQueue& operator=(const StreamQueue&) = delete;

  bool Start();
  bool Stop();
  void Push(const _QVSTREAM_UPDATE* record);
  void Clear();
  uint32_t Size();
  bool IsOwnThread() const { return std::this_thread::get_id() == threadId_.load(); }

 private:
  void ProcessThread();
  // Keeps a record for reuse (mutex_ held).
  void Recycle(std::unique_ptr<_QVSTREAM_UPDATE> record);
  static constexpr size_t kMaxSpareRecords = 256;
  static constexpr int kSpinsBeforeWait = 64;

  Session* session_;
  boost::mutex mutex_;
  boost::condition_variable pushed_;
  std::deque<std::unique_ptr<_QVSTREAM_UPDATE>> queue_;
  // Records already delivered or dropped, reused by Push so that a running
  // queue does not allocate per update.
  std::vector<std::unique_ptr<_QVSTREAM_UPDATE>> spare_;
  bool waiting_ = false;  // the thread waits for a push (guarded by mutex_)
  std::atomic<bool> running_{false};
  boost::mutex threadMutex_;  // guards the thread handle
  boost::thread thread_;
  std::atomic<std::thread::id> threadId_{};
};

// Offers a finished update to the stream listeners of the process.
QV_API void DispatchStreamUpdate(_QVSTREAM_UPDATE* record);

#endif  // QV_STREAM_QUEUE_H
