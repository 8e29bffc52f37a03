// Times the reference service's refusals, which must not tell a caller
// which names exist or are locked. All go through verify_user_account,
// alternating within one run after a warm-up, in two files:
//   - one account made with the service's -p: an unknown name against the
//     known name with a wrong password;
//   - a mixed file: SHA-512 at two costs and yescrypt, open and locked
//     accounts of each, and lines whose hash no method computes ("*", "!!",
//     "!", empty): an unknown name, a locked or unusable account with its
//     right password, and an open account with a wrong one.
//
// usage: bench_refusal_timing [ROUNDS]   (default 1000)
// Prints each refusal's median with its 10th and 90th percentiles, and, for
// each file, the factor between its refusals' figures (the largest over the
// smallest): their medians in the first file, their means in the mixed
// one. Exit status 0 when both factors are at most 1.5, 1 when one is
// larger (a line FAIL), 2 when it could not run: a service did not start, a
// hash could not be made, or a call was not refused.
#include <crypt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus_request.h"
#include "service.h"

namespace {

constexpr double kTargetFactor = 1.5;
constexpr int kWarmUp = 50;
constexpr int kUnknownNames = 10;
// Of each method and cost in the mixed file.
constexpr int kOpenOfEach = 4, kLockedOfEach = 4;
// Each charged a hash that its name picks, so many of them: together they
// spread over the file's methods as the accounts do.
constexpr int kUnusableOfEach = 15;
const char* const kUnusable[] = {"*", "!!", "!", ""};
// As long as the wrong one: SHA-512 crypt's time depends on the length.
const char kRight[] = "the right secret";
const char kWrong[] = "not the password";

struct Kind {
  const char* what;
  const char* prefix;
  unsigned long cost;  // 0: the method's default
};
const Kind kKinds[] = {{"SHA-512, 5000 rounds (-p)", "$6$", 0},
                       {"SHA-512, 20000 rounds", "$6$", 20000},
                       {"yescrypt", "$y$", 0}};

// One refusal, timed; a negative time when the call was not refused.
double timed_refusal(const std::string& name, const char* password) {
  double start = bench::now_us();
  int32_t status = verify_user_account(name.c_str(), password);
  double took = bench::now_us() - start;
  return status == VPNAUTH_ACCOUNT_REFUSED ? took : -1;
}

// The refusals of one kind: each call's name and password.
struct Refusal {
  const char* what;
  std::vector<std::string> names;  // taken in turn; empty: a new name each call
  const char* password;
  std::vector<double> us;
};

// Each round makes one call of each refusal, the rounds taking every order
// of them in turn, so that none always follows another.
bool measure(std::vector<Refusal>* refusals, long rounds) {
  nm_test::StderrCapture quiet(nm_test::StderrCapture::Keep::kNothing);
  std::vector<size_t> order(refusals->size());
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  for (long i = -kWarmUp; i < rounds; ++i) {
    const long call = i + kWarmUp;
    std::next_permutation(order.begin(), order.end());
    for (size_t k : order) {
      Refusal& r = (*refusals)[k];
      const std::string name =
          r.names.empty() ? "ghost" + std::to_string(call) : r.names[call % r.names.size()];
      double us = timed_refusal(name, r.password);
      if (us < 0) return false;
      if (i >= 0) r.us.push_back(us);
    }
  }
  return true;
}

void print_spread(const char* what, const std::vector<double>& us) {
  printf("%s: median %.1f us (10th percentile %.1f, 90th %.1f)\n", what, bench::percentile(us, 0.5),
         bench::percentile(us, 0.1), bench::percentile(us, 0.9));
}

double median(const std::vector<double>& us) { return bench::percentile(us, 0.5); }

double mean(const std::vector<double>& us) {
  double sum = 0;
  for (double u : us) sum += u;
  return us.empty() ? 0 : sum / static_cast<double>(us.size());
}

// The largest of the refusals' figures over the smallest.
double factor_of(const std::vector<Refusal>& refusals,
                 double (*figure)(const std::vector<double>&)) {
  double low = 0, high = 0;
  for (const Refusal& r : refusals) {
    const double f = figure(r.us);
    low = low == 0 ? f : std::min(low, f);
    high = std::max(high, f);
  }
  return high / low;
}

std::string hash_of_kind(const Kind& kind) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data;
  memset(&data, 0, sizeof data);
  if (crypt_gensalt_rn(kind.prefix, kind.cost, nullptr, 0, salt, sizeof salt) == nullptr) {
    return "";
  }
  const char* hash = crypt_r(kRight, salt, &data);
  return hash != nullptr && hash[0] != '*' ? hash : "";
}

// The mixed file's accounts, and the names of its open and its locked or
// unusable ones; false when a hash could not be made.
bool mixed_accounts(std::vector<bench::Account>* accounts, std::vector<std::string>* open,
                    std::vector<std::string>* locked) {
  for (size_t k = 0; k < sizeof kKinds / sizeof kKinds[0]; ++k) {
    for (int i = 0; i < kOpenOfEach + kLockedOfEach; ++i) {
      const std::string hash =
          k == 0 ? nm_test::reference_hash(DEZUVERIVA_PATH, kRight) : hash_of_kind(kKinds[k]);
      if (hash.empty()) {
        fprintf(stderr, "bench_refusal_timing: no %s hash\n", kKinds[k].what);
        return false;
      }
      const bool lock = i >= kOpenOfEach;
      const std::string name =
          (lock ? "locked" : "open") + std::to_string(k) + "_" + std::to_string(i);
      accounts->push_back({name, kRight, (lock ? "!" : "") + hash});
      (lock ? locked : open)->push_back(name);
    }
  }
  for (const char* unusable : kUnusable) {
    for (int i = 0; i < kUnusableOfEach; ++i) {
      const std::string name = "unusable" + std::to_string(locked->size());
      accounts->push_back({name, kRight, unusable});
      locked->push_back(name);
    }
  }
  return true;
}

