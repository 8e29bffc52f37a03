// Failures of libcorbel that a working bus never shows, provoked on demand:
// the test binary's own cb_io_create, cb_io_write and cb_io_free stand in
// front of the library's and count the objects.
#ifndef TESTS_VPNAUTH_BUS_FAULT_INJECTION_H
#define TESTS_VPNAUTH_BUS_FAULT_INJECTION_H

namespace bus_fault {

extern bool fail_create;
extern bool fail_write;
extern int objects_created;
extern int objects_freed;

}  // namespace bus_fault

#endif
