// Writes records through the facade the way a program does, for the facade's
// tests:
//   log_probe NAME switch   records while NALOG comes and goes
//   log_probe NAME fill N   N records of 100 characters
#include <cstdlib>
#include <cstring>
#include <string>

#include "log_record.h"

namespace {

void switch_records() {
  LOG_RECORD(Info) << "first";
  setenv("NALOG", "", 1);
  LOG_RECORD(Debug) << "second " << -7;
  unsetenv("NALOG");
  LOG_RECORD(Error) << "errno:" << 2;
  LOG_RECORD(Warning) << "a level that is not enabled";
  LOG_RECORD(Info) << "last";
}

void fill(int count) {
  const std::string text(100, 'x');
  for (int i = 0; i < count; ++i) {
    LOG_RECORD(Debug) << text;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return 2;
  }
  INITIALIZE_LOG(argv[1]);
  if (std::strcmp(argv[2], "switch") == 0) {
    switch_records();
  } else if (std::strcmp(argv[2], "fill") == 0 && argc > 3) {
    fill(std::atoi(argv[3]));
  } else {
    return 2;
  }
  return 0;
}
