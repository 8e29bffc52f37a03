#include "radius_client.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "text.h"

namespace dezuveriva {

namespace {

const int kIdentifiers = 256;
// Datagrams read from one socket before the loop looks at its other work.
const int kReadsPerPoll = 1024;

const char* code_name(uint8_t code) {
  switch (code) {
    case radius::kAccessAccept:
      return "Access-Accept";
    case radius::kAccessReject:
      return "Access-Reject";
    case radius::kAccessChallenge:
      return "Access-Challenge";
    default:
      return "reply";
  }
}

bool earlier(const nm_posix::Deadline& a, const nm_posix::Deadline& b) {
  return a.at_nanos() < b.at_nanos();
}

std::string seconds(int n) { return std::to_string(n) + " s"; }

}  // namespace

RadiusClient::RadiusClient(const RadiusConfig& config, Note note, bool verbose)
    : note_(std::move(note)),
      verbose_(verbose),
      timeout_ms_(config.timeout_ms),
      tries_(config.retries + 1),
      dead_time_(config.dead_time),
      nas_identifier_(config.nas_identifier) {
  for (const RadiusServer& configured : config.servers) {
    auto server = std::make_unique<Server>();
    server->config = configured;
    server->probe.server = server.get();
    servers_.push_back(std::move(server));
  }
}

RadiusClient::~RadiusClient() {
  for (auto& entry : queries_) {
    wipe(&entry.second.password);
    radius::wipe(&entry.second.flight.packet);
  }
  for (auto& server : servers_) {
    for (auto& socket : server->sockets) {
      close(socket->fd);
    }
    wipe(&server->config.secret);
  }
}

bool RadiusClient::open(std::string* message) {
  for (auto& server : servers_) {
    if (!open_socket(server.get())) {
      *message =
          "RADIUS " + server->config.label + ": cannot open a UDP socket: " + strerror(errno);
      return false;
    }
  }
  return true;
}

// Connected: the kernel passes on only what comes from the server's address
// and port, and reports its port unreachable.
bool RadiusClient::open_socket(Server* server) {
  const RadiusServer& config = server->config;
  int fd = socket(config.address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  if (connect(fd, reinterpret_cast<const sockaddr*>(&config.address), config.address_length) != 0) {
    nm_posix::close_keeping_errno(fd);
    return false;
  }
  auto socket = std::make_unique<Socket>();
  socket->fd = fd;
  socket->server = server;
  server->sockets.push_back(std::move(socket));
  return true;
}

// A free identifier on one of the server's sockets, on a new one when all
// 256 of each are in use. Identifiers go round, so that a late reply to an
// ended request meets no new one for as long as possible.
bool RadiusClient::take_slot(Server* server, Flight* flight) {
  for (;;) {
    for (auto& socket : server->sockets) {
      if (socket->used == kIdentifiers) {
        continue;
      }
      uint8_t id = socket->next_id;
      while (socket->slots[id] != nullptr) {
        ++id;
      }
      socket->slots[id] = flight;
      ++socket->used;
      socket->next_id = static_cast<uint8_t>(id + 1);
      flight->server = server;
      flight->socket = socket.get();
      flight->id = id;
      return true;
    }
    if (!open_socket(server)) {
      return false;
    }
  }
}

void RadiusClient::release(Flight* flight) {
  if (flight->socket != nullptr) {
    flight->socket->slots[flight->id] = nullptr;
    --flight->socket->used;
    flight->socket = nullptr;
  }
  radius::wipe(&flight->packet);
}

// A refusal of an earlier packet comes back from the next send, which then
// sent nothing: it is sent once more.
bool RadiusClient::send_flight(Flight* flight) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    ssize_t n = send(flight->socket->fd, flight->packet.data(), flight->packet.size(),
                     MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) {
      return true;
    }
    if (errno != ECONNREFUSED) {
      break;
    }
    flight->server->unreachable = true;
  }
  verbose("RADIUS " + flight->server->config.label + ": cannot send: " + strerror(errno));
  return false;
}

size_t RadiusClient::next_server(const Query& query, size_t from) const {
  for (size_t i = from; i < servers_.size(); ++i) {
    if (query.any_server || servers_[i]->health == Health::kAlive) {
      return i;
    }
  }
  return servers_.size();
}

void RadiusClient::verify(const std::string& user, const std::string& password, Done done) {
  if (user.empty() || user.size() > radius::kMaxValue || password.empty() ||
      password.size() > radius::kMaxPassword) {
    verbose("RADIUS: " + printable(user) + ": a name or password that RADIUS cannot carry");
    done(kRefused);
    return;
  }
  const uint64_t serial = ++last_serial_;
  Query& query = queries_[serial];
  query.user = user;
  query.password = password;
  query.done = std::move(done);
  query.flight.query = serial;
  query.any_server = next_server(query, 0) == servers_.size();
  start_on(serial, 0);
  settle_unreachable();
}

