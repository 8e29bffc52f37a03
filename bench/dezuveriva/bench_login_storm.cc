// A login storm against the reference service: every VPN client reconnects
// at once. CALLERS threads make CALLS verify_user_account calls between
// them, all released together, right and wrong passwords mixed. Beside it,
// in the same round, the hashing floor: as many threads as the service has
// workers doing the same crypt_r calls at once (the same hashes, the same
// passwords), with no service around them, is the most any service with
// that many workers can answer on these cores.
//
// The floor's threads take the next call, as the workers take the next
// request: threads each taking every N-th call wait for the slowest of
// them, and such a floor fell below the storm itself. The service spends
// about one crypt_r on each call (2.6 ms against 2.4 ms alone), so its rate
// follows what that many hashing threads get from the machine.
//
// usage: bench_login_storm [-c CALLERS] [-n CALLS] [-w WORKERS] [-r ROUNDS]
//        defaults: 100 callers (at most 2000), 400 calls for each worker (at
//        least 1000), 3 rounds, and the service's own worker count (one for
//        each usable core); -w passes -w WORKERS to the service
// Exit status 0 when every answer was right, none came later than the
// plug-in's deadline and the median round's rate was at least 0.9 of its
// floor; 1 when not (a line FAIL each); 2 when it could not run.
#include <crypt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "account_service.h"
#include "bus_request.h"
#include "service.h"
#include "storm.h"

