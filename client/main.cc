// kestrad_cli: the command-line client of the WAN-address daemon kestrad.
//
//   kestrad_cli [ COMMANDS ] [ OPTIONS ]
//
// The log is set up and the run's first and last records written here, so
// that they name main as the client's records always have; the run itself
// is kestrad_cli.cc's.
#include "kestrad_cli.h"
#include "log_record.h"

int main(int argc, char** argv) {
  INITIALIZE_LOG("KESTRAD");  // clang-format off
  LOG_RECORD(Info) << SEPARATE_LINE; LOG_RECORD(Debug) << "Enter";
  // clang-format on
  const kestrad_cli::Outcome outcome = kestrad_cli::run(argc, argv);
  // The shell sees the low 8 bits: -1 becomes 255.
  LOG_RECORD(Debug) << "Exit " << outcome.recorded;
  return outcome.status;
}
