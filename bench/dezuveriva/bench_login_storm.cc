// A login storm against the reference service: every VPN client reconnects
// at once. CALLERS threads make CALLS verify_user_account calls between
// them, all released together, right and wrong passwords mixed. Beside it,
// in the same round, the hashing floor: one thread doing the same crypt_r
// calls alone (the same hashes, the same passwords), times the service's
// worker count, is the most any service with that many workers can answer.
//
// usage: bench_login_storm [-c CALLERS] [-n CALLS] [-w WORKERS] [-r ROUNDS]
//        defaults: 100 callers (at most 2000), 1000 calls, 4 workers, 3 rounds
// Exit status 0 when every answer was right, none came later than the
// plug-in's deadline and the median round's rate was at least 0.9 of its
// floor; 1 when not (a line FAIL each); 2 when it could not run.
#include <crypt.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account_service.h"
#include "bus_request.h"
#include "service.h"

namespace {

// dezuveriva(8): the service hashes in 4 worker threads.
constexpr int kDocumentedWorkers = 4;
constexpr double kTargetShare = 0.9;
constexpr int kAccounts = 50;
constexpr int kMaxCallers = 2000;
const double kDeadlineUs = account_service::kVerifyTimeout * 1e6;

struct Options {
  int callers = 100;
  int calls = 1000;
  int workers = kDocumentedWorkers;
  int rounds = 3;
};

// Each a whole number from 1; at most kMaxCallers callers, each a thread.
bool parse(int argc, char** argv, Options* o) {
  int opt;
  while ((opt = getopt(argc, argv, "c:n:w:r:")) != -1) {
    int* field = opt == 'c'   ? &o->callers
                 : opt == 'n' ? &o->calls
                 : opt == 'w' ? &o->workers
                 : opt == 'r' ? &o->rounds
                              : nullptr;
    char* end = nullptr;
    long value = field != nullptr ? strtol(optarg, &end, 10) : 0;
    if (field == nullptr || *end != '\0' || value <= 0 || value > 1000000) return false;
    *field = static_cast<int>(value);
  }
  return optind == argc && o->callers <= kMaxCallers;
}

// One call of the storm: whose account, the password it sends, and whether
// that is the account's.
struct Call {
  const bench::Account* account;
  std::string password;
  bool right;
};

// Call i: account i modulo their count; one call in three with a wrong
// password.
std::vector<Call> mix(const std::vector<bench::Account>& accounts, int calls) {
  std::vector<Call> out;
  for (int i = 0; i < calls; ++i) {
    const bench::Account& a = accounts[static_cast<size_t>(i) % accounts.size()];
    bool right = i % 3 != 2;
    out.push_back({&a, right ? a.password : a.password + "!", right});
  }
  return out;
}

// The service's check, done here: the hash of the password under the
// stored one's salt, compared.
bool hash_matches(const Call& c) {
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* computed = crypt_r(c.password.c_str(), c.account->hash.c_str(), &data);
  return computed != nullptr && strcmp(computed, c.account->hash.c_str()) == 0;
}

// Calls per second of one thread doing every call's crypt_r; negative when
// a hash did not give the answer the call expects.
double one_thread_rate(const std::vector<Call>& calls) {
  double start = bench::now_us();
  for (const Call& c : calls) {
    if (hash_matches(c) != c.right) return -1;
  }
  return static_cast<double>(calls.size()) * 1e6 / (bench::now_us() - start);
}

// Calls per second of threads threads hashing at once, each every
// threads-th call: what the machine gives that many hashing threads, with
// nothing else of a service around them. Reported, not targeted.
double parallel_rate(const std::vector<Call>& calls, int threads) {
  std::vector<std::thread> hashing;
  double start = bench::now_us();
  for (int t = 0; t < threads; ++t) {
    hashing.emplace_back([&calls, threads, t] {
      for (size_t i = static_cast<size_t>(t); i < calls.size(); i += static_cast<size_t>(threads)) {
        hash_matches(calls[i]);
      }
    });
  }
  for (std::thread& t : hashing) t.join();
  return static_cast<double>(calls.size()) * 1e6 / (bench::now_us() - start);
}

struct Storm {
  double rate = 0;  // calls per second, from the release to the last answer
  double wall_s = 0;
  double service_cpu_s = 0;
  double callers_cpu_s = 0;
  std::vector<double> call_us;
  int wrong_answers = 0;
  int late = 0;
};

double own_cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The callers start together, as clients reconnecting after an outage; each
// takes every CALLERS-th call in turn.
Storm storm(const bench::Service& service, const std::vector<Call>& calls, int callers) {
  Storm out;
  out.call_us.assign(calls.size(), 0);
  std::vector<int32_t> status(calls.size(), 0);
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return go; });
      }
      for (size_t i = static_cast<size_t>(t); i < calls.size(); i += static_cast<size_t>(callers)) {
        double start = bench::now_us();
        status[i] = verify_user_account(calls[i].account->name.c_str(), calls[i].password.c_str());
        out.call_us[i] = bench::now_us() - start;
      }
    });
  }
  double cpu_before = service.cpu_seconds(), own_before = own_cpu_seconds();
  double start = bench::now_us();
  {
    std::lock_guard<std::mutex> lock(m);
    go = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  double wall_us = bench::now_us() - start;
  out.wall_s = wall_us / 1e6;
  out.rate = static_cast<double>(calls.size()) * 1e6 / wall_us;
  out.service_cpu_s = service.cpu_seconds() - cpu_before;
  out.callers_cpu_s = own_cpu_seconds() - own_before;
  for (size_t i = 0; i < calls.size(); ++i) {
    int32_t expected = calls[i].right ? VPNAUTH_OK : VPNAUTH_ACCOUNT_REFUSED;
    out.wrong_answers += status[i] != expected;
    out.late += out.call_us[i] > kDeadlineUs;
  }
  return out;
}

