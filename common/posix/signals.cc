/*
 * Adds or removes a counted array of signal numbers in a set that the caller has already
 * initialised.
 */
#include <signal.h>

#include "nm_posix.h"

namespace nm_posix {

void add_signals(sigset_t* set, const int* signals, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    sigaddset(set, signals[i]);
  }
}

void remove_signals(sigset_t* set, const int* signals, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    sigdelset(set, signals[i]);
  }
}

}  // namespace nm_posix
