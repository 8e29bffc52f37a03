#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "nm_posix.h"

namespace nm_posix {

namespace {

const size_t kFirstCapacity = 4096;

// fd when it is a regular file; else -1 with ENXIO, fd closed.
int regular_only(int fd, struct stat* opened) {
  if (fd < 0) {
    return -1;
  }
  if (fstat(fd, opened) != 0 || !S_ISREG(opened->st_mode)) {
    close(fd);
    errno = ENXIO;
    return -1;
  }
  return fd;
}

}  // namespace

int open_regular_append(const char* path, mode_t mode, struct stat* opened) {
  return regular_only(
      open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode), opened);
}

int open_regular_read(const char* path, struct stat* opened) {
  return regular_only(open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC), opened);
}

void close_keeping_errno(int fd) {
  int saved = errno;
  close(fd);
  errno = saved;
}

bool lock_exclusive(int fd) {
  int taken;
  while ((taken = flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  return taken == 0;
}

size_t write_all(int fd, const void* text, size_t length) {
  const char* bytes = static_cast<const char*>(text);
  size_t done = 0;
  while (done < length) {
    ssize_t written = write(fd, bytes + done, length - done);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes ends the loop too, which could otherwise spin forever.
    if (written <= 0) {
      break;
    }
    done += static_cast<size_t>(written);
  }
  return done;
}

void wipe_free(char* data, size_t size) {
  if (data != nullptr) {
    explicit_bzero(data, size);
    free(data);
  }
}

Buffer::~Buffer() { wipe_free(data_, capacity_); }

char* Buffer::release() {
  // Allocates only for a buffer that never held a block, so that an empty reply comes back as ""
  // and not as nullptr.
  if (!reserve(0, size_)) {
    return nullptr;
  }
  data_[size_] = '\0';
  char* contents = data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return contents;
}

// Room for at least room more bytes and the terminator, the capacity never
// beyond max + 2 (one byte to see a reply over max, one for the terminator).
// The old block is wiped, not left to the allocator as it is.
bool Buffer::reserve(size_t room, size_t max) {
  if (size_ + room + 1 <= capacity_) {
    return true;
  }
  // Doubles up to the cap: with a max of 10000 the capacities are 4096, 8192 and 10002.
  size_t capacity = capacity_ == 0 ? kFirstCapacity : capacity_ * 2;
  if (capacity > max + 2) {
    capacity = max + 2;
  }
  if (capacity < size_ + room + 1) {
    capacity = size_ + room + 1;
  }
  char* grown = static_cast<char*>(malloc(capacity));
  if (grown == nullptr) {
    errno = ENOMEM;
    return false;
  }
  if (size_ > 0) {
    memcpy(grown, data_, size_);
  }
  wipe_free(data_, capacity_);
  data_ = grown;
  capacity_ = capacity;
  return true;
}

bool read_to_end(int fd, Buffer& into, size_t max, const Deadline& deadline) {
  for (;;) {
    if (!into.reserve(1, max)) {
      return false;
    }
    // reserve left room for at least one byte besides the terminator, so the length is never 0 and
    // a result of 0 means the end.
    ssize_t n = read(fd, into.data_ + into.size_, into.capacity_ - 1 - into.size_);
    if (n == 0) {
      return true;
    }
    if (n > 0) {
      into.size_ += static_cast<size_t>(n);
      // Exactly max bytes are still fine; the next read then has to find the end.
      if (into.size_ > max) {
        errno = EMSGSIZE;
        return false;
      }
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_ready(fd, POLLIN, deadline)) {
      return false;
    }
  }
}

bool send_all(int fd, iovec* pieces, int count, const Deadline& deadline) {
  while (count > 0) {
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_ready(fd, POLLOUT, deadline)) {
        return false;
      }
      continue;
    }
    size_t sent = static_cast<size_t>(n);
    // Drops the pieces sent whole, then trims the one cut short: of pieces of 15 and 80 bytes with
    // 20 sent, the first goes and the second keeps its last 75. The caller's array is changed by
    // this.
    while (count > 0 && sent >= pieces->iov_len) {
      sent -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + sent;
      pieces->iov_len -= sent;
    }
  }
  return true;
}

}  // namespace nm_posix
