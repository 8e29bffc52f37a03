// The service loop: one thread polls the listening socket and every call,
// reading requests and writing replies without blocking; a few worker
// threads handle the complete requests.
#ifndef PLATFORM_DEZUVERIVA_SERVICE_H
#define PLATFORM_DEZUVERIVA_SERVICE_H

#include <sys/types.h>

#include <string>

#include "accounts.h"
#include "records.h"

namespace dezuveriva {

// The exit statuses of a service run.
enum Exit { kExitStopped = 0, kExitFailed = 1, kExitUsage = 2, kExitAnswered = 3 };

class RadiusClient;

struct Settings {
  const char* accounts = nullptr;
  const char* radius = nullptr;
  const char* records = nullptr;
  const char* bus_dir = nullptr;
  const char* service = "DEZUVERIva";
  bool verbose = false;
  int workers = 0;  // 0: one for each CPU the service may run on
};

// The most worker threads -w may ask for.
const int kMaxWorkers = 1024;

// How many worker threads the settings ask for: -w, else the count of CPUs
// in the process's affinity mask (the online CPUs when it cannot be read),
// at most kMaxWorkers.
int worker_count(const Settings& settings);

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

// Blocks the stop and reload signals, which the loop reads from a signalfd.
// Called before the socket can be seen: a stop sent the moment it appears
// is then served like any other, not taken by the default action.
void block_loop_signals();

// Serves until SIGTERM or SIGINT and the calls in progress have ended; a
// SIGHUP reopens the records file. VerifyUserAcct is checked against
// accounts, or, with no accounts, asked of radius from the loop's thread.
// kExitStopped, or kExitFailed when the loop could not be set up or polling
// failed.
Exit serve(const Settings& settings, Listener* listener, Accounts* accounts, RecordsFile* records,
           RadiusClient* radius = nullptr);

}  // namespace dezuveriva

#endif
