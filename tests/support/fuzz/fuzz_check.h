// What every fuzz target shares: a check that ends the run with a message,
// and quiet standard streams.
//
// The targets run with -close_fd_mask=3, so that what the code under test
// prints does not drown the fuzzer's own report. libFuzzer closes the streams
// only after LLVMFuzzerInitialize, so fuzz_keep_report_stream(), called from
// there, keeps a copy of standard error for the messages of FUZZ_CHECK.
#ifndef TESTS_FUZZ_FUZZ_CHECK_H
#define TESTS_FUZZ_FUZZ_CHECK_H

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

inline FILE*& fuzz_report_stream() {
  static FILE* stream = stderr;
  return stream;
}

inline void fuzz_keep_report_stream() {
  int fd = dup(STDERR_FILENO);
  FILE* copy = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (copy != nullptr) {
    setvbuf(copy, nullptr, _IONBF, 0);
    fuzz_report_stream() = copy;
  }
}

[[noreturn]] inline void fuzz_fail(const char* file, int line, const char* condition,
                                   const char* what) {
  std::fprintf(fuzz_report_stream(), "%s:%d: check failed: %s (%s)\n", file, line, condition, what);
  std::abort();
}

// Aborts, so that libFuzzer keeps the input, when condition is false.
#define FUZZ_CHECK(condition, what) \
  ((condition) ? (void)0 : fuzz_fail(__FILE__, __LINE__, #condition, what))

#endif
