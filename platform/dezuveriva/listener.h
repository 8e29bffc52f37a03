// The socket the service accepts on: passed by its service manager, or
// bound by itself on the bus folder under the folder's lock.
#ifndef PLATFORM_DEZUVERIVA_LISTENER_H
#define PLATFORM_DEZUVERIVA_LISTENER_H

#include <sys/types.h>

#include <string>

#include "settings.h"

namespace dezuveriva {

// The socket the service accepts on. One it bound itself (owned) it
// removes at its stop, while the path still names it; one its starter
// passed it (socket activation) it never binds nor removes.
struct Listener {
  int fd = -1;
  std::string path;
  bool owned = false;
  dev_t device = 0;
  ino_t inode = 0;
};

// The listening socket a service manager passed: LISTEN_PID naming this
// process and LISTEN_FDS at least 1, descriptor 3 then a listening Unix
// stream socket. The variables are removed from the environment. 1 when
// taken, 0 when none was passed, -1 (with the reason) when descriptor 3 is
// no such socket.
int inherited_listener(Listener* listener, std::string* reason);

// Listens on BUS_DIR/SERVICE.sock: kExitStopped once listening,
// kExitAnswered when a live service answers there, kExitFailed otherwise
// (with the line for standard error in message).
Exit bind_listener(const Settings& settings, Listener* listener, std::string* message);

// Stops listening: closes the socket and removes its path while the path
// still names it (a socket another service has put there since stays).
void release_listener(Listener* listener);

}  // namespace dezuveriva

#endif