std::vector<bench::Account> make_accounts() {
  std::vector<bench::Account> accounts;
  for (int i = 0; i < kAccounts; ++i) {
    std::string n = std::to_string(i);
    bench::Account a{"client" + n, "secret " + n + " of the client", ""};
    a.hash = nm_test::reference_hash(DEZUVERIVA_PATH, a.password);
    if (a.hash.empty()) return {};
    accounts.push_back(a);
  }
  return accounts;
}

struct Round {
  double floor = 0, one_thread = 0, ratio = 0, parallel = 0;
  Storm storm;
};

// What bounds the storm shows here: whether the service's threads were busy
// (cores), what a call cost it against a lone crypt_r, and what the machine
// gives that many threads hashing at once.
void print_round(int number, const Round& round, const Options& o) {
  const Storm& s = round.storm;
  printf("round %d: one thread %.0f /s, floor %.0f /s, storm %.0f /s, ratio %.3f\n", number,
         round.one_thread, round.floor, s.rate, round.ratio);
  printf("  calls: median %.1f ms, slowest %.1f ms, wrong answers %d\n",
         bench::percentile(s.call_us, 0.5) / 1e3, bench::percentile(s.call_us, 1) / 1e3,
         s.wrong_answers);
  printf(
      "  service CPU %.2f s in %.3f s (%.2f cores): %.2f ms a call, a lone crypt_r %.2f ms; "
      "callers' CPU %.2f s\n",
      s.service_cpu_s, s.wall_s, s.service_cpu_s / s.wall_s, s.service_cpu_s * 1e3 / o.calls,
      1e3 / round.one_thread, s.callers_cpu_s);
  printf("  %d threads hashing at once, no service: %.0f /s, %.3f of the floor\n", o.workers,
         round.parallel, round.parallel / round.floor);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, &o)) {
    fprintf(stderr, "usage: bench_login_storm [-c CALLERS] [-n CALLS] [-w WORKERS] [-r ROUNDS]\n");
    return 2;
  }
  // A service that ends at once must not end the benchmark through a pipe.
  signal(SIGPIPE, SIG_IGN);
  std::vector<bench::Account> accounts = make_accounts();
  if (accounts.empty()) {
    fprintf(stderr, "bench_login_storm: %s -p gave no hash\n", DEZUVERIVA_PATH);
    return 2;
  }
  bench::Service service;
  if (!service.start(accounts)) return 2;
  std::vector<Call> calls = mix(accounts, o.calls);
  cpu_set_t cores;
  int usable = sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
  printf("%d calls from %d callers, %d accounts (hash %.3s...), %d workers, %d usable cores\n",
         o.calls, o.callers, kAccounts, accounts[0].hash.c_str(), o.workers, usable);
  if (usable < o.workers + 1) {
    printf("note: fewer cores than the workers and one more: the floor cannot be reached\n");
  }

  std::vector<Round> rounds;
  for (int r = 0; r < o.rounds; ++r) {
    Round round;
    round.one_thread = one_thread_rate(calls);
    if (round.one_thread < 0) {
      fprintf(stderr, "bench_login_storm: a hash gave a wrong answer\n");
      return 2;
    }
    round.floor = round.one_thread * o.workers;
    {
      nm_test::StderrCapture quiet(nm_test::StderrCapture::Keep::kNothing);
      round.storm = storm(service, calls, o.callers);
    }
    round.ratio = round.storm.rate / round.floor;
    round.parallel = parallel_rate(calls, o.workers);
    print_round(r + 1, round, o);
    rounds.push_back(round);
  }

  std::sort(rounds.begin(), rounds.end(),
            [](const Round& a, const Round& b) { return a.ratio < b.ratio; });
  const Round& median = rounds[rounds.size() / 2];
  int wrong = 0, late = 0;
  double slowest = 0;
  for (const Round& r : rounds) {
    wrong += r.storm.wrong_answers;
    late += r.storm.late;
    slowest = std::max(slowest, bench::percentile(r.storm.call_us, 1));
  }
  printf("median round: storm %.0f /s, floor %.0f /s, ratio %.3f (target >= %.2f)\n",
         median.storm.rate, median.floor, median.ratio, kTargetShare);
  printf("all rounds: wrong answers %d, slowest %.1f ms, past the %d s deadline %d\n", wrong,
         slowest / 1e3, account_service::kVerifyTimeout, late);
  bool met = true;
  if (wrong > 0) {
    printf("FAIL: %d wrong answers\n", wrong);
    met = false;
  }
  if (late > 0) {
    printf("FAIL: %d calls past the deadline\n", late);
    met = false;
  }
  if (median.ratio < kTargetShare) {
    printf("FAIL: the storm's rate is below %.2f of the hashing floor\n", kTargetShare);
    met = false;
  }
  return met ? 0 : 1;
}
