// Which sanitizer the build runs under, for the few places that must work
// differently there: VELK_ASAN (address) and VELK_TSAN (thread), 1 or 0.
// GCC names them with predefined macros, clang with __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VELK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELK_ASAN 1
#endif
#endif
#ifndef VELK_ASAN
#define VELK_ASAN 0
#endif

#if defined(__SANITIZE_THREAD__)
#define VELK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELK_TSAN 1
#endif
#endif
#ifndef VELK_TSAN
#define VELK_TSAN 0
#endif
