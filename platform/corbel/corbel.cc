// libcorbel: request objects and one-connection calls over Unix sockets.
#include "corbel.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <climits>

struct cb_io {
  char* request;
  size_t request_len;
  size_t request_cap;
  char* reply;  // zero-terminated; NULL until a call succeeded
  size_t reply_len;
};

namespace {

const char kDefaultBusDir[] = "/var/run/corbel";

// Frees a buffer that may have held a secret (a password travels in requests).
void wipe_free(char* buf, size_t size) {
  if (buf != nullptr) {
    explicit_bzero(buf, size);
    free(buf);
  }
}

// Moves the first len bytes of *buf into a new buffer of new_cap bytes, wiping
// the old one. False, with *buf untouched, when no memory is left.
bool regrow(char** buf, size_t len, size_t old_cap, size_t new_cap) {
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

bool valid_method_name(const char* method) {
  return method != nullptr && method[0] != '\0' && strchr(method, '\n') == nullptr;
}

bool socket_address(const char* service, sockaddr_un* addr) {
  const char* dir = getenv("CORBEL_BUS_DIR");
  if (dir == nullptr || dir[0] == '\0') {
    dir = kDefaultBusDir;
  }
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  int n = snprintf(addr->sun_path, sizeof addr->sun_path, "%s/%s.sock", dir, service);
  return n > 0 && static_cast<size_t>(n) < sizeof addr->sun_path;
}

// A deadline on the monotonic clock; a zero deadline means none.
struct Deadline {
  bool none;
  timespec at;
};

Deadline deadline_after(int32_t seconds) {
  Deadline d{seconds <= 0, {0, 0}};
  if (!d.none) {
    clock_gettime(CLOCK_MONOTONIC, &d.at);
    d.at.tv_sec += seconds;
  }
  return d;
}

// Milliseconds left, rounded up, for poll: -1 with no deadline, 0 when past.
int ms_left(const Deadline& d) {
  if (d.none) {
    return -1;
  }
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long ns = (d.at.tv_sec - now.tv_sec) * 1000000000LL + (d.at.tv_nsec - now.tv_nsec);
  if (ns <= 0) {
    return 0;
  }
  long long ms = (ns + 999999) / 1000000;
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits until fd is ready for events. CB_OK, CB_TIMEOUT or CB_IO_ERROR.
int wait_for(int fd, short events, const Deadline& d) {
  for (;;) {
    int left = ms_left(d);
    if (left == 0) {
      return CB_TIMEOUT;
    }
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, left);
    if (n > 0) {
      return CB_OK;
    }
    if (n < 0 && errno != EINTR) {
      return CB_IO_ERROR;
    }
  }
}

int connect_to(int fd, const sockaddr_un& addr, const Deadline& d) {
  for (;;) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
      return CB_OK;
    }
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:  // the service's backlog is full: try again shortly
      {
        int left = ms_left(d);
        if (left == 0) {
          return CB_TIMEOUT;
        }
        poll(nullptr, 0, left < 0 || left > 10 ? 10 : left);
        continue;
      }
      case ENOENT:
      case ECONNREFUSED:
      case ENOTDIR:
      case EACCES:
        return CB_NO_SERVICE;
      default:
        return CB_IO_ERROR;
    }
  }
}

int send_all(int fd, iovec* iov, int iovcnt, const Deadline& d) {
  while (iovcnt > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = iovcnt;
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        return CB_IO_ERROR;
      }
      int rc = wait_for(fd, POLLOUT, d);
      if (rc != CB_OK) {
        return rc;
      }
      continue;
    }
    size_t sent = static_cast<size_t>(n);
    while (iovcnt > 0 && sent >= iov->iov_len) {
      sent -= iov->iov_len;
      ++iov;
      --iovcnt;
    }
    if (iovcnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + sent;
      iov->iov_len -= sent;
    }
  }
  return CB_OK;
}

struct Reply {
  char* buf;
  size_t len;
  size_t cap;
};

// Reads until the service closes, at most CB_MAX_MESSAGE bytes.
int receive_all(int fd, Reply* r, const Deadline& d) {
  for (;;) {
    if (r->len + 1 >= r->cap) {
      size_t cap = r->cap * 2;
      if (r->cap > CB_MAX_MESSAGE) {
        return CB_IO_ERROR;  // over the limit
      }
      if (cap > CB_MAX_MESSAGE + 2) {
        cap = CB_MAX_MESSAGE + 2;
      }
      if (!regrow(&r->buf, r->len, r->cap, cap)) {
        return CB_IO_ERROR;
      }
      r->cap = cap;
    }
    ssize_t n = recv(fd, r->buf + r->len, r->cap - 1 - r->len, 0);
    if (n == 0) {
      return CB_OK;
    }
    if (n > 0) {
      r->len += static_cast<size_t>(n);
      if (r->len > CB_MAX_MESSAGE) {
        return CB_IO_ERROR;
      }
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN) {
      return CB_IO_ERROR;
    }
    int rc = wait_for(fd, POLLIN, d);
    if (rc != CB_OK) {
      return rc;
    }
  }
}

int exchange(int fd, const sockaddr_un& addr, const char* method, cb_io_t* io, Reply* reply,
             const Deadline& d) {
  int rc = connect_to(fd, addr, d);
  if (rc != CB_OK) {
    return rc;
  }
  char line_feed = '\n';
  iovec iov[3] = {
      {const_cast<char*>(method), strlen(method)}, {&line_feed, 1}, {io->request, io->request_len}};
  rc = send_all(fd, iov, 3, d);
  if (rc != CB_OK) {
    return rc;
  }
  if (shutdown(fd, SHUT_WR) != 0) {
    return CB_IO_ERROR;
  }
  return receive_all(fd, reply, d);
}

}  // namespace

cb_io_t* cb_io_create(void) { return static_cast<cb_io_t*>(calloc(1, sizeof(cb_io_t))); }

ssize_t cb_io_write(cb_io_t* io, const void* buf, size_t count) {
  if (io == nullptr || buf == nullptr || count > CB_MAX_MESSAGE ||
      io->request_len > CB_MAX_MESSAGE - count) {
    return -1;
  }
  size_t needed = io->request_len + count;
  if (needed > io->request_cap) {
    size_t cap = io->request_cap < 256 ? 256 : io->request_cap;
    while (cap < needed) {
      cap *= 2;
    }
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
  Deadline d = deadline_after(timeout);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return CB_IO_ERROR;
  }
  Reply reply{static_cast<char*>(malloc(4096)), 0, 4096};
  int rc = reply.buf == nullptr ? CB_IO_ERROR : exchange(fd, addr, method, io, &reply, d);
  close(fd);
  if (rc != CB_OK) {
    wipe_free(reply.buf, reply.cap);
    return rc;
  }
  reply.buf[reply.len] = '\0';
  wipe_free(io->reply, io->reply_len + 1);
  io->reply = reply.buf;
  io->reply_len = reply.len;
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