namespace {

using bench::Call;

constexpr double kTargetShare = 0.9;
constexpr int kAccounts = 50;
constexpr int kMaxCallers = 2000;
// A storm that gives each worker this many calls runs long enough that its
// start (callers not yet all waiting) and its end (fewer calls left than
// workers) weigh little: with 1000 calls on 15 cores, 0.2 s in all, they cost
// 5 to 10 % of the rate.
constexpr int kCallsPerWorker = 400;
constexpr int kMinCalls = 1000;

struct Options {
  int callers = 100;
  int calls = 0;    // kCallsPerWorker for each worker
  int workers = 0;  // the service's own count
  int rounds = 3;
};

// At most kMaxCallers callers, each a thread.
bool parse(int argc, char** argv, Options* o) {
  return bench::parse_counts(
             argc, argv,
             {{'c', &o->callers}, {'n', &o->calls}, {'w', &o->workers}, {'r', &o->rounds}}) &&
         o->callers <= kMaxCallers && o->workers <= 1024;
}

// The service's check, done here: the hash of the password under the
// stored one's salt, compared.
bool hash_matches(const Call& c) {
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* computed = crypt_r(c.password.c_str(), c.account->hash.c_str(), &data);
  return computed != nullptr && strcmp(computed, c.account->hash.c_str()) == 0;
}

// Calls per second of threads threads hashing at once, each taking the next
// call as the service's workers take the next request, with nothing of a
// service around them; negative when a hash did not give the answer its
// call expects.
double hashing_rate(const std::vector<Call>& calls, int threads) {
  std::vector<std::thread> hashing;
  std::atomic<size_t> next{0};
  std::atomic<int> wrong{0};
  double start = bench::now_us();
  for (int t = 0; t < threads; ++t) {
    hashing.emplace_back([&calls, &next, &wrong] {
      for (size_t i; (i = next++) < calls.size();) {
        wrong += hash_matches(calls[i]) != calls[i].right;
      }
    });
  }
  for (std::thread& t : hashing) t.join();
  double rate = static_cast<double>(calls.size()) * 1e6 / (bench::now_us() - start);
  return wrong > 0 ? -1 : rate;
}

double own_cpu_seconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

bench::Answer verify(const Call& c) {
  int32_t status = verify_user_account(c.account->name.c_str(), c.password.c_str());
  return status == VPNAUTH_OK                ? bench::Answer::kAccepted
         : status == VPNAUTH_ACCOUNT_REFUSED ? bench::Answer::kRefused
                                             : bench::Answer::kFailed;
}

struct Round {
  double one_thread = 0;  // one thread hashing alone
  double floor = 0;       // the workers' count of threads hashing alone, before and after
  double ratio = 0;       // storm over floor
  double service_cpu_s = 0;
  double callers_cpu_s = 0;
  bench::Storm storm;
};

Round run_round(const bench::Service& service, const std::vector<Call>& calls, const Options& o,
                int workers) {
  Round round;
  round.one_thread = hashing_rate(calls, 1);
  const double before = hashing_rate(calls, workers);
  double cpu_before = service.cpu_seconds(), own_before = own_cpu_seconds();
  {
    nm_test::StderrCapture quiet(nm_test::StderrCapture::Keep::kNothing);
    round.storm = bench::storm(calls, o.callers, [](int, const Call& c) { return verify(c); });
  }
  round.service_cpu_s = service.cpu_seconds() - cpu_before;
  round.callers_cpu_s = own_cpu_seconds() - own_before;
  const double after = hashing_rate(calls, workers);
  round.floor = before < 0 || after < 0 || round.one_thread < 0 ? -1 : (before + after) / 2;
  round.ratio = round.storm.rate / round.floor;
  return round;
}

// What bounds the storm shows here: whether the service's threads were busy
// (cores), and what a call cost it against a lone crypt_r.
void print_round(int number, const Round& round, const Options& o, int workers) {
  const bench::Storm& s = round.storm;
  printf("round %d: %d threads hashing %.0f /s (one thread %.0f /s), storm %.0f /s, ratio %.3f\n",
         number, workers, round.floor, round.one_thread, s.rate, round.ratio);
  printf("  calls: median %.1f ms, slowest %.1f ms, wrong answers %d\n",
         bench::percentile(s.call_us, 0.5) / 1e3, bench::percentile(s.call_us, 1) / 1e3,
         s.wrong_answers);
  printf(
      "  service CPU %.2f s in %.3f s (%.2f cores): %.2f ms a call, a lone crypt_r %.2f ms; "
      "callers' CPU %.2f s\n",
      round.service_cpu_s, s.wall_s, round.service_cpu_s / s.wall_s,
      round.service_cpu_s * 1e3 / o.calls, 1e3 / round.one_thread, round.callers_cpu_s);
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
  std::vector<bench::Account> accounts = bench::make_accounts(kAccounts);
  if (accounts.empty()) {
    fprintf(stderr, "bench_login_storm: %s -p gave no hash\n", DEZUVERIVA_PATH);
    return 2;
  }
  // The service, started on the same cores, counts them as this does.
  const int usable = bench::usable_cores();
  const int workers = o.workers > 0 ? o.workers : usable;
  if (o.calls == 0) o.calls = std::max(kMinCalls, kCallsPerWorker * workers);
  bench::Service service;
  std::vector<std::string> extra;
  if (o.workers > 0) extra = {"-w", std::to_string(o.workers)};
  if (!service.start(accounts, extra)) return 2;
  std::vector<Call> calls = bench::mix(accounts, o.calls);
  {
    nm_test::StderrCapture quiet(nm_test::StderrCapture::Keep::kNothing);
    verify(calls[0]);  // every worker is started before the first answer
  }
  const int service_workers = service.threads() - 1;
  printf("%d calls from %d callers, %d accounts (hash %.3s...), %d usable cores, %d workers\n",
         o.calls, o.callers, kAccounts, accounts[0].hash.c_str(), usable, service_workers);
  if (service_workers != workers) {
    fprintf(stderr, "bench_login_storm: the service runs %d workers, not %d\n", service_workers,
            workers);
    return 2;
  }

  std::vector<Round> rounds;
  for (int r = 0; r < o.rounds; ++r) {
    Round round = run_round(service, calls, o, workers);
    if (round.floor < 0) {
      fprintf(stderr, "bench_login_storm: a hash gave a wrong answer\n");
      return 2;
    }
    print_round(r + 1, round, o, workers);
    rounds.push_back(round);
  }

  std::sort(rounds.begin(), rounds.end(),
            [](const Round& a, const Round& b) { return a.ratio < b.ratio; });
  const Round& median = rounds[rounds.size() / 2];
  bench::Answers answers;
  for (const Round& r : rounds) answers.add(r.storm);
  printf("median round: storm %.0f /s, floor %.0f /s, ratio %.3f (target >= %.2f)\n",
         median.storm.rate, median.floor, median.ratio, kTargetShare);
  bool met = bench::report_answers(answers);
  if (median.ratio < kTargetShare) {
    printf("FAIL: the storm's rate is below %.2f of the hashing floor\n", kTargetShare);
    met = false;
  }
  return met ? 0 : 1;
}
