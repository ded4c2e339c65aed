// Clang's thread-safety annotations (-Wthread-safety), and a mutex and lock that carry them.
// Under other compilers the annotations are empty and Mutex is a plain std::mutex.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define FLOWSIFT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FLOWSIFT_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) FLOWSIFT_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY FLOWSIFT_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) FLOWSIFT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) FLOWSIFT_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) FLOWSIFT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) FLOWSIFT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) FLOWSIFT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) FLOWSIFT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS FLOWSIFT_THREAD_ANNOTATION(no_thread_safety_analysis)
#define RETURN_CAPABILITY(x) FLOWSIFT_THREAD_ANNOTATION(lock_returned(x))

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds `mu` for its scope. Wait() sleeps on a condition variable with the mutex released
// meanwhile, as the analysis cannot follow: callers test their condition in a loop around it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Wait(std::condition_variable& cv) { cv.wait(lock_); }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A role a thread takes on, for the analysis only: state that one thread alone touches is
// GUARDED_BY the role, and the functions that touch it REQUIRE it. A thread takes the role with
// a RoleScope where its work begins; code that runs on any other thread (a stage's body) holds
// no role, so reading that state there does not build under -Wthread-safety.
class CAPABILITY("role") ThreadRole {};

class SCOPED_CAPABILITY RoleScope {
 public:
  explicit RoleScope(ThreadRole& role) ACQUIRE(role) {}
  ~RoleScope() RELEASE() {}
  RoleScope(const RoleScope&) = delete;
  RoleScope& operator=(const RoleScope&) = delete;
};

}  // namespace base
