// A login storm through the reference service with its RADIUS backend,
// beside the same storm sent to FreeRADIUS directly, on the same cores in
// one run; and the storm with the first of two servers dead.
//
// Each round, with CALLERS threads released together making CALLS logins
// between them (right and wrong passwords mixed, as bench_login_storm):
//   - direct: each caller sends the Access-Request of the service's own
//     form (Message-Authenticator, hidden password) over UDP to FreeRADIUS
//     and waits for its reply, which must pass the service's checks;
//   - service: each caller calls VerifyUserAcct through the bus, as the
//     plug-in does, against the service asking that FreeRADIUS;
//   - both up: the service with two FreeRADIUS servers, the first asked;
//   - first dead: the same with the first one stopped (SIGSTOP: it never
//     answers): the calls wait for its timeout, then go to the second. Its
//     rate is counted from the first answer on, after that timeout.
//
// What bounds both rates is FreeRADIUS checking one password at a time: a
// server keeps one core busy however many the machine has, about 310 to
// 385 logins a second, while the service itself stays under a tenth of a
// core.
//
// usage: bench_radius_storm [-c CALLERS] [-n CALLS] [-r ROUNDS]
//        defaults: 100 callers (at most 2000), 1000 calls, 3 rounds
// Runs as root (FreeRADIUS's configuration is its user's). Exit status 0
// when every answer was right, no call past the plug-in's deadline (5 s),
// and in the median round the service's rate at least 0.9 of the direct
// one and the rate after the first timeout at least 0.9 of both up; 1 when
// not (a line FAIL each); 2 when it could not run.
#include <corbel.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "account_service.h"
#include "base64.h"
#include "freeradius_server.h"
#include "radius_packet.h"
#include "service.h"
#include "storm.h"

namespace {

using bench::Answer;
using bench::Call;
namespace radius = dezuveriva::radius;

constexpr double kTargetShare = 0.9;
constexpr int kAccounts = 50;
constexpr int kMaxCallers = 2000;
const char kNasIdentifier[] = "bench";

struct Options {
  int callers = 100;
  int calls = 1000;
  int rounds = 3;
};

bool parse(int argc, char** argv, Options* o) {
  return bench::parse_counts(argc, argv,
                             {{'c', &o->callers}, {'n', &o->calls}, {'r', &o->rounds}}) &&
         o->callers <= kMaxCallers;
}

// A secret of the run: 32 random bytes in hexadecimal, as
// `openssl rand -hex 32` gives.
std::string random_secret() {
  radius::Authenticator a, b;
  if (!radius::random_authenticator(&a) || !radius::random_authenticator(&b)) return "";
  std::string hex;
  char two[3];
  for (const radius::Authenticator* part : {&a, &b}) {
    for (uint8_t byte : *part) {
      snprintf(two, sizeof two, "%02x", byte);
      hex += two;
    }
  }
  return hex;
}

// One caller's connected UDP socket to a server and its next identifier.
struct DirectCaller {
  int fd = -1;
  uint8_t id = 0;
  ~DirectCaller() {
    if (fd >= 0) close(fd);
  }
};

class DirectClient {
 public:
  DirectClient(const nm_test::FreeRadius& server, const std::string& secret, int callers)
      : secret_(secret), callers_(static_cast<size_t>(callers)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    for (DirectCaller& c : callers_) {
      c.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (c.fd >= 0 && connect(c.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(c.fd);
        c.fd = -1;
      }
    }
  }
  bool ok() const {
    for (const DirectCaller& c : callers_) {
      if (c.fd < 0) return false;
    }
    return true;
  }

  // One Access-Request and its reply, within the plug-in's deadline.
  Answer call(int caller, const Call& call) {
    DirectCaller& c = callers_[static_cast<size_t>(caller)];
    const uint8_t id = c.id++;
    radius::Authenticator request;
    radius::Bytes packet;
    if (!radius::random_authenticator(&request) ||
        !radius::access_request(id, request, secret_, call.account->name, call.password,
                                kNasIdentifier, &packet) ||
        send(c.fd, packet.data(), packet.size(), 0) != static_cast<ssize_t>(packet.size())) {
      return Answer::kFailed;
    }
    const double deadline = bench::now_us() + bench::deadline_us();
    uint8_t reply[radius::kMaxPacket];
    for (double left; (left = deadline - bench::now_us()) > 0;) {
      pollfd p{c.fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left / 1000) + 1) <= 0) continue;
      ssize_t n = recv(c.fd, reply, sizeof reply, 0);
      uint8_t code = 0;
      if (n > 0 && radius::check_reply(reply, static_cast<size_t>(n), id, request, secret_,
                                       &code) == radius::Fault::kNone) {
        return code == radius::kAccessAccept   ? Answer::kAccepted
               : code == radius::kAccessReject ? Answer::kRefused
                                               : Answer::kFailed;
      }
    }
    return Answer::kFailed;
  }

 private:
  std::string secret_;
  std::vector<DirectCaller> callers_;
};

