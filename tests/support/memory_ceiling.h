// Whether a ceiling on a vux run's peak resident memory means anything in
// this build.
//
// The suites run the vux of their own build directory, built with the same
// sanitizer flags as the suite itself, so the suite's compiler tells which
// runtime the binary carries. Under AddressSanitizer the shadow memory and the
// quarantine of freed blocks (a few hundred MiB by default) raise the peak far
// past any ceiling a streaming path keeps in a normal build; ThreadSanitizer's
// shadow does the same. There a ceiling measures the runtime, not the code, so
// those builds leave it out and say so in the test's output; every other
// build asserts it.
#pragma once

#include <gtest/gtest.h>

#include <iostream>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VUX_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VUX_TEST_SANITIZED 1
#endif
#endif
#ifndef VUX_TEST_SANITIZED
#define VUX_TEST_SANITIZED 0
#endif

namespace vux::testsupport {

inline constexpr bool kSanitizedBuild = VUX_TEST_SANITIZED != 0;

// True where peak-memory ceilings hold; false in a sanitizer build, after
// noting in the test's output and report that the ceiling was not checked.
inline bool MemoryCeilingsApply() {
  if (!kSanitizedBuild) return true;
  const char* why = "not checked: a sanitizer runtime's shadow memory and quarantine inflate the peak";
  ::testing::Test::RecordProperty("memory_ceiling", why);
  std::cout << "memory ceiling " << why << "\n";
  return false;
}

}  // namespace vux::testsupport
