// What a run of the service is given, and how it ends.
#ifndef PLATFORM_DEZUVERIVA_SETTINGS_H
#define PLATFORM_DEZUVERIVA_SETTINGS_H

namespace dezuveriva {

// The exit statuses of a service run.
enum Exit { kExitStopped = 0, kExitFailed = 1, kExitUsage = 2, kExitAnswered = 3 };

struct Settings {
  const char* accounts = nullptr;
  const char* radius = nullptr;
  const char* records = nullptr;
  const char* bus_dir = nullptr;
  const char* service = "DEZUVERIva";
  bool verbose = false;
  int workers = 0;  // 0: one for each CPU the service may run on
};

}  // namespace dezuveriva

#endif