// Sends the check to the first server from index from that it may go to;
// without one it has failed.
void RadiusClient::start_on(uint64_t serial, size_t from) {
  auto found = queries_.find(serial);
  if (found == queries_.end()) {
    return;
  }
  Query& query = found->second;
  Flight& flight = query.flight;
  for (size_t i = next_server(query, from); i < servers_.size(); i = next_server(query, i + 1)) {
    Server* server = servers_[i].get();
    const std::string& label = server->config.label;
    if (!take_slot(server, &flight)) {
      note_("RADIUS " + label + ": cannot open a UDP socket: " + strerror(errno));
      continue;
    }
    if (!radius::random_authenticator(&flight.authenticator) ||
        !radius::access_request(flight.id, flight.authenticator, server->config.secret, query.user,
                                query.password, nas_identifier_, &flight.packet)) {
      note_("RADIUS " + label + ": cannot make the Access-Request");
      release(&flight);
      continue;
    }
    query.server = i;
    query.tries = 1;
    query.resend_at = nm_posix::Deadline::after_ms(timeout_ms_);
    verbose("RADIUS " + label + ": Access-Request for " + printable(query.user) + ", try 1 of " +
            std::to_string(tries_));
    send_flight(&flight);
    return;
  }
  finish(serial, kStorageFailed);
}

void RadiusClient::finish(uint64_t serial, Status status) {
  auto found = queries_.find(serial);
  if (found == queries_.end()) {
    return;
  }
  Query& query = found->second;
  release(&query.flight);
  wipe(&query.password);
  Done done = std::move(query.done);
  queries_.erase(found);
  done(status);
}

// The same packet again (RFC 2865: same identifier, same authenticator),
// or, after the last try, the next server.
void RadiusClient::resend(uint64_t serial, Query& query) {
  Server* server = query.flight.server;
  if (query.tries < tries_) {
    ++query.tries;
    query.resend_at = nm_posix::Deadline::after_ms(timeout_ms_);
    verbose("RADIUS " + server->config.label + ": Access-Request for " + printable(query.user) +
            ", try " + std::to_string(query.tries) + " of " + std::to_string(tries_));
    send_flight(&query.flight);
    return;
  }
  server_failed(
      server, "no answer in " + std::to_string(tries_) + (tries_ == 1 ? " try" : " tries"), serial);
}

// A server that failed a check (timed_out) or whose port is unreachable
// (timed_out 0). A living one is skipped from now on, for dead_time, and
// every check waiting on it goes on to the next server; with a dead_time
// of 0 only the failed check does.
void RadiusClient::server_failed(Server* server, const std::string& reason, uint64_t timed_out) {
  const bool dies = dead_time_ > 0 && server->health == Health::kAlive;
  std::string line = "RADIUS " + server->config.label + ": " + reason;
  if (server->dropped > 0) {
    line += " (" + std::to_string(server->dropped) + " bad replies dropped)";
  }
  if (dies) {
    server->health = Health::kDead;
    server->probe_at = nm_posix::Deadline::after_ms(int64_t{dead_time_} * 1000);
    note_(line + ": skipped for " + seconds(dead_time_));
  } else if (server->health == Health::kAlive) {
    note_(line);
  } else {
    verbose(line);
  }
  std::vector<uint64_t> moving;
  for (auto& entry : queries_) {
    if (entry.second.flight.server == server &&
        (dies || timed_out == 0 || entry.first == timed_out)) {
      moving.push_back(entry.first);
    }
  }
  for (uint64_t serial : moving) {
    auto found = queries_.find(serial);
    if (found != queries_.end()) {
      release(&found->second.flight);
      start_on(serial, found->second.server + 1);
    }
  }
}

void RadiusClient::mark_alive(Server* server) {
  server->dropped = 0;
  if (server->health == Health::kAlive) {
    return;
  }
  release(&server->probe);
  server->health = Health::kAlive;
  note_("RADIUS " + server->config.label + ": answers again");
}

void RadiusClient::send_probe(Server* server) {
  Flight& probe = server->probe;
  probe.query = 0;
  if (!take_slot(server, &probe)) {
    note_("RADIUS " + server->config.label + ": cannot open a UDP socket: " + strerror(errno));
    server->probe_at = nm_posix::Deadline::after_ms(int64_t{dead_time_} * 1000);
    return;
  }
  if (!radius::random_authenticator(&probe.authenticator) ||
      !radius::status_server(probe.id, probe.authenticator, server->config.secret, nas_identifier_,
                             &probe.packet)) {
    release(&probe);
    server->probe_at = nm_posix::Deadline::after_ms(int64_t{dead_time_} * 1000);
    return;
  }
  server->health = Health::kProbing;
  server->probe_at = nm_posix::Deadline::after_ms(timeout_ms_);
  verbose("RADIUS " + server->config.label + ": Status-Server");
  send_flight(&probe);
}

