// The command words of kestrad_cli, the one table of them: its usage text,
// its run, its bash completion (completions/generate.cmake reads this file)
// and its fuzz target read them.
#ifndef NM_CLIENT_COMMANDS_H
#define NM_CLIENT_COMMANDS_H

#include <cstddef>
#include <iterator>

namespace kestrad_cli {

struct Command {
  const char* word;
  // The WAN interface's id or name is completed from the device-information
  // file before the request is sent.
  bool needs_lookup;
  // Answered by the client itself, without the daemon; nullptr for a word
  // that goes to the daemon.
  void (*answer)();
};

// The client's own answers (kestrad_cli.cc).
void print_usage();
void print_version();

// In the order of the usage's COMMANDS line; the completion's generator
// reads each entry as {"word", true or false, function or nullptr}.
inline constexpr Command kCommands[] = {
    {"add", true, nullptr},   {"delete", false, nullptr},   {"reconfig", false, nullptr},
    {"show", false, nullptr}, {"help", false, print_usage}, {"version", false, print_version},
};
inline constexpr std::size_t kCommandCount = std::size(kCommands);

}  // namespace kestrad_cli

#endif
