#include "plugin_support.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace plugin_test {

const LoadedPlugin& plugin() {
  static const LoadedPlugin loaded = [] {
    LoadedPlugin l{};
    host_clear_calls();
    host_load_plugin(VPNAUTH_PLUGIN, &l.plugin);
    l.calls_during_init = host_calls;
    return l;
  }();
  return loaded;
}

void* exported(const char* name) {
  return plugin().plugin.handle != nullptr ? dlsym(plugin().plugin.handle, name) : nullptr;
}

bool Service::start_reference(const std::string& bus_dir, const std::string& accounts_path,
                              const std::string& records_path, const std::string& user,
                              const std::string& password) {
  std::string hash = nm_test::reference_hash(DEZUVERIVA, password);
  if (hash.empty()) return false;
  // The temporary stream is closed at the end of this statement, so the account line is in the
  // file before the service starts.
  std::ofstream(accounts_path) << user << ":" << hash << "\n";
  return process_.start({DEZUVERIVA, "-a", accounts_path, "-l", records_path, "-d", bus_dir},
                        bus_dir + "/DEZUVERIva.sock");
}

bool Service::start_hung(const std::string& bus_dir, const std::string& capture_dir) {
  std::string socket_path = bus_dir + "/DEZUVERIva.sock";
  mkdir(capture_dir.c_str(), 0755);
  return process_.start({UNIX_PEER, socket_path, "hang", "--keep", capture_dir}, socket_path);
}

int run_with_arguments(const std::string& path, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env) {
  std::vector<char*> args = nm_test::c_strings(argv);
  pid_t pid = nm_test::fork_child([&] {
    // This runs in the child, so the caller's environment stays as it was. putenv keeps the
    // pointer it is given, which holds because env outlives the execv.
    for (const std::string& setting : env) putenv(const_cast<char*>(setting.c_str()));
    execv(path.c_str(), args.data());
    return 127;
  });
  return pid < 0 ? -1 : nm_test::wait_exit_status(pid);
}

}  // namespace plugin_test
