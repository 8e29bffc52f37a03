/*
 * Points file descriptor 2 at an unlinked temporary file until take() or the destructor restores
 * it, and measures elapsed time on the monotonic clock.
 */
#include "bus_test_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace bus_test {

StderrCapture::StderrCapture() {
  char name[] = "/tmp/vpnauth-stderr-XXXXXX";
  file_ = mkstemp(name);
  if (file_ >= 0) {
    unlink(name);
    // Text buffered before the switch belongs to the old descriptor, not to the capture.
    fflush(stderr);
    saved_ = dup(2);
    dup2(file_, 2);
  }
}

StderrCapture::~StderrCapture() {
  restore();
  if (file_ >= 0) {
    close(file_);
  }
}

void StderrCapture::restore() {
  if (saved_ >= 0) {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
}

std::string StderrCapture::take() {
  restore();
  std::string text;
  if (file_ >= 0) {
    char buf[4096];
    ssize_t n;
    off_t offset = 0;
    // Writes moved the file offset to the end; pread takes its own, so reading starts at 0.
    while ((n = pread(file_, buf, sizeof buf, offset)) > 0) {
      text.append(buf, static_cast<size_t>(n));
      offset += n;
    }
  }
  return text;
}

double now_seconds() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds_since(double start) { return now_seconds() - start; }

}  // namespace bus_test
