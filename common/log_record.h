// The log facade: every record of the programs is opened by LOG_RECORD.
//
//   LOG_RECORD(Debug) << "Exit " << result;
//
// One statement is one record. NALOG is looked up first and afresh for each
// record: present (even empty) addresses the logger "other", absent "default".
#ifndef NM_COMMON_LOG_RECORD_H
#define NM_COMMON_LOG_RECORD_H

#include <cstdlib>

#include "nm_utils.h"

namespace nm_log {

inline const char* logger_for_record() {
  return std::getenv("NALOG") != nullptr ? "other" : "default";
}

// A Writer bound to its one logger at construction. The logger id is an
// argument so that it is chosen before the Writer exists.
class RecordWriter : public el::base::Writer {
 public:
  RecordWriter(const char* logger_id, el::Level level, const char* file,
               el::base::type::LineNumber line, const char* function)
      : el::base::Writer(level, file, line, function, el::base::DispatchAction::NormalLog, 0) {
    construct(1, logger_id);
  }
};

}  // namespace nm_log

// The file field: the name a program's build gives it (NM_LOG_FILE, one
// source file per program), else the bare name of the source file. Neither
// depends on the folder the build ran in nor on its path-mapping flags
// (-ffile-prefix-map would otherwise rewrite __FILE__).
#if defined(NM_LOG_FILE)
#define NM_LOG_SITE_FILE NM_LOG_FILE
#else
#define NM_LOG_SITE_FILE __FILE_NAME__
#endif

// The record of the site where it is written: its file, line and function.
#define LOG_RECORD(LEVEL) LOG_RECORD_AS(LEVEL, __PRETTY_FUNCTION__)

// The same, with the function text given; for records that the main flow
// writes on behalf of a signal handler.
#define LOG_RECORD_AS(LEVEL, FUNCTION_TEXT)                                                       \
  nm_log::RecordWriter(nm_log::logger_for_record(), el::Level::LEVEL, NM_LOG_SITE_FILE, __LINE__, \
                       FUNCTION_TEXT)

#endif
