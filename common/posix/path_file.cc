/*
 * Keeps one open descriptor with the device and inode recorded when it was opened, so a caller can
 * later tell whether a path still leads to that same file, for instance after a rename.
 */
#include <unistd.h>

#include "nm_posix.h"

namespace nm_posix {

PathFile::PathFile() = default;

PathFile::~PathFile() { close(); }

bool PathFile::open(const char* path, mode_t mode) {
  // Closing first means a failed open leaves the object closed, not on its earlier file.
  close();
  struct stat status;
  int fd = open_regular_append(path, mode, &status);
  if (fd < 0) {
    return false;
  }
  fd_ = fd;
  device_ = status.st_dev;
  inode_ = status.st_ino;
  return true;
}

void PathFile::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool PathFile::is_open() const { return fd_ >= 0; }

int PathFile::fd() const { return fd_; }

bool PathFile::holds(const struct stat& at_path) const {
  return fd_ >= 0 && at_path.st_dev == device_ && at_path.st_ino == inode_;
}

bool PathFile::is_at(const char* path) const {
  struct stat at_path;
  return fd_ >= 0 && stat(path, &at_path) == 0 && holds(at_path);
}

}  // namespace nm_posix
