// The kernel's IPsec counters as a user-mode Linux guest left them, for the
// tests that judge its L2TP/IPsec sessions.
#ifndef TESTS_VPNAUTH_DEPLOY_XFRM_STAT_H
#define TESTS_VPNAUTH_DEPLOY_XFRM_STAT_H

#include <sstream>
#include <string>

// One counter of /proc/net/xfrm_stat; -1 when it is missing.
inline long long xfrm_counter(const std::string& stat, const std::string& name) {
  std::istringstream lines(stat);
  for (std::string key; lines >> key;) {
    long long value = -1;
    lines >> value;
    if (key == name) return value;
  }
  return -1;
}

#endif
