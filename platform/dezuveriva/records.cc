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

bool RecordsFile::open(std::string* reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.close();
  return open_path(reason);
}

// O_NONBLOCK: a FIFO at the path would block the open until a reader came;
// it is refused once open, as is anything else but a regular file.
bool RecordsFile::open_path(std::string* reason) {
  struct stat at_path;
  if (stat(path_.c_str(), &at_path) == 0 && !S_ISREG(at_path.st_mode)) {
    *reason = "not a regular file";
    return false;
  }
  if (!file_.open(path_.c_str(), 0600)) {
    // A FIFO without a reader refuses a non-blocking open for writing.
    *reason = errno == ENXIO ? "not a regular file" : strerror(errno);
    return false;
  }
  return true;
}

// Leaves file_ on the file now at the path; false when there is none to
// write to.
bool RecordsFile::follow_path() {
  if (file_.is_at(path_.c_str())) {
    return true;
  }
  const bool moved = file_.is_open();
  file_.close();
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
  if (!follow_path() || fstat(file_.fd(), &before) != 0) {
    return kStorageFailed;
  }
  size_t done = nm_posix::write_all(file_.fd(), line.data(), line.size());
  bool written = done == line.size();
  if (written && fdatasync(file_.fd()) == 0) {
    return kDone;
  }
  // A record cut short (the disk full in its middle) is taken back, so that
  // the next one starts a line of its own; unless another writer has
  // appended since.
  struct stat now;
  if (fstat(file_.fd(), &now) == 0 && now.st_size == before.st_size + static_cast<off_t>(done)) {
    if (ftruncate(file_.fd(), before.st_size) != 0) {
      note_("cannot cut " + path_ + " back after a failed record: " + strerror(errno));
    }
  }
  return kStorageFailed;
}

void RecordsFile::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.close();
  std::string reason;
  if (open_path(&reason)) {
    note_("reopened " + path_);
  } else {
    note_("cannot open " + path_ + ": " + reason);
  }
}

}  // namespace dezuveriva
