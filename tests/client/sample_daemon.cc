/*
 * Starts a peer process on a Unix socket and counts its requests by the numbered files in a folder
 * beside that socket.
 */
#include "sample_daemon.h"

#include <sys/stat.h>

namespace nm_test {

SampleDaemon::SampleDaemon(const std::string& dir, const std::vector<std::string>& mode)
    : socket_(dir + "/kestrad.sock"), requests_(dir + "/requests") {
  mkdir(requests_.c_str(), 0755);
  std::vector<std::string> args = {UNIX_PEER, socket_};
  if (mode.empty()) args.push_back("answer");
  args.insert(args.end(), mode.begin(), mode.end());
  // Follows the mode, so the peer's arguments run socket, mode, --keep, folder.
  args.insert(args.end(), {"--keep", requests_});
  ready_ = process_.start(args, socket_);
}

std::string SampleDaemon::request_path(int number) const {
  return requests_ + "/request." + std::to_string(number);
}

int SampleDaemon::request_count() const {
  // Stops at the first missing number, so request.2 alone counts as 0.
  int count = 0;
  while (exists(request_path(count + 1))) ++count;
  return count;
}

}  // namespace nm_test