// The accounts as FreeRADIUS's users, its thread pool as in service.
bool configure(nm_test::FreeRadius* server, const std::vector<bench::Account>& accounts,
               const std::string& secret) {
  std::string users;
  for (const bench::Account& a : accounts) {
    users += a.name + " Crypt-Password := \"" + a.hash + "\"\n";
  }
  std::string why;
  if (!server->configure({users, secret, true, true}, &why)) {
    fprintf(stderr, "bench: %s\n", why.c_str());
    return false;
  }
  return true;
}

// Started, and one login checked by it alone before any storm. FreeRADIUS
// 3.2's crypt wrapper sets its lock up at its first check, unguarded: when
// the first checks of a new process come at once, two of them can run
// crypt(3) together on its one static buffer, and right passwords were
// refused (17 and 48 of a storm's first 100 here, without this login).
bool start_warm(nm_test::FreeRadius* server, const std::string& secret, const Call& call) {
  if (!server->start()) {
    fprintf(stderr, "bench: FreeRADIUS did not start: %s\n", server->log().c_str());
    return false;
  }
  DirectClient client(*server, secret, 1);
  if (client.ok() && client.call(0, call) == (call.right ? Answer::kAccepted : Answer::kRefused)) {
    return true;
  }
  fprintf(stderr, "bench: FreeRADIUS at %s gave a wrong answer\n", server->label().c_str());
  return false;
}

// VerifyUserAcct as the plug-in calls it (the bus, the same request, its
// deadline), with the service's error read as given: 0 accepted, 2 refused,
// anything else (4: no RADIUS answer) a failure.
Answer verify(const Call& call) {
  const std::string& password = call.password;
  std::vector<char> pw(static_cast<size_t>(Base64encode_len(static_cast<int>(password.size()))));
  Base64encode(pw.data(), password.data(), static_cast<int>(password.size()));
  const std::string request =
      "{\"user_name\":\"" + call.account->name + "\",\"pw\":\"" + pw.data() + "\"}";
  cb_io_t* io = cb_io_create();
  cb_io_write(io, request.data(), request.size());
  int32_t status = cb_call(account_service::kName, account_service::kVerifyMethod, io,
                           account_service::kVerifyTimeout, account_service::kFlags);
  size_t length = 0;
  const char* reply = cb_io_read(io, &length);
  int error = -1;
  if (status != 0 || reply == nullptr || sscanf(reply, "{\"error\":%d}", &error) != 1) error = -1;
  cb_io_free(io);
  return error == 0 ? Answer::kAccepted : error == 2 ? Answer::kRefused : Answer::kFailed;
}

// The service's CONF for these servers, in its order; their secrets in its
// folder.
bool start_service(bench::Service* service, const std::vector<const nm_test::FreeRadius*>& servers,
                   const std::string& secret, const std::string& timing) {
  std::string list, secrets;
  for (const nm_test::FreeRadius* server : servers) {
    list += (list.empty() ? "" : ",") + server->label();
    secrets += server->label() + " " + secret + "\n";
  }
  return service->write_file("servers", secrets) &&
         service->start_radius("authserver " + list + "\nservers " + service->path_of("servers") +
                               "\nnas-identifier " + kNasIdentifier + "\n" + timing);
}

// A storm, with the CPU time a process spent in it.
struct Measured {
  bench::Storm storm;
  double cpu_s = 0;  // of the process measured
};

Measured measured_storm(const std::vector<Call>& calls, int callers, const bench::CallFn& call,
                        pid_t measured) {
  Measured out;
  const double before = bench::cpu_seconds_of(measured);
  out.storm = bench::storm(calls, callers, call);
  out.cpu_s = bench::cpu_seconds_of(measured) - before;
  return out;
}

struct Round {
  Measured direct, service, both_up, first_dead;
  double dead_rate = 0;  // of first_dead, from its first answer on
  double service_ratio() const { return service.storm.rate / direct.storm.rate; }
  double failover_ratio() const { return dead_rate / both_up.storm.rate; }
};

void print_storm(const char* what, const Measured& m, const char* whose) {
  const bench::Storm& s = m.storm;
  printf(
      "  %-44s %6.0f /s, median %6.1f ms, slowest %7.1f ms, wrong %d (%d failed); %s %.2f cores\n",
      what, s.rate, bench::percentile(s.call_us, 0.5) / 1e3, bench::percentile(s.call_us, 1) / 1e3,
      s.wrong_answers, s.failed, whose, m.cpu_s / s.wall_s);
}

void print_round(int number, const Round& r) {
  printf("round %d: service / direct %.3f, first dead / both up %.3f\n", number, r.service_ratio(),
         r.failover_ratio());
  print_storm("FreeRADIUS directly:", r.direct, "FreeRADIUS");
  print_storm("through the service:", r.service, "FreeRADIUS");
  print_storm("two servers, both up:", r.both_up, "service");
  print_storm("two servers, the first dead (whole storm):", r.first_dead, "service");
  printf("  %-44s %6.0f /s\n", "  from the first answer on:", r.dead_rate);
}

// What a round needs: the servers, the secret and the calls.
struct Setup {
  nm_test::TempDir dir{"bench-freeradius"};
  nm_test::FreeRadius first{dir / "first"};
  nm_test::FreeRadius second{dir / "second"};
  std::string secret;
  std::vector<Call> calls;
  int callers = 0;
};

