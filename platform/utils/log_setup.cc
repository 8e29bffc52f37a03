// Logging set-up: the logger "default" appends to <log dir>/<name>.log, the
// logger "other" writes to standard error.
//
// Easylogging++ builds each record; the library writes it. Easylogging++'s
// own file writing cannot be shared between processes: it rolls over by its
// stream's position and on any failed write, reopens truncating, and opens
// the path with a blocking open.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "log_file.h"
#include "nm_posix.h"
#include "nm_utils.h"

const std::string SEPARATE_LINE = "----------------------------------------";

namespace {

// A restarting daemon must not fill the disk: past this size the file is
// moved to <file>.1 (replacing the older one) and a new file is begun.
const off_t kMaxLogFileSize = 1024 * 1024;
// %datetime is "%Y-%M-%d %H:%m:%s,%g", as in 2026-12-21 10:00:00,123.
const char kLineFormat[] = "%datetime %level [%file:%line %func] %msg";

std::string log_dir() {
  const char* dir = std::getenv("NM_LOG_DIR");
  return dir != nullptr && dir[0] != '\0' ? dir : "/var/log";
}

bool is_directory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes the place of Easylogging++'s own dispatch: each record is built once
// and written with one write(2), the logger "default"'s to its file, those of
// a logger set to the console (the logger "other") to standard error.
class RecordSink : public el::LogDispatchCallback {
 public:
  nm_log::LogFile& file() { return file_; }

 protected:
  void handle(const el::LogDispatchData* data) override {
    if (data->dispatchAction() != el::base::DispatchAction::NormalLog) {
      return;
    }
    const el::LogMessage* message = data->logMessage();
    el::Logger* logger = message->logger();
    const bool to_file = logger->id() == "default";
    const bool to_stderr = logger->typedConfigurations()->toStandardOutput(message->level());
    if (!to_file && !to_stderr) {
      return;
    }
    const std::string line = logger->logBuilder()->build(message, true);
    if (to_file) {
      file_.append(line.data(), line.size());
    }
    if (to_stderr) {
      // Standard error may be a pipe that takes a long line in pieces.
      nm_posix::write_all(STDERR_FILENO, line.data(), line.size());
    }
  }

 private:
  nm_log::LogFile file_;
};

const char kSinkId[] = "nm_record_sink";

RecordSink* install_record_sink() {
  el::Helpers::uninstallLogDispatchCallback<el::base::DefaultLogDispatchCallback>(
      "DefaultLogDispatchCallback");
  el::Helpers::installLogDispatchCallback<RecordSink>(kSinkId);
  return el::Helpers::logDispatchCallback<RecordSink>(kSinkId);
}

// Every logger is given Easylogging++'s default file (/dev/null), opened when
// the storage is made. No record goes there, and a daemon started by the
// supervisor must not inherit it.
void close_default_file_streams() {
  for (auto& stream : *ELPP->registeredLoggers()->logStreamsReference()) {
    if (stream.second != nullptr) {
      stream.second->close();
    }
  }
}

// The loggers' configurations are edited in place: building them afresh
// costs a run of the client more than everything else it does.
void set_common(el::Configurations& conf) {
  conf.setGlobally(el::ConfigurationType::Format, kLineFormat);
  conf.setGlobally(el::ConfigurationType::ToFile, "false");
  conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  conf.setGlobally(el::ConfigurationType::Enabled, "false");
  conf.set(el::Level::Info, el::ConfigurationType::Enabled, "true");
  conf.set(el::Level::Debug, el::ConfigurationType::Enabled, "true");
  conf.set(el::Level::Error, el::ConfigurationType::Enabled, "true");
}

// The logger "other" is made at its first record, from the storage's default
// configurations: most runs never use it, and making a logger is costly.
void set_up_stderr_logger() {
  el::Configurations* conf = ELPP->registeredLoggers()->defaultConfigurations();
  set_common(*conf);
  conf->setGlobally(el::ConfigurationType::ToStandardOutput, "true");
  if (el::Loggers::hasLogger("other")) {
    el::Loggers::reconfigureLogger("other", *conf);
  }
  el::Loggers::addFlag(el::LoggingFlag::CreateLoggerAutomatically);
}

// A folder that is missing is not created; its records are dropped. The
// file is opened at the first record.
void set_up_file_logger(char const* name, RecordSink* sink) {
  el::Logger* logger = el::Loggers::getLogger("default");
  set_common(*logger->configurations());
  logger->reconfigure();
  std::string dir = log_dir();
  if (sink != nullptr && is_directory(dir)) {
    sink->file().set_path(dir + "/" + name + ".log", kMaxLogFileSize);
  }
}

}  // namespace

int INITIALIZE_LOG(char const* name) {
  if (name == nullptr || name[0] == '\0' || std::string(name).find('/') != std::string::npos) {
    name = "nm";
  }
  el::Loggers::removeFlag(el::LoggingFlag::AutoSpacing);
  el::Loggers::removeFlag(el::LoggingFlag::ColoredTerminalOutput);
  RecordSink* sink = install_record_sink();
  set_up_stderr_logger();
  set_up_file_logger(name, sink);
  close_default_file_streams();
  return 0;
}
