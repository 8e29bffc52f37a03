// libcorbel: request objects and one-connection calls over Unix sockets.
#include "corbel.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "nm_posix.h"

// The request survives a call: a second cb_call sends it again, and later writes append to it.
struct cb_io {
  char* request;
  size_t request_len;
  size_t request_cap;
  char* reply;  // zero-terminated; NULL until a call succeeded
  size_t reply_len;
};

namespace {

using nm_posix::wipe_free;

const char kDefaultBusDir[] = "/var/run/corbel";

// Moves the first len bytes of *buf into a new buffer of new_cap bytes, wiping
// the old one. False, with *buf untouched, when no memory is left.
bool regrow(char** buf, size_t len, size_t old_cap, size_t new_cap) {
  // Not realloc, which could move the bytes and leave an unwiped copy behind.
  char* grown = static_cast<char*>(malloc(new_cap));
  if (grown == nullptr) {
    return false;
  }
  if (len > 0) {
    memcpy(grown, *buf, len);
  }
  wipe_free(*buf, old_cap);
  *buf = grown;
  return true;
}

bool valid_service_name(const char* service) {
  // The name becomes a file name in the bus dir, never a path.
  return service != nullptr && service[0] != '\0' && strchr(service, '/') == nullptr &&
         strcmp(service, ".") != 0 && strcmp(service, "..") != 0;
}

// The first line feed ends the method name on the wire, so one inside it would push the rest into
// the request.
bool valid_method_name(const char* method) {
  return method != nullptr && method[0] != '\0' && strchr(method, '\n') == nullptr;
}

bool socket_address(const char* service, sockaddr_un* addr) {
  const char* dir = getenv("CORBEL_BUS_DIR");
  if (dir == nullptr || dir[0] == '\0') {
    dir = kDefaultBusDir;
  }
  char path[sizeof addr->sun_path];
  int n = snprintf(path, sizeof path, "%s/%s.sock", dir, service);
  return n > 0 && static_cast<size_t>(n) < sizeof path && nm_posix::unix_address(path, addr);
}

// A zero timeout means none.
nm_posix::Deadline deadline_after(int32_t seconds) {
  // Widened before multiplying: 3 seconds is already 3,000,000,000 ns, too much for 32 bits.
  return seconds <= 0 ? nm_posix::Deadline::none()
                      : nm_posix::Deadline::after_nanos(int64_t{seconds} * 1000 * 1000 * 1000);
}

int result_of(const nm_posix::CallOutcome& outcome) {
  if (outcome.failed_at == nm_posix::CallStep::kDone) {
    return CB_OK;
  }
  // Tested before the step, so running out of time while connecting is CB_TIMEOUT too.
  if (outcome.timed_out) {
    return CB_TIMEOUT;
  }
  if (outcome.failed_at == nm_posix::CallStep::kConnect) {
    switch (outcome.error) {
      case ENOENT:
      case ECONNREFUSED:
      case ENOTDIR:
      case EACCES:
        return CB_NO_SERVICE;
      default:
        break;
    }
  }
  // Over CB_MAX_MESSAGE and out of memory alike.
  return CB_IO_ERROR;
}

}  // namespace

// Zeroed memory is the empty state: null buffers with zero lengths and capacity.
cb_io_t* cb_io_create(void) { return static_cast<cb_io_t*>(calloc(1, sizeof(cb_io_t))); }

ssize_t cb_io_write(cb_io_t* io, const void* buf, size_t count) {
  // Subtracting from the limit avoids the overflow that request_len + count could have;
  // request_len never exceeds CB_MAX_MESSAGE.
  if (io == nullptr || buf == nullptr || count > CB_MAX_MESSAGE ||
      io->request_len > CB_MAX_MESSAGE - count) {
    return -1;
  }
  size_t needed = io->request_len + count;
  if (needed > io->request_cap) {
    // Capacity doubles from 256: with 512 allocated and 1200 needed it goes to 1024, then 2048.
    size_t cap = io->request_cap < 256 ? 256 : io->request_cap;
    while (cap < needed) {
      cap *= 2;
    }
    // On failure the request and its capacity are unchanged, so the object stays usable.
    if (!regrow(&io->request, io->request_len, io->request_cap, cap)) {
      return -1;
    }
    io->request_cap = cap;
  }
  if (count > 0) {
    memcpy(io->request + io->request_len, buf, count);
  }
  io->request_len = needed;
  return static_cast<ssize_t>(count);
}

int32_t cb_call(const char* service, const char* method, cb_io_t* io, int32_t timeout,
                int32_t flags) {
  sockaddr_un addr;
  if (io == nullptr || !valid_service_name(service) || !valid_method_name(method) ||
      (flags != 0 && flags != -1) || !socket_address(service, &addr)) {
    return CB_BAD_ARGS;
  }
  char line_feed = '\n';
  // The pieces point at the caller's method, the local line feed and the request buffer, so
  // nothing is copied and all must outlive call_unix.
  iovec iov[3] = {
      {const_cast<char*>(method), strlen(method)}, {&line_feed, 1}, {io->request, io->request_len}};
  nm_posix::UnixCall call{addr, iov, 3, true, CB_MAX_MESSAGE, deadline_after(timeout)};
  nm_posix::Buffer reply;
  int rc = result_of(nm_posix::call_unix(call, reply));
  // Returning here leaves an earlier reply in place, still readable through cb_io_read.
  if (rc != CB_OK) {
    return rc;
  }
  // The size is taken before release gives up the buffer.
  size_t reply_len = reply.size();
  char* reply_text = reply.release();
  if (reply_text == nullptr) {
    return CB_IO_ERROR;
  }
  // Pointers from an earlier cb_io_read die here; the extra byte is the terminator.
  wipe_free(io->reply, io->reply_len + 1);
  io->reply = reply_text;
  io->reply_len = reply_len;
  return CB_OK;
}

const char* cb_io_read(cb_io_t* io, size_t* len) {
  if (io == nullptr || io->reply == nullptr) {
    return nullptr;
  }
  if (len != nullptr) {
    *len = io->reply_len;
  }
  return io->reply;
}

void cb_io_free(cb_io_t* io) {
  if (io == nullptr) {
    return;
  }
  wipe_free(io->request, io->request_cap);
  wipe_free(io->reply, io->reply_len + 1);
  free(io);
}
