#pragma once

// A mutex and scoped lock whose locking clang's thread-safety analysis follows, with the
// annotation macros that say which lock a member or method needs. Under other compilers the
// macros expand to nothing and the types are a plain std::mutex and lock.
//
//   AnnotatedMutex lock_;
//   int count_ TARVO_GUARDED_BY(lock_);
//   void bump() TARVO_REQUIRES(lock_);        // the caller holds lock_
//   { MutexLock l(lock_); bump(); }            // checked: held here
//
// A lock taken conditionally (try-lock, a deferred lock) is not followed through the branch that
// owns it: the branch says so with assert_held().

#include <mutex>

#if defined(__clang__)
#define TARVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARVO_THREAD_ANNOTATION(x)
#endif

#define TARVO_CAPABILITY(name) TARVO_THREAD_ANNOTATION(capability(name))
#define TARVO_SCOPED_CAPABILITY TARVO_THREAD_ANNOTATION(scoped_lockable)
#define TARVO_GUARDED_BY(m) TARVO_THREAD_ANNOTATION(guarded_by(m))
#define TARVO_REQUIRES(...) TARVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TARVO_EXCLUDES(...) TARVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TARVO_ACQUIRE(...) TARVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TARVO_RELEASE(...) TARVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TARVO_TRY_ACQUIRE(...) TARVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TARVO_ASSERT_CAPABILITY(m) TARVO_THREAD_ANNOTATION(assert_capability(m))
#define TARVO_RETURN_CAPABILITY(m) TARVO_THREAD_ANNOTATION(lock_returned(m))
// For code whose locking the analysis cannot follow (a lock taken by a caller on the other side
// of a type-erased call); each use says why.
#define TARVO_NO_THREAD_SAFETY_ANALYSIS TARVO_THREAD_ANNOTATION(no_thread_safety_analysis)

// std::mutex as a capability. Lockable, so std::lock_guard and std::unique_lock take it too (the
// analysis does not follow those).
class TARVO_CAPABILITY("mutex") AnnotatedMutex {
 public:
  void lock() TARVO_ACQUIRE() { mu_.lock(); }
  void unlock() TARVO_RELEASE() { mu_.unlock(); }
  bool try_lock() TARVO_TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the calling code holds the mutex (checks nothing at run time).
  void assert_held() const TARVO_ASSERT_CAPABILITY(this) {}

 private:
  std::mutex mu_;
};

// Holds the mutex from construction to destruction, with unlock() and lock() between.
class TARVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(AnnotatedMutex& mu) TARVO_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() TARVO_RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() TARVO_RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() TARVO_ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  AnnotatedMutex& mu_;
  bool held_ = true;
};