// The summary line of the one-account file, as bench/run reads it.
int report_one_account(const bench::Account& known, const std::vector<Refusal>& r, long rounds) {
  const double unknown = median(r[0].us), wrong = median(r[1].us);
  const double factor = factor_of(r, median);
  printf("rounds %ld, hash %.3s...\n", rounds, known.hash.c_str());
  print_spread("unknown name", r[0].us);
  print_spread("known name, wrong password", r[1].us);
  printf(
      "unknown name median %.1f us, wrong password median %.1f us, factor %.2f "
      "(target <= %.2f)\n",
      unknown, wrong, factor, kTargetFactor);
  return factor <= kTargetFactor ? 0 : 1;
}

// The means, not the medians: a refusal's time is that of one of three
// methods, and the median of such a mix jumps from one method to the next
// as a sample holds a few more of one or the other.
int report_mixed(const std::vector<Refusal>& r, size_t accounts) {
  const double factor = factor_of(r, mean);
  printf("mixed file: %zu lines, of each of", accounts);
  for (const Kind& k : kKinds) printf(" [%s]", k.what);
  printf(" %d open and %d locked accounts; %d each of \"*\", \"!!\", \"!\" and \"\"\n", kOpenOfEach,
         kLockedOfEach, kUnusableOfEach);
  for (const Refusal& one : r) {
    print_spread(one.what, one.us);
    printf("%s: mean %.1f us\n", one.what, mean(one.us));
  }
  printf("mixed file: median factor %.2f\n", factor_of(r, median));
  printf(
      "mixed file: unknown name mean %.1f us, locked account mean %.1f us, wrong password "
      "mean %.1f us, factor %.2f (target <= %.2f)\n",
      mean(r[0].us), mean(r[1].us), mean(r[2].us), factor, kTargetFactor);
  return factor <= kTargetFactor ? 0 : 1;
}

int not_refused() {
  fprintf(stderr, "bench_refusal_timing: a call was not refused with %d\n",
          VPNAUTH_ACCOUNT_REFUSED);
  return 2;
}

// 0 or 1 as the factor is met or not; 2 when it cannot run.
int one_account(long rounds) {
  bench::Account known{"alice", kRight, nm_test::reference_hash(DEZUVERIVA_PATH, kRight)};
  if (known.hash.empty()) {
    fprintf(stderr, "bench_refusal_timing: %s -p gave no hash\n", DEZUVERIVA_PATH);
    return 2;
  }
  bench::Service service;
  if (!service.start({known})) return 2;
  std::vector<std::string> ghosts;
  for (int i = 0; i < kUnknownNames; ++i) ghosts.push_back("ghost" + std::to_string(i));
  std::vector<Refusal> refusals = {{"unknown name", ghosts, kWrong, {}},
                                   {"known name, wrong password", {"alice"}, kWrong, {}}};
  if (!measure(&refusals, rounds)) return not_refused();
  return report_one_account(known, refusals, rounds);
}

int mixed_file(long rounds) {
  std::vector<bench::Account> accounts;
  std::vector<std::string> open, locked;
  if (!mixed_accounts(&accounts, &open, &locked)) return 2;
  bench::Service service;
  if (!service.start(accounts)) return 2;
  // Every unknown name a new one: each is charged the hash it picks.
  std::vector<Refusal> refusals = {
      {"mixed, unknown name", {}, kWrong, {}},
      {"mixed, locked or unusable account, right password", locked, kRight, {}},
      {"mixed, open account, wrong password", open, kWrong, {}}};
  if (!measure(&refusals, rounds)) return not_refused();
  return report_mixed(refusals, accounts.size());
}

}  // namespace

int main(int argc, char** argv) {
  char* end = nullptr;
  long rounds = argc == 2 ? strtol(argv[1], &end, 10) : argc == 1 ? 1000 : 0;
  if (rounds <= 0 || rounds > 1000000 || (end != nullptr && *end != '\0')) {
    fprintf(stderr, "usage: bench_refusal_timing [ROUNDS]\n");
    return 2;
  }
  // A service that ends at once must not end the benchmark through a pipe.
  signal(SIGPIPE, SIG_IGN);
  const int one = one_account(rounds);
  if (one == 2) return 2;
  const int mixed = mixed_file(rounds);
  if (mixed == 2) return 2;
  if (one != 0) {
    printf("FAIL: the refusals' medians differ by more than a factor of %.2f\n", kTargetFactor);
  }
  if (mixed != 0) {
    printf("FAIL: in the mixed file, the refusals' means differ by more than a factor of %.2f\n",
           kTargetFactor);
  }
  return one != 0 || mixed != 0 ? 1 : 0;
}
