// Failures of libcorbel that a working bus never shows, provoked on demand:
// the test binary's own cb_io_create, cb_io_write and cb_io_free stand in
// front of the library's and count the objects. Its explicit_bzero stands
// in front of the C library's and keeps a note of what each call wiped.
#ifndef TESTS_VPNAUTH_BUS_FAULT_INJECTION_H
#define TESTS_VPNAUTH_BUS_FAULT_INJECTION_H

#include <stddef.h>

#include <string>
#include <vector>

namespace bus_fault {

extern bool fail_create;
extern bool fail_write;
extern int objects_created;
extern int objects_freed;

// One explicit_bzero call: the size and the bytes as they were before.
struct Wipe {
  size_t size;
  std::string before;
};
extern std::vector<Wipe> wipes;

}  // namespace bus_fault

#endif