// The direct storm and the one through the service against the first
// server, in the order given, then the two-server pair.
bool run_round(Setup& s, bool direct_first, Round* r) {
  auto through_service = [&s, r] {
    bench::Service service;
    if (!start_service(&service, {&s.first}, s.secret, "radius_timeout 2\nradius_retries 1\n")) {
      return false;
    }
    r->service = measured_storm(
        s.calls, s.callers, [](int, const Call& c) { return verify(c); }, s.first.pid());
    return true;
  };
  auto direct = [&s, r] {
    DirectClient client(s.first, s.secret, s.callers);
    if (!client.ok()) return false;
    r->direct = measured_storm(
        s.calls, s.callers, [&client](int caller, const Call& c) { return client.call(caller, c); },
        s.first.pid());
    return true;
  };
  if (!(direct_first ? direct() && through_service() : through_service() && direct())) {
    return false;
  }
  bench::Service pair;
  // 2 servers x 2 tries x 1000 ms: within the 4500 ms a call may wait.
  if (!start_service(&pair, {&s.first, &s.second}, s.secret,
                     "radius_timeout 1000ms\nradius_retries 1\ndead_time 60\n")) {
    return false;
  }
  auto by_pair = [](int, const Call& c) { return verify(c); };
  r->both_up = measured_storm(s.calls, s.callers, by_pair, pair.pid());
  s.first.pause();
  r->first_dead = measured_storm(s.calls, s.callers, by_pair, pair.pid());
  r->dead_rate = bench::rate_after_first_answer(r->first_dead.storm);
  // Started again: what it held while stopped is of no later round.
  s.first.stop();
  return start_warm(&s.first, s.secret, s.calls[0]);
}

const Round& median_by(std::vector<Round>& rounds, double (Round::*ratio)() const) {
  std::sort(rounds.begin(), rounds.end(),
            [ratio](const Round& a, const Round& b) { return (a.*ratio)() < (b.*ratio)(); });
  return rounds[rounds.size() / 2];
}

// The summary lines and the verdict.
int report(std::vector<Round> rounds) {
  bench::Answers answers;
  for (const Round& r : rounds) {
    for (const Measured* m : {&r.direct, &r.service, &r.both_up, &r.first_dead}) {
      answers.add(m->storm);
    }
  }
  const Round& by_service = median_by(rounds, &Round::service_ratio);
  const double service_rate = by_service.service.storm.rate;
  const double direct_rate = by_service.direct.storm.rate;
  const double service_ratio = by_service.service_ratio();
  printf(
      "median round: through the service %.0f /s, FreeRADIUS directly %.0f /s, ratio %.3f "
      "(target >= %.2f)\n",
      service_rate, direct_rate, service_ratio, kTargetShare);
  const Round& by_failover = median_by(rounds, &Round::failover_ratio);
  printf(
      "median round: first server dead, after its first timeout %.0f /s, both up %.0f /s, "
      "ratio %.3f (target >= %.2f)\n",
      by_failover.dead_rate, by_failover.both_up.storm.rate, by_failover.failover_ratio(),
      kTargetShare);
  bool met = bench::report_answers(answers);
  if (service_ratio < kTargetShare) {
    printf("FAIL: through the service below %.2f of FreeRADIUS directly\n", kTargetShare);
    met = false;
  }
  if (by_failover.failover_ratio() < kTargetShare) {
    printf("FAIL: with the first server dead below %.2f of both up\n", kTargetShare);
    met = false;
  }
  return met ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr, "usage: bench_radius_storm [-c CALLERS] [-n CALLS] [-r ROUNDS]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  std::string why;
  if (!nm_test::freeradius_usable(&why)) {
    fprintf(stderr, "bench_radius_storm: %s\n", why.c_str());
    return 2;
  }
  std::vector<bench::Account> accounts = bench::make_accounts(kAccounts);
  if (accounts.empty()) {
    fprintf(stderr, "bench_radius_storm: %s -p gave no hash\n", DEZUVERIVA_PATH);
    return 2;
  }
  auto s = std::make_unique<Setup>();
  s->secret = random_secret();
  s->calls = bench::mix(accounts, o.calls);
  s->callers = o.callers;
  if (s->secret.empty() || !configure(&s->first, accounts, s->secret) ||
      !configure(&s->second, accounts, s->secret) ||
      !start_warm(&s->first, s->secret, s->calls[0]) ||
      !start_warm(&s->second, s->secret, s->calls[0])) {
    return 2;
  }
  printf("%d calls from %d callers, %d accounts (hash %.3s...), %d usable cores\n", o.calls,
         o.callers, kAccounts, accounts[0].hash.c_str(), bench::usable_cores());
  std::vector<Round> rounds;
  for (int n = 0; n < o.rounds; ++n) {
    Round r;
    if (!run_round(*s, n % 2 == 0, &r)) {
      fprintf(stderr, "bench_radius_storm: round %d could not run\n", n + 1);
      return 2;
    }
    print_round(n + 1, r);
    fflush(stdout);
    rounds.push_back(r);
  }
  return report(rounds);
}
