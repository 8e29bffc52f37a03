#include "bus_fault_injection.h"

#include <corbel.h>
#include <dlfcn.h>
#include <string.h>

#if __has_include(<valgrind/memcheck.h>)
#include <valgrind/memcheck.h>
#else
#define VALGRIND_MAKE_MEM_DEFINED(address, size) ((void)(address), (void)(size))
#endif

namespace bus_fault {

bool fail_create = false;
bool fail_write = false;
int objects_created = 0;
int objects_freed = 0;
std::vector<Wipe> wipes;

}  // namespace bus_fault

namespace {

template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" cb_io_t* cb_io_create(void) {
  static auto real = next_definition<cb_io_t* (*)(void)>("cb_io_create");
  if (bus_fault::fail_create) {
    return nullptr;
  }
  cb_io_t* io = real();
  if (io != nullptr) {
    ++bus_fault::objects_created;
  }
  return io;
}

extern "C" ssize_t cb_io_write(cb_io_t* io, const void* buf, size_t count) {
  static auto real = next_definition<ssize_t (*)(cb_io_t*, const void*, size_t)>("cb_io_write");
  return bus_fault::fail_write ? -1 : real(io, buf, count);
}

extern "C" void cb_io_free(cb_io_t* io) {
  static auto real = next_definition<void (*)(cb_io_t*)>("cb_io_free");
  if (io != nullptr) {
    ++bus_fault::objects_freed;
  }
  real(io);
}

extern "C" void explicit_bzero(void* buf, size_t size) noexcept {
  static auto real = next_definition<void (*)(void*, size_t)>("explicit_bzero");
  std::string before(static_cast<const char*>(buf), size);
  // A buffer is wiped whole, also where it was never written; the note is
  // only searched, so valgrind is told that its bytes count as set.
  VALGRIND_MAKE_MEM_DEFINED(&before[0], before.size());
  bus_fault::wipes.push_back({size, before});
  real(buf, size);
}

// The name that fortified builds call.
extern "C" void __explicit_bzero_chk(void* buf, size_t size, size_t) noexcept {
  explicit_bzero(buf, size);
}
