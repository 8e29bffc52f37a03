#include "records.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "nm_posix.h"

namespace dezuveriva {

std::string record_line(const std::string& request) {
  std::string line = request;
  for (char& c : line) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  line.push_back('\n');
  return line;
}

RecordsFile::RecordsFile(std::string path, Note note)
    : path_(std::move(path)), note_(std::move(note)) {}

RecordsFile::~RecordsFile() { close_file(); }

bool RecordsFile::open(std::string* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  close_file();
  return open_path(reason);
}

void RecordsFile::close_file() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

// O_NONBLOCK: a FIFO at the path would block the open until a reader came;
// it is refused once open, as is anything else but a regular file.
bool RecordsFile::open_path(std::string* reason) {
  struct stat at_path;
  if (stat(path_.c_str(), &at_path) == 0 && !S_ISREG(at_path.st_mode)) {
    *reason = "not a regular file";
    return false;
  }
  struct stat opened;
  int fd = nm_posix::open_regular_append(path_.c_str(), 0600, &opened);
  if (fd < 0) {
    // A FIFO without a reader refuses a non-blocking open for writing.
    *reason = errno == ENXIO ? "not a regular file" : strerror(errno);
    return false;
  }
  fd_ = fd;
  device_ = opened.st_dev;
  inode_ = opened.st_ino;
  return true;
}

// Leaves fd_ on the file now at the path; false when there is none to
// write to.
bool RecordsFile::follow_path() {
  struct stat at_path;
  bool present = stat(path_.c_str(), &at_path) == 0;
  if (fd_ >= 0 && present && at_path.st_dev == device_ && at_path.st_ino == inode_) {
    return true;
  }
  const bool moved = fd_ >= 0;
  close_file();
  std::string reason;
  if (!open_path(&reason)) {
    note_("cannot open " + path_ + ": " + reason);
    return false;
  }
  if (moved) {
    note_("reopened " + path_);
  }
  return true;
}

Status RecordsFile::append(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  struct stat before;
  if (!follow_path() || fstat(fd_, &before) != 0) {
    return kStorageFailed;
  }
  size_t done = nm_posix::write_all(fd_, line.data(), line.size());
  bool written = done == line.size();
  if (written && fdatasync(fd_) == 0) {
    return kDone;
  }
  // A record cut short (the disk full in its middle) is taken back, so that
  // the next one starts a line of its own; unless another writer has
  // appended since.
  struct stat now;
  if (fstat(fd_, &now) == 0 && now.st_size == before.st_size + static_cast<off_t>(done)) {
    if (ftruncate(fd_, before.st_size) != 0) {
      note_("cannot cut " + path_ + " back after a failed record: " + strerror(errno));
    }
  }
  return kStorageFailed;
}

void RecordsFile::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  close_file();
  std::string reason;
  if (open_path(&reason)) {
    note_("reopened " + path_);
  } else {
    note_("cannot open " + path_ + ": " + reason);
  }
}

}  // namespace dezuveriva
