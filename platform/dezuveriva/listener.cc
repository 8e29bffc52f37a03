#include "listener.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "nm_posix.h"

namespace dezuveriva {

namespace {

// More descriptors than a service manager would pass are not looked at.
const long kMaxPassed = 1024;

// Holds the bus folder's lock while it lives, so that services starting
// and stopping on one folder look at and change the path one at a time.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder)
      : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_ >= 0) {
      nm_posix::lock_exclusive(fd_);
    }
  }
  ~FolderLock() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

std::string folder_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool is_listening_unix_stream(int fd) {
  int domain = 0, type = 0, accepting = 0;
  socklen_t len = sizeof domain;
  if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
    return false;
  }
  len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) {
    return false;
  }
  len = sizeof accepting;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) == 0 && accepting == 1;
}

// A whole decimal number from 1 up; 0 for anything else.
long positive_number(const char* text) {
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && n > 0 ? n : 0;
}

// Whether a live service accepts on path. A full listen queue counts as
// live; no socket, or one nobody listens on, does not.
bool answered_at(const std::string& path) {
  sockaddr_un addr;
  if (!nm_posix::unix_address(path.c_str(), &addr)) {
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  bool live = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
              errno == EAGAIN || errno == EINPROGRESS;
  close(fd);
  return live;
}

}  // namespace

// The path is removed only while it is still this service's socket: a
// socket another service has put there since stays.
void release_listener(Listener* listener) {
  Listener& l = *listener;
  if (l.fd < 0) {
    return;
  }
  if (l.owned) {
    FolderLock lock(folder_of(l.path));
    struct stat at_path;
    if (lstat(l.path.c_str(), &at_path) == 0 && S_ISSOCK(at_path.st_mode) &&
        at_path.st_dev == l.device && at_path.st_ino == l.inode) {
      unlink(l.path.c_str());
    }
  }
  close(l.fd);
  l.fd = -1;
}

int inherited_listener(Listener* listener, std::string* reason) {
  const char* pid_text = getenv("LISTEN_PID");
  const char* fds_text = getenv("LISTEN_FDS");
  const bool ours = pid_text != nullptr && fds_text != nullptr &&
                    positive_number(pid_text) == static_cast<long>(getpid());
  const long count = ours ? positive_number(fds_text) : 0;
  // Not for the programs this one may start.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  if (count < 1) {
    return 0;
  }
  // The others are not used; they go with an exec.
  for (long fd = 3; fd < 3 + count && fd < 3 + kMaxPassed; ++fd) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  if (!is_listening_unix_stream(3)) {
    *reason = "descriptor 3 is not a listening Unix stream socket";
    return -1;
  }
  int flags = fcntl(3, F_GETFL);
  if (flags < 0 || fcntl(3, F_SETFL, flags | O_NONBLOCK) != 0) {
    *reason = std::string("descriptor 3: ") + strerror(errno);
    return -1;
  }
  listener->fd = 3;
  listener->owned = false;
  return 1;
}

// Binds under a temporary name and renames into place once listening, so a
// socket that exists always accepts; under the folder's lock, so that of
// two services starting at once one listens and the other sees it.
Exit bind_listener(const Settings& s, Listener* listener, std::string* message) {
  const std::string path = std::string(s.bus_dir) + "/" + s.service + ".sock";
  const std::string temporary = std::string(s.bus_dir) + "/." + s.service + ".sock." +
                                std::to_string(static_cast<long>(getpid()));
  sockaddr_un addr;
  if (path.size() >= sizeof addr.sun_path || !nm_posix::unix_address(temporary.c_str(), &addr)) {
    *message = "socket path too long: " + path;
    return kExitFailed;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  unlink(temporary.c_str());
  struct stat bound;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, SOMAXCONN) != 0 || lstat(temporary.c_str(), &bound) != 0) {
    *message = "cannot listen on " + path + ": " + strerror(errno);
    unlink(temporary.c_str());
    if (fd >= 0) {
      close(fd);
    }
    return kExitFailed;
  }
  Exit result = kExitStopped;
  {
    FolderLock lock(s.bus_dir);
    if (answered_at(path)) {
      *message = "a service already answers on " + path;
      result = kExitAnswered;
    } else if (rename(temporary.c_str(), path.c_str()) != 0) {
      *message = "cannot listen on " + path + ": " + strerror(errno);
      result = kExitFailed;
    }
  }
  if (result != kExitStopped) {
    unlink(temporary.c_str());
    close(fd);
    return result;
  }
  listener->fd = fd;
  listener->path = path;
  listener->owned = true;
  listener->device = bound.st_dev;
  listener->inode = bound.st_ino;
  return kExitStopped;
}

}  // namespace dezuveriva
