// kestrad_cli's run, for its main (main.cc) and its fuzz target: everything
// but the log set-up and the records of the run's start and end.
#ifndef NM_CLIENT_KESTRAD_CLI_H
#define NM_CLIENT_KESTRAD_CLI_H

namespace kestrad_cli {

// What a run ends with: the value of its "Exit" record and its exit status,
// which differ only without a command word (-2 and 1).
struct Outcome {
  int recorded;
  int status;
};

// One run on the program's arguments: the usage, the version, or one
// request to the daemon and its reply printed.
Outcome run(int argc, char** argv);

}  // namespace kestrad_cli

#endif
