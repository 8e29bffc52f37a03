// Times the reference service's two refusals, which must not tell a caller
// which names exist: an unknown name, and a known name with a wrong
// password. Both go through verify_user_account, alternating within one
// run after a warm-up, against an account made with the service's -p.
//
// usage: bench_refusal_timing [ROUNDS]   (default 1000)
// Prints both medians with their 10th and 90th percentiles, and the factor
// between the medians (the larger over the smaller). Exit status 0 when the
// factor is at most 1.5, 1 when it is larger (a line FAIL), 2 when it could
// not run: the service did not start, or a call was not refused.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bus_request.h"
#include "service.h"

namespace {

constexpr double kTargetFactor = 1.5;
constexpr int kWarmUp = 50;
constexpr int kUnknownNames = 10;

struct Timings {
  std::vector<double> unknown_us, wrong_us;
};

// One refusal, timed; a negative time when the call was not refused.
double timed_refusal(const std::string& name, const char* password) {
  double start = bench::now_us();
  int32_t status = verify_user_account(name.c_str(), password);
  double took = bench::now_us() - start;
  return status == VPNAUTH_ACCOUNT_REFUSED ? took : -1;
}

bool measure(const bench::Account& known, long rounds, Timings* out) {
  nm_test::StderrCapture quiet(nm_test::StderrCapture::Keep::kNothing);
  for (long i = -kWarmUp; i < rounds; ++i) {
    // Several unknown names, so that no answer can be remembered.
    std::string unknown = "ghost" + std::to_string((i + kWarmUp) % kUnknownNames);
    double unknown_us, wrong_us;
    if (i % 2 == 0) {
      unknown_us = timed_refusal(unknown, "not the password");
      wrong_us = timed_refusal(known.name, "not the password");
    } else {
      wrong_us = timed_refusal(known.name, "not the password");
      unknown_us = timed_refusal(unknown, "not the password");
    }
    if (unknown_us < 0 || wrong_us < 0) return false;
    if (i >= 0) {
      out->unknown_us.push_back(unknown_us);
      out->wrong_us.push_back(wrong_us);
    }
  }
  return true;
}

void print_spread(const char* what, const std::vector<double>& us) {
  printf("%s: median %.1f us (10th percentile %.1f, 90th %.1f)\n", what, bench::percentile(us, 0.5),
         bench::percentile(us, 0.1), bench::percentile(us, 0.9));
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
  bench::Account known{"alice", "open sesame",
                       nm_test::reference_hash(DEZUVERIVA_PATH, "open sesame")};
  if (known.hash.empty()) {
    fprintf(stderr, "bench_refusal_timing: %s -p gave no hash\n", DEZUVERIVA_PATH);
    return 2;
  }
  bench::Service service;
  if (!service.start({known})) return 2;
  Timings t;
  if (!measure(known, rounds, &t)) {
    fprintf(stderr, "bench_refusal_timing: a call was not refused with %d\n",
            VPNAUTH_ACCOUNT_REFUSED);
    return 2;
  }
  double unknown = bench::percentile(t.unknown_us, 0.5);
  double wrong = bench::percentile(t.wrong_us, 0.5);
  double factor = std::max(unknown, wrong) / std::min(unknown, wrong);
  printf("rounds %ld, hash %.3s...\n", rounds, known.hash.c_str());
  print_spread("unknown name", t.unknown_us);
  print_spread("known name, wrong password", t.wrong_us);
  printf(
      "unknown name median %.1f us, wrong password median %.1f us, factor %.2f "
      "(target <= %.2f)\n",
      unknown, wrong, factor, kTargetFactor);
  if (factor > kTargetFactor) {
    printf("FAIL: the refusals' medians differ by more than a factor of %.2f\n", kTargetFactor);
    return 1;
  }
  return 0;
}
