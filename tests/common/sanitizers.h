// Whether this program is built with a sanitizer: GCC says so with the
// __SANITIZE_*__ macros, clang with __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define ZEQ_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEQ_ASAN 1
#endif
#endif
#ifndef ZEQ_ASAN
#define ZEQ_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define ZEQ_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZEQ_TSAN 1
#endif
#endif
#ifndef ZEQ_TSAN
#define ZEQ_TSAN 0
#endif
