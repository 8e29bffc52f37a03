// The service loop: one thread polls the listening socket and every call,
// reading requests and writing replies without blocking; a few worker
// threads handle the complete requests.
#ifndef PLATFORM_DEZUVERIVA_SERVICE_H
#define PLATFORM_DEZUVERIVA_SERVICE_H

#include "accounts.h"
#include "listener.h"
#include "records.h"
#include "settings.h"

namespace dezuveriva {

class RadiusClient;

// The most worker threads -w may ask for.
const int kMaxWorkers = 1024;

// How many worker threads the settings ask for: -w, else the count of CPUs
// in the process's affinity mask (the online CPUs when it cannot be read),
// at most kMaxWorkers.
int worker_count(const Settings& settings);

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
