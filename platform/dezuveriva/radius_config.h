// The RADIUS backend's configuration: a CONF file of `key value` lines in
// radcli's names, and the servers file of `HOST SECRET` lines that it names,
// which no one but its owner may read or write.
#ifndef PLATFORM_DEZUVERIVA_RADIUS_CONFIG_H
#define PLATFORM_DEZUVERIVA_RADIUS_CONFIG_H

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dezuveriva {

struct RadiusServer {
  std::string host;  // as written in authserver, without brackets
  uint16_t port = 1812;
  std::string label;  // HOST:PORT, [HOST]:PORT for IPv6, for the log
  std::string secret;
  sockaddr_storage address{};
  socklen_t address_length = 0;
};

struct RadiusConfig {
  std::vector<RadiusServer> servers;  // in the order they are tried
  int64_t timeout_ms = 1000;
  int retries = 1;     // sends after the first, to one server
  int dead_time = 30;  // seconds; 0: a server is never skipped
  std::string nas_identifier;
  ~RadiusConfig();

  // Every try of every server, the longest a call can wait.
  int64_t worst_case_ms() const;
};

// What a call may wait: the plug-in gives the whole bus call 5 s; half a
// second stays for the bus and the service's own work.
const int64_t kRadiusBudgetMs = 4500;

// Reads CONF and the servers file it names, and resolves each server once;
// false with the line for standard error (without the program's prefix)
// that names the first setting that is bad, unknown or missing, or says
// that the worst case would outlast kRadiusBudgetMs.
bool load_radius_config(const std::string& path, RadiusConfig* config, std::string* error);

}  // namespace dezuveriva

#endif