void RadiusClient::probe_timed_out(Server* server) {
  release(&server->probe);
  server->health = Health::kDead;
  server->probe_at = nm_posix::Deadline::after_ms(int64_t{dead_time_} * 1000);
  verbose("RADIUS " + server->config.label + ": no answer to Status-Server: skipped for " +
          seconds(dead_time_) + " more");
}

void RadiusClient::read_replies(Socket* socket) {
  uint8_t data[radius::kMaxPacket];
  for (int reads = 0; reads < kReadsPerPoll; ++reads) {
    ssize_t n = recv(socket->fd, data, sizeof data, MSG_TRUNC);
    if (n < 0 && errno == ECONNREFUSED) {
      socket->server->unreachable = true;
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return;
    }
    if (static_cast<size_t>(n) > sizeof data) {
      drop(socket->server, "over 4096 bytes");
      continue;
    }
    take_reply(socket, data, static_cast<size_t>(n));
  }
}

// A reply counts once it passes every check against the request of its
// identifier; anything else is dropped and the request waits on.
void RadiusClient::take_reply(Socket* socket, const uint8_t* data, size_t size) {
  Server* server = socket->server;
  if (size < radius::kHeaderSize) {
    drop(server, radius::fault_text(radius::Fault::kShort));
    return;
  }
  Flight* flight = socket->slots[data[1]];
  if (flight == nullptr) {
    drop(server, "identifier " + std::to_string(data[1]) + " of no request");
    return;
  }
  uint8_t code = 0;
  radius::Fault fault = radius::check_reply(data, size, flight->id, flight->authenticator,
                                            server->config.secret, &code);
  if (fault != radius::Fault::kNone) {
    drop(server, radius::fault_text(fault));
    return;
  }
  const uint64_t serial = flight->query;
  if (serial == 0) {
    verbose("RADIUS " + server->config.label + ": " + code_name(code) + " to Status-Server");
    mark_alive(server);
    return;
  }
  verbose("RADIUS " + server->config.label + ": " + code_name(code) + " for " +
          printable(queries_.find(serial)->second.user));
  mark_alive(server);
  finish(serial, code == radius::kAccessAccept ? kDone : kRefused);
}

void RadiusClient::drop(Server* server, const std::string& reason) {
  ++server->dropped;
  verbose("RADIUS " + server->config.label + ": reply dropped: " + reason);
}

void RadiusClient::settle_unreachable() {
  for (bool again = true; again;) {
    again = false;
    for (auto& server : servers_) {
      if (!server->unreachable) {
        continue;
      }
      server->unreachable = false;
      again = true;
      if (server->health == Health::kProbing) {
        probe_timed_out(server.get());
      }
      server_failed(server.get(), "port unreachable", 0);
    }
  }
}

// Each check whose timer has passed is looked up again before it is acted
// on: an earlier one may have ended it or moved it on.
void RadiusClient::run_timers() {
  std::vector<uint64_t> due;
  for (auto& entry : queries_) {
    if (entry.second.resend_at.passed()) {
      due.push_back(entry.first);
    }
  }
  for (uint64_t serial : due) {
    auto found = queries_.find(serial);
    if (found != queries_.end() && found->second.resend_at.passed()) {
      resend(serial, found->second);
    }
  }
  for (auto& server : servers_) {
    if (server->health == Health::kDead && server->probe_at.passed()) {
      send_probe(server.get());
    } else if (server->health == Health::kProbing && server->probe_at.passed()) {
      probe_timed_out(server.get());
    }
  }
  settle_unreachable();
}

void RadiusClient::poll_on(std::vector<pollfd>* fds) {
  polled_.clear();
  for (auto& server : servers_) {
    for (auto& socket : server->sockets) {
      fds->push_back({socket->fd, POLLIN, 0});
      polled_.push_back(socket.get());
    }
  }
}

void RadiusClient::after_poll(const pollfd* fds) {
  for (size_t i = 0; i < polled_.size(); ++i) {
    if (fds[i].revents != 0) {
      read_replies(polled_[i]);
    }
  }
  settle_unreachable();
  run_timers();
}

nm_posix::Deadline RadiusClient::next_deadline() const {
  nm_posix::Deadline next = nm_posix::Deadline::none();
  for (const auto& entry : queries_) {
    if (earlier(entry.second.resend_at, next)) {
      next = entry.second.resend_at;
    }
  }
  for (const auto& server : servers_) {
    if (server->health != Health::kAlive && earlier(server->probe_at, next)) {
      next = server->probe_at;
    }
  }
  return next;
}

void RadiusClient::verbose(const std::string& line) const {
  if (verbose_) {
    note_(line);
  }
}

}  // namespace dezuveriva
