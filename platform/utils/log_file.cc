#include "log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "nm_posix.h"

namespace nm_log {

namespace {

// A failure leaves nothing more to be done for the record.
bool cut_to(int fd, off_t size) { return ftruncate(fd, size) == 0; }

}  // namespace

LogFile::~LogFile() { close_file(); }

void LogFile::set_path(const std::string& path, off_t bound) {
  close_file();
  path_ = path;
  old_path_ = path.empty() ? std::string() : path + ".1";
  bound_ = bound;
}

void LogFile::append(const char* text, std::size_t length) {
  if (path_.empty() || !follow_path()) {
    return;
  }
  write_record(text, length);
}

// Leaves fd_ on the file now at the path, below its bound when it can be
// moved; false when there is no regular file to write to.
bool LogFile::follow_path() {
  struct stat at_path;
  const bool present = stat(path_.c_str(), &at_path) == 0;
  // Not even opened: opening a FIFO or a device may block or act on it.
  if (present && !S_ISREG(at_path.st_mode)) {
    close_file();
    return false;
  }
  if (!(present && holds(at_path))) {
    close_file();
  }
  if (!file_.is_open()) {
    if (!open_path()) {
      return false;
    }
    if (fstat(file_.fd(), &at_path) != 0) {
      close_file();
      return false;
    }
  }
  if (at_path.st_size >= bound_) {
    move_away();
  }
  return file_.is_open();
}

// O_NONBLOCK: something other than a regular file may have taken the path
// since it was looked at; it is refused once open.
bool LogFile::open_path() { return file_.open(path_.c_str(), 0666); }

void LogFile::close_file() { file_.close(); }

bool LogFile::holds(const struct stat& at_path) const { return file_.holds(at_path); }

// Every process that holds the full file comes here; the lock lets one of
// them move it, and the look under the lock keeps the others from moving the
// file that has taken its place. The lock goes with the descriptor's close.
// A file that cannot be moved is written on; the next record tries again.
void LogFile::move_away() {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(file_.fd(), F_SETLK, &lock) != 0 && (errno == EACCES || errno == EAGAIN)) {
    // Being moved right now: this record goes into the old file, kept whole.
    return;
  }
  struct stat at_path;
  if (stat(path_.c_str(), &at_path) == 0 && holds(at_path) && at_path.st_size >= bound_) {
    std::rename(path_.c_str(), old_path_.c_str());
  }
  close_file();
  open_path();
}

// A record cut short (the disk filled up in the middle of it) is taken back,
// unless something has been written after it since.
void LogFile::write_record(const char* text, std::size_t length) {
  ssize_t written;
  do {
    written = write(file_.fd(), text, length);
  } while (written < 0 && errno == EINTR);
  if (written <= 0 || static_cast<std::size_t>(written) == length) {
    return;
  }
  const off_t end = lseek(file_.fd(), 0, SEEK_CUR);
  struct stat now;
  if (end >= written && fstat(file_.fd(), &now) == 0 && now.st_size == end) {
    cut_to(file_.fd(), end - written);
  }
}

}  // namespace nm_log
