// Helpers of the plug-in's in-process tests: the plug-in loaded, the bus
// services (the reference one and one that never answers) and the host
// started with a command line of its own.
#ifndef TESTS_PLUGIN_PLUGIN_SUPPORT_H
#define TESTS_PLUGIN_PLUGIN_SUPPORT_H

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "nm_test_support.h"
#include "pppd_stand_in.h"
#include "record_text.h"

namespace plugin_test {

// The plug-in at VPNAUTH_PLUGIN, loaded once for the test process as pppd
// loads it (host_load_plugin), and the calls into pppd that its plugin_init
// made.
struct LoadedPlugin {
  host_plugin plugin;
  host_call_record calls_during_init;
  // Loaded, and its plugin_init returned 0.
  bool ready() const { return plugin.handle != nullptr && plugin.init_result == 0; }
};
const LoadedPlugin& plugin();

// The plug-in's symbol name; nullptr when it has none or is not loaded.
void* exported(const char* name);

// A service process listening on bus_dir/DEZUVERIva.sock while it lives.
class Service {
 public:
  Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // The reference service with one account; its records go to records_path.
  bool start_reference(const std::string& bus_dir, const std::string& accounts_path,
                       const std::string& records_path, const std::string& user,
                       const std::string& password);
  // The peer in its "hang" mode: it keeps each call in the folder
  // capture_dir and never answers.
  bool start_hung(const std::string& bus_dir, const std::string& capture_dir);
  void stop() { process_.stop(); }
  pid_t pid() const { return process_.pid(); }

 private:
  nm_test::Process process_{SIGKILL};
};

// Runs path with exactly argv (argv[0] included) and the environment
// extended by env ("NAME=value"); its exit status, or -1.
int run_with_arguments(const std::string& path, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env);

}  // namespace plugin_test

#endif
