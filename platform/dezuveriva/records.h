// The records file: each record one line, appended and on disk before it
// is answered, at whatever file the path names at that moment.
#ifndef PLATFORM_DEZUVERIVA_RECORDS_H
#define PLATFORM_DEZUVERIVA_RECORDS_H

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <string>

#include "nm_posix.h"
#include "status.h"

namespace dezuveriva {

// The request as one line: each line feed or carriage return inside becomes
// a space (JSON white space outside strings; not valid inside them), and a
// line feed ends it.
std::string record_line(const std::string& request);

class RecordsFile {
 public:
  using Note = std::function<void(const std::string&)>;
  // note receives the lines for the service's log (reopened, refused).
  RecordsFile(std::string path, Note note);
  RecordsFile(const RecordsFile&) = delete;
  RecordsFile& operator=(const RecordsFile&) = delete;

  // Opens the path, creating the file with mode 600; false, with the
  // reason, when that fails or the path names no regular file (never
  // blocking on a FIFO).
  bool open(std::string* reason);

  // kDone once the line is on disk in the file at the path (opened anew
  // when the path no longer names the open file); kStorageFailed leaves
  // the file as it was.
  Status append(const std::string& line);

  // Closes the file and opens the path anew (after a rotation).
  void reopen();

 private:
  bool open_path(std::string* reason);
  bool follow_path();

  std::string path_;
  Note note_;
  std::mutex mutex_;
  nm_posix::PathFile file_;
};

}  // namespace dezuveriva

#endif
