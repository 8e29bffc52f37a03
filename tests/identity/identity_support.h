// What the identity tests share: a temporary folder of their own, files, and
// the process's descriptors and children.
#ifndef TESTS_IDENTITY_IDENTITY_SUPPORT_H
#define TESTS_IDENTITY_IDENTITY_SUPPORT_H

#include <errno.h>
#include <sys/wait.h>

#include "nm_test_support.h"

namespace identity_test {

using nm_test::open_descriptor_count;
using nm_test::read_file;
using nm_test::TempDir;
using nm_test::write_file;

// True when the process has no child at all, waited for or not.
inline bool has_no_child() {
  siginfo_t info{};
  return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

}  // namespace identity_test

#endif
