// A stand-in for pppd that is started with crafted arguments: it loads the
// plug-in, sets tavio_type, has one PAP login refused and waits for the
// child that sends the failed-login record. Its own arguments are never
// looked at, so any command line serves.
//
// Environment: HOST_PLUGIN (the plug-in), HOST_TAVIO_TYPE (when set), HOST_USER,
// HOST_PASSWORD, and CORBEL_BUS_DIR for the plug-in.
// Exit status: 0 when the login was refused and the record sent, 1 refused
// but not sent, 2 accepted, 3 the plug-in could not be loaded.
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "pppd_stand_in.h"

namespace {

const char* setting(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

}  // namespace

int main() {
  host_plugin plugin;
  host_load_plugin(setting("HOST_PLUGIN", ""), &plugin);
  if (plugin.handle == nullptr || plugin.init_result != 0) {
    std::fprintf(stderr, "plugin_host: %s\n", plugin.error);
    return 3;
  }
  const char* tavio_type = std::getenv("HOST_TAVIO_TYPE");
  if (tavio_type != nullptr) host_set_option("tavio_type", tavio_type);
  char* user = const_cast<char*>(setting("HOST_USER", "mallory"));
  char* password = const_cast<char*>(setting("HOST_PASSWORD", "wrong"));
  if (host_pap_auth(user, password, nullptr, nullptr, nullptr) != 0) return 2;
  int status;
  if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  return 0;
}
