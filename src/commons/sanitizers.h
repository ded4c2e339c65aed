// Whether this translation unit is built under a sanitizer, as both compilers report it: GCC
// defines __SANITIZE_ADDRESS__ / __SANITIZE_THREAD__, clang answers __has_feature instead.
// Code that manages memory of its own asks here, so that every build (the fuzz build is clang
// with AddressSanitizer) agrees on it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define FLOWSIFT_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FLOWSIFT_UNDER_ASAN 1
#endif
#endif
#ifndef FLOWSIFT_UNDER_ASAN
#define FLOWSIFT_UNDER_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define FLOWSIFT_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FLOWSIFT_UNDER_TSAN 1
#endif
#endif
#ifndef FLOWSIFT_UNDER_TSAN
#define FLOWSIFT_UNDER_TSAN 0
#endif

#if FLOWSIFT_UNDER_ASAN
#include <sanitizer/asan_interface.h>
// Memory a pool holds for later use is unreadable until it is handed out again.
#define FLOWSIFT_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define FLOWSIFT_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define FLOWSIFT_POISON(p, n) ((void)(p), (void)(n))
#define FLOWSIFT_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace commons {

inline constexpr bool kAddressSanitizer = FLOWSIFT_UNDER_ASAN;
inline constexpr bool kThreadSanitizer = FLOWSIFT_UNDER_TSAN;

}  // namespace commons
