// Clang's thread-safety annotations, and a mutex that carries them.
//
// Data a lock guards is declared FLOWSIFT_GUARDED_BY(that lock); Clang's -Wthread-safety (on in
// Clang builds) then reports every access made without holding it. Other compilers ignore the
// annotations. std::mutex carries none in libstdc++, so guarded data is guarded by a Mutex.
#pragma once

#include <mutex>

#if defined(__clang__)
#define FLOWSIFT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define FLOWSIFT_THREAD_ANNOTATION(x)
#endif

#define FLOWSIFT_CAPABILITY(x) FLOWSIFT_THREAD_ANNOTATION(capability(x))
#define FLOWSIFT_SCOPED_CAPABILITY FLOWSIFT_THREAD_ANNOTATION(scoped_lockable)
#define FLOWSIFT_GUARDED_BY(x) FLOWSIFT_THREAD_ANNOTATION(guarded_by(x))
#define FLOWSIFT_PT_GUARDED_BY(x) FLOWSIFT_THREAD_ANNOTATION(pt_guarded_by(x))
#define FLOWSIFT_REQUIRES(...) FLOWSIFT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FLOWSIFT_EXCLUDES(...) FLOWSIFT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define FLOWSIFT_ACQUIRE(...) FLOWSIFT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FLOWSIFT_RELEASE(...) FLOWSIFT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FLOWSIFT_NO_THREAD_SAFETY_ANALYSIS FLOWSIFT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace commons {

// std::mutex with the annotations. Waits on it go through std::condition_variable_any.
class FLOWSIFT_CAPABILITY("mutex") Mutex {
 public:
  void lock() FLOWSIFT_ACQUIRE() { mu_.lock(); }
  void unlock() FLOWSIFT_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class FLOWSIFT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) FLOWSIFT_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() FLOWSIFT_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace commons
