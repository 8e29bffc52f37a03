// A log file that several processes append to at once (a client run beside
// another, the supervisor beside its child), bounded in size: past its bound
// it is moved to <path>.1, replacing the older one, and a new file is begun.
//
// No record is lost and no history is cut short:
//  - the file is always opened for appending, never truncated;
//  - before each record the file at the path is looked at (one stat): a
//    process whose file is no longer there (moved by another, or replaced)
//    reopens the path instead of writing on into the old one;
//  - only a process that holds the very file at the path moves it, under a
//    lock on that file, and only after looking again under the lock; so one
//    process moves it, and the others follow the path;
//  - a record that cannot be written whole (a full disk) is dropped, and
//    nothing else changes: no move, no cut.
// Anything at the path other than a regular file (a FIFO, a device) is a file
// that cannot be written: its records are dropped, and nothing blocks.
#ifndef NM_PLATFORM_UTILS_LOG_FILE_H
#define NM_PLATFORM_UTILS_LOG_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "nm_posix.h"

namespace nm_log {

class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Records go to path from the next one on; an empty path drops them.
  void set_path(const std::string& path, off_t bound);
  // One record, written with one write(2), or dropped.
  void append(const char* text, std::size_t length);

 private:
  bool follow_path();
  bool open_path();
  void close_file();
  bool holds(const struct stat& at_path) const;
  void move_away();
  void write_record(const char* text, std::size_t length);

  std::string path_;
  std::string old_path_;
  off_t bound_ = 0;
  nm_posix::PathFile file_;
};

}  // namespace nm_log

#endif
