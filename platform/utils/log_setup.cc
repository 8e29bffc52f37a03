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
const char kLineFormat[] = "%datetime{%Y-%M-%d %H:%m:%s,%g} %level [%file:%line %func] %msg";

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

el::Configurations common_configuration() {
  el::Configurations conf;
  conf.setGlobally(el::ConfigurationType::Format, kLineFormat);
  conf.setGlobally(el::ConfigurationType::ToFile, "false");
  conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  conf.setGlobally(el::ConfigurationType::Enabled, "false");
  conf.set(el::Level::Info, el::ConfigurationType::Enabled, "true");
  conf.set(el::Level::Debug, el::ConfigurationType::Enabled, "true");
  conf.set(el::Level::Error, el::ConfigurationType::Enabled, "true");
  conf.setGlobally(el::ConfigurationType::LogFlushThreshold, "1");
  return conf;
}

// A folder that is missing is not created; its records are dropped.
el::Configurations file_configuration(char const* name) {
  el::Configurations conf = common_configuration();
  std::string dir = log_dir();
  if (is_directory(dir)) {
    conf.setGlobally(el::ConfigurationType::ToFile, "true");
    conf.setGlobally(el::ConfigurationType::Filename, dir + "/" + name + ".log");
    conf.setGlobally(el::ConfigurationType::MaxLogFileSize, kMaxLogFileSize);
  }
  return conf;
}

el::Configurations stderr_configuration() {
  el::Configurations conf = common_configuration();
  conf.setGlobally(el::ConfigurationType::ToStandardOutput, "true");
  return conf;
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
  el::Loggers::reconfigureLogger("default", file_configuration(name));
  el::Loggers::reconfigureLogger("other", stderr_configuration());
  return 0;
}
