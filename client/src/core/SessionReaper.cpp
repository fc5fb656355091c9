#include "core/SessionReaper.h"

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/thread.hpp>
#include <deque>
#include <vector>

#include "base/AnnotatedMutex.h"
#include "core/Session.h"
#include "qvplatform/Platform.h"

namespace qvlib {

namespace {

// One thread at most, started when a destruction is deferred and ending once
// none is left; the next deferral joins the one that ended.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* instance = new Reaper();  // lives as long as the process
    return *instance;
  }

  void Defer(Session* session, boost::thread helper) {
    boost::thread ended;
    {
      AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
      pending_.push_back(Item{session, std::move(helper)});
      windows_.push_back(session != nullptr ? session->GetWindow() : nullptr);
      if (running_) return;
      ended = std::move(thread_);
      running_ = true;
      try {
        thread_ = boost::thread(&Reaper::Run, this);
      } catch (...) {
        running_ = false;
      }
    }
    // Without a thread (it could not be started) the session stays stopped
    // and listed until FinishDeferredDestructions.
    if (ended.joinable()) ended.join();
  }

  void Finish() {
    AnnotatedUniqueLock<AnnotatedMutex> lock(mutex_);
    if (!running_ && !pending_.empty()) {
      // No thread could be started: finish them here.
      running_ = true;
      lock.unlock();
      Run();
      lock.lock();
    }
    while (running_) {
      bool pumped = false;
      for (HWND window : windows_) {
        if (window != nullptr && qvplatform::IsWindowThread(window)) {
          lock.unlock();
          qvplatform::PumpSentMessages(window);
          lock.lock();
          pumped = true;
          break;
        }
      }
      if (pumped) {
        idle_.wait_for(lock.native(), boost::chrono::milliseconds(2));
      } else {
        idle_.wait(lock.native(), [this]() QV_REQUIRES(mutex_) { return !running_; });
      }
    }
    boost::thread ended = std::move(thread_);
    lock.unlock();
    if (ended.joinable()) ended.join();
  }

 private:
  struct Item {
    Session* session;
    boost::thread helper;
  };

  void Run() {
    for (;;) {
      Session* session;
      boost::thread helper;
      {
        AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
        if (pending_.empty()) {
          windows_.clear();
          running_ = false;
          break;
        }
        session = pending_.front().session;
        helper = std::move(pending_.front().helper);
      }
      if (helper.joinable()) helper.join();
      if (session != nullptr) {
        // From here no callback of this session runs on the caller's
        // thread: its threads are joined, then every call on it has ended.
        session->Shutdown();
        SessionAccess::CloseHandle(*session);
        SessionAccess::WaitForCalls(*session);
        delete session;
      }
      AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
      pending_.pop_front();
      windows_.erase(windows_.begin());
    }
    idle_.notify_all();
  }

  AnnotatedMutex mutex_;
  boost::condition_variable idle_;
  std::deque<Item> pending_ QV_GUARDED_BY(mutex_);
  std::vector<HWND> windows_ QV_GUARDED_BY(mutex_);  // of pending_, in the same order
  bool running_ QV_GUARDED_BY(mutex_) = false;
  boost::thread thread_ QV_GUARDED_BY(mutex_);
};

}  // namespace

void DeferSessionDestruction(Session* session) { Reaper::Get().Defer(session, boost::thread()); }

void JoinLater(boost::thread thread) { Reaper::Get().Defer(nullptr, std::move(thread)); }

void FinishDeferredDestructions() { Reaper::Get().Finish(); }

}  // namespace qvlib
