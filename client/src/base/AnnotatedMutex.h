// Locks whose rules the compiler checks. Clang's thread-safety analysis
// (-Wthread-safety, built once in CI) then reports a member marked
// QV_GUARDED_BY read or written without its lock, and a function marked
// QV_REQUIRES called without it. Other compilers see plain boost mutexes:
// the marks expand to nothing.
//
// The recursive mutex stays recursive: a thread that holds it may take it
// again, as the library's design has it do through nested calls. The
// analysis knows no re-entrant lock, so within one function a lock is
// taken once; the nested takes happen in the functions called.
#ifndef QV_ANNOTATED_MUTEX_H
#define QV_ANNOTATED_MUTEX_H

#include <boost/thread/lock_types.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#if defined(__clang__)
#define QV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QV_THREAD_ANNOTATION(x)
#endif

#define QV_CAPABILITY(name) QV_THREAD_ANNOTATION(capability(name))
#define QV_SCOPED_CAPABILITY QV_THREAD_ANNOTATION(scoped_lockable)
#define QV_GUARDED_BY(mutex) QV_THREAD_ANNOTATION(guarded_by(mutex))
#define QV_PT_GUARDED_BY(mutex) QV_THREAD_ANNOTATION(pt_guarded_by(mutex))
#define QV_REQUIRES(...) QV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QV_ACQUIRE(...) QV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QV_RELEASE(...) QV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QV_TRY_ACQUIRE(...) QV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// For code the analysis cannot follow; each use says why it is safe.
#define QV_NO_THREAD_SAFETY_ANALYSIS QV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace qvlib {

// A boost mutex as a capability of the analysis.
template <typename Native>
class QV_CAPABILITY("mutex") AnnotatedMutexOf {
 public:
  using NativeType = Native;

  AnnotatedMutexOf() = default;
  AnnotatedMutexOf(const AnnotatedMutexOf&) = delete;
  AnnotatedMutexOf& operator=(const AnnotatedMutexOf&) = delete;

  void lock() QV_ACQUIRE() { native_.lock(); }
  void unlock() QV_RELEASE() { native_.unlock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return native_.try_lock(); }

  // The boost mutex itself, for code that takes it unannotated (tests); the
  // analysis does not see a lock taken through it.
  Native& native() { return native_; }

 private:
  Native native_;
};

using AnnotatedMutex = AnnotatedMutexOf<boost::mutex>;
using AnnotatedRecursiveMutex = AnnotatedMutexOf<boost::recursive_mutex>;

// Holds the mutex for its scope, as boost::lock_guard.
template <typename Mutex>
class QV_SCOPED_CAPABILITY AnnotatedLockGuard {
 public:
  explicit AnnotatedLockGuard(Mutex& mutex) QV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  // Takes over the lock the caller has just taken.
  AnnotatedLockGuard(Mutex& mutex, boost::adopt_lock_t) QV_REQUIRES(mutex) : mutex_(mutex) {}
  ~AnnotatedLockGuard() QV_RELEASE() { mutex_.unlock(); }
  AnnotatedLockGuard(const AnnotatedLockGuard&) = delete;
  AnnotatedLockGuard& operator=(const AnnotatedLockGuard&) = delete;

 private:
  Mutex& mutex_;
};

// Holds the mutex for its scope and may give it up and take it again, as
// boost::unique_lock; a condition variable waits on native().
template <typename Mutex>
class QV_SCOPED_CAPABILITY AnnotatedUniqueLock {
 public:
  explicit AnnotatedUniqueLock(Mutex& mutex) QV_ACQUIRE(mutex) : lock_(mutex.native()) {}
  // Takes over the lock the caller has just taken.
  AnnotatedUniqueLock(Mutex& mutex, boost::adopt_lock_t) QV_REQUIRES(mutex)
      : lock_(mutex.native(), boost::adopt_lock) {}
  ~AnnotatedUniqueLock() QV_RELEASE() {}
  AnnotatedUniqueLock(const AnnotatedUniqueLock&) = delete;
  AnnotatedUniqueLock& operator=(const AnnotatedUniqueLock&) = delete;

  void lock() QV_ACQUIRE() { lock_.lock(); }
  void unlock() QV_RELEASE() { lock_.unlock(); }

  // For a condition variable's wait, which gives the lock up while it waits
  // and holds it again when it returns (a predicate it calls runs with the
  // lock held).
  boost::unique_lock<typename Mutex::NativeType>& native() { return lock_; }

 private:
  boost::unique_lock<typename Mutex::NativeType> lock_;
};

}  // namespace qvlib

#endif  // QV_ANNOTATED_MUTEX_H
