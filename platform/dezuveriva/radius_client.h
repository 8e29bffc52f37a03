// The RADIUS client of the service's loop, which never blocks: the loop
// polls its sockets and folds its timers into the poll timeout, and each
// check ends in a callback. A request is sent again after radius_timeout,
// radius_retries times, to one server after another in their order; a
// server whose tries all timed out, or whose port is unreachable, is
// skipped for dead_time and then probed with Status-Server until it
// answers. Only the loop's thread may use it.
#ifndef PLATFORM_DEZUVERIVA_RADIUS_CLIENT_H
#define PLATFORM_DEZUVERIVA_RADIUS_CLIENT_H

#include <poll.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nm_posix.h"
#include "radius_config.h"
#include "radius_packet.h"
#include "status.h"

namespace dezuveriva {

class RadiusClient {
 public:
  using Done = std::function<void(Status)>;
  using Note = std::function<void(const std::string&)>;

  // note receives the lines for the service's log: a server's death and
  // return always, with verbose each request, answer and dropped reply.
  RadiusClient(const RadiusConfig& config, Note note, bool verbose);
  ~RadiusClient();
  RadiusClient(const RadiusClient&) = delete;
  RadiusClient& operator=(const RadiusClient&) = delete;

  // Opens a socket to each server; false with the line to log.
  bool open(std::string* message);

  // Asks the servers about user and password; done receives kDone for an
  // Access-Accept, kRefused for an Access-Reject or -Challenge, for a name
  // or password that RADIUS cannot carry (then before verify returns), and
  // kStorageFailed when no server answered. The password is wiped from the
  // client's storage once the check ends.
  void verify(const std::string& user, const std::string& password, Done done);

  // Appends the sockets to poll; after_poll takes fds from where this
  // began, once poll has returned, reads what came and acts on the timers.
  void poll_on(std::vector<pollfd>* fds);
  void after_poll(const pollfd* fds);
  // The earliest timer: a retransmission, a failover or a probe.
  nm_posix::Deadline next_deadline() const;

 private:
  struct Server;
  struct Socket;
  struct Query;

  // One packet waiting for its reply, in its socket's slot of its
  // identifier.
  struct Flight {
    Server* server = nullptr;
    Socket* socket = nullptr;
    uint8_t id = 0;
    radius::Authenticator authenticator{};
    radius::Bytes packet;
    uint64_t query = 0;  // 0: the server's Status-Server probe
  };

  struct Socket {
    int fd = -1;
    Server* server = nullptr;
    std::array<Flight*, 256> slots{};
    int used = 0;
    uint8_t next_id = 0;
  };

  enum class Health { kAlive, kDead, kProbing };

  struct Server {
    RadiusServer config;
    std::vector<std::unique_ptr<Socket>> sockets;
    Health health = Health::kAlive;
    // kDead: when the probe goes; kProbing: when it is given up.
    nm_posix::Deadline probe_at;
    Flight probe;
    int dropped = 0;  // replies dropped since the last good one
    bool unreachable = false;
  };

  struct Query {
    std::string user;
    std::string password;
    Done done;
    size_t server = 0;
    // No server was alive at its start: the dead ones are tried as well.
    bool any_server = false;
    int tries = 0;
    nm_posix::Deadline resend_at;
    Flight flight;
  };

  bool open_socket(Server* server);
  bool take_slot(Server* server, Flight* flight);
  void release(Flight* flight);
  bool send_flight(Flight* flight);
  size_t next_server(const Query& query, size_t from) const;
  void start_on(uint64_t serial, size_t from);
  void finish(uint64_t serial, Status status);
  void resend(uint64_t serial, Query& query);
  void server_failed(Server* server, const std::string& reason, uint64_t timed_out);
  void mark_alive(Server* server);
  void send_probe(Server* server);
  void probe_timed_out(Server* server);
  void read_replies(Socket* socket);
  void take_reply(Socket* socket, const uint8_t* data, size_t size);
  void drop(Server* server, const std::string& reason);
  void settle_unreachable();
  void run_timers();
  void verbose(const std::string& line) const;

  Note note_;
  bool verbose_;
  int64_t timeout_ms_;
  int tries_;
  int dead_time_;
  std::string nas_identifier_;
  std::vector<std::unique_ptr<Server>> servers_;
  std::map<uint64_t, Query> queries_;
  uint64_t last_serial_ = 0;
  std::vector<Socket*> polled_;
};

}  // namespace dezuveriva

#endif
