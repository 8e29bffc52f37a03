// The command words of kestrad_cli, defined once in kestrad_cli.cc: its usage
// text, its run, its bash completion and its fuzz target read them.
#ifndef NM_CLIENT_COMMANDS_H
#define NM_CLIENT_COMMANDS_H

#include <cstddef>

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

// In the order of the usage's COMMANDS line.
extern const Command kCommands[];
extern const std::size_t kCommandCount;

}  // namespace kestrad_cli

#endif
