#pragma once
// One fuzz target per input boundary. A target file defines its entry with
// FUZZ_TARGET(name) { ... } over (data, size):
//  - built with libFuzzer (scripts/fuzz), the entry is LLVMFuzzerTestOneInput
//    and the file is its own program;
//  - built with the tests, every target goes into one replay program that runs
//    the files of fuzz/corpus/<name>/ through it (one ctest test per target).
// A broken promise calls FUZZ_CHECK, which names it and aborts: libFuzzer
// keeps the input as a finding, the replay fails.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace quillmoor::fuzz {

using TargetFn = int (*)(const std::uint8_t*, std::size_t);

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::fflush(stderr);
  std::abort();
}

// The replay program's table of targets.
void register_target(std::string_view name, TargetFn fn);
struct Registrar {
  Registrar(std::string_view name, TargetFn fn) { register_target(name, fn); }
};

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Quiets the program's logging (bad input makes the code under test log a
// line per input); a target calls it once.
void quiet_logs();

}  // namespace quillmoor::fuzz

#define FUZZ_CHECK(cond)                                        \
  do {                                                          \
    if (!(cond)) ::quillmoor::fuzz::fail(#cond, __FILE__, __LINE__); \
  } while (0)

#ifdef QUILLMOOR_LIBFUZZER
#define FUZZ_TARGET(name)                                                      \
  static int fuzz_target_##name(const std::uint8_t* data, std::size_t size);   \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return fuzz_target_##name(data, size);                                     \
  }                                                                            \
  static int fuzz_target_##name(const std::uint8_t* data, std::size_t size)
#else
#define FUZZ_TARGET(name)                                                      \
  static int fuzz_target_##name(const std::uint8_t* data, std::size_t size);   \
  static const ::quillmoor::fuzz::Registrar fuzz_registrar_##name(#name, &fuzz_target_##name); \
  static int fuzz_target_##name(const std::uint8_t* data, std::size_t size)
#endif
