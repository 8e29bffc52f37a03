// One request/reply exchange with a daemon over its Unix-domain socket.
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log_record.h"
#include "nm_posix.h"
#include "nm_utils.h"

namespace {

const std::size_t kMaxReply = 1024 * 1024;
// The braces make the first factor 64-bit, so the whole product is computed that way:
// 30,000,000,000 ns (30 s) would overflow a 32-bit int.
const int64_t kExchangeNanos = int64_t{30} * 1000 * 1000 * 1000;

enum { kDone = 0, kNoSocket = -1, kWriteFailed = -2, kReadFailed = -3, kBadType = -4 };

// Only type 1 has a socket. For any other type path stays untouched, and the caller returns
// kBadType before a socket is opened.
bool socket_path_for(UNIX_CLI_TYPE type, std::string& path) {
  if (type != 1) {
    return false;
  }
  const char* env = std::getenv("KESTRAD_SOCKET");
  // A variable that is set but empty counts as unset, so the built-in path is used.
  path = env != nullptr && env[0] != '\0' ? env : "/var/run/kestrad.sock";
  return true;
}

const char* reason_of(int error) { return error == ETIMEDOUT ? "timed out" : std::strerror(error); }

// Logs the failed step as the caller reads it and gives its result. A
// connect that timed out (the daemon's listen queue full throughout) counts
// as no reply.
int report_failure(const std::string& path, const nm_posix::CallOutcome& outcome) {
  switch (outcome.failed_at) {
    case nm_posix::CallStep::kSocket:
      LOG_RECORD(Error) << "socket " << path << ": " << std::strerror(outcome.error);
      return kNoSocket;
    case nm_posix::CallStep::kConnect:
      LOG_RECORD(Error) << "connect " << path << ": " << reason_of(outcome.error);
      return outcome.timed_out ? kReadFailed : kNoSocket;
    case nm_posix::CallStep::kSend:
      LOG_RECORD(Error) << "write " << path << ": " << reason_of(outcome.error);
      return kWriteFailed;
    case nm_posix::CallStep::kReceive:
      if (outcome.error == EMSGSIZE) {
        LOG_RECORD(Error) << "read " << path << ": reply larger than "
                          << static_cast<int>(kMaxReply) << " bytes";
      } else {
        LOG_RECORD(Error) << "read " << path << ": " << reason_of(outcome.error);
      }
      return kReadFailed;
    case nm_posix::CallStep::kDone:
      break;
  }
  return kDone;
}

}  // namespace

int connect_unix_cli(std::string& reply, UNIX_CLI_TYPE const& type, char const* request,
                     bool no_wait, bool debug) {
  std::string path;
  if (!socket_path_for(type, path)) {
    LOG_RECORD(Error) << "unknown socket type " << static_cast<int>(type);
    return kBadType;
  }
  if (request == nullptr) {
    request = "";
  }
  nm_posix::UnixCall call;
  if (!nm_posix::unix_address(path.c_str(), &call.address)) {
    LOG_RECORD(Error) << "socket " << path << ": path too long";
    return kNoSocket;
  }
  std::size_t size = std::strlen(request);
  iovec piece = {const_cast<char*>(request), size};
  call.request = &piece;
  call.request_pieces = 1;
  call.read_reply = !no_wait;
  call.max_reply = kMaxReply;
  call.deadline = nm_posix::Deadline::after_nanos(kExchangeNanos);
  nm_posix::Buffer received;
  nm_posix::CallOutcome outcome = nm_posix::call_unix(call, received);
  if (debug && outcome.failed_at > nm_posix::CallStep::kConnect) {
    LOG_RECORD(Debug) << "connected to " << path;
  }
  if (debug && outcome.failed_at > nm_posix::CallStep::kSend) {
    LOG_RECORD(Debug) << "sent " << static_cast<int>(size) << " bytes to " << path;
  }
  int result = report_failure(path, outcome);
  if (result == kDone && !no_wait) {
    reply.assign(received.data() == nullptr ? "" : received.data(), received.size());
    if (debug) {
      LOG_RECORD(Debug) << "received " << static_cast<int>(reply.size()) << " bytes from " << path;
    }
  }
  return result;
}
