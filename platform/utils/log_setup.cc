// Logging set-up: the logger "default" appends to <log dir>/<name>.log, the
// logger "other" writes to standard error.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "nm_utils.h"

const std::string SEPARATE_LINE = "----------------------------------------";

namespace {

// A restarting daemon must not fill the disk: past this size the file is
// moved to <file>.1 (replacing the older one) and a new file is begun.
const char kMaxLogFileSize[] = "1048576";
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

void keep_one_old_file(const char* file, std::size_t) {
  std::string old = std::string(file) + ".1";
  std::rename(file, old.c_str());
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
  conf.setGlobally(el::ConfigurationType::LogFlushThreshold, "1");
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

// A folder that is missing is not created; its records are dropped.
void set_up_file_logger(char const* name) {
  el::Logger* logger = el::Loggers::getLogger("default");
  el::Configurations* conf = logger->configurations();
  set_common(*conf);
  std::string dir = log_dir();
  if (is_directory(dir)) {
    conf->setGlobally(el::ConfigurationType::ToFile, "true");
    conf->setGlobally(el::ConfigurationType::Filename, dir + "/" + name + ".log");
    conf->setGlobally(el::ConfigurationType::MaxLogFileSize, kMaxLogFileSize);
  }
  logger->reconfigure();
}

}  // namespace

int INITIALIZE_LOG(char const* name) {
  if (name == nullptr || name[0] == '\0' || std::string(name).find('/') != std::string::npos) {
    name = "nm";
  }
  el::Loggers::removeFlag(el::LoggingFlag::AutoSpacing);
  el::Loggers::removeFlag(el::LoggingFlag::ColoredTerminalOutput);
  el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
  el::Loggers::addFlag(el::LoggingFlag::ImmediateFlush);
  el::Helpers::installPreRollOutCallback(keep_one_old_file);
  set_up_stderr_logger();
  set_up_file_logger(name);
  return 0;
}
