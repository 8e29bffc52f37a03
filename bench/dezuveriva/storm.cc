/*
 * Builds a load of right and wrong logins, lets several threads send it at the same moment, and
 * judges each answer against what its password deserved. mix keeps pointers into the accounts, so
 * that vector must outlive the calls and not be resized. The result of each storm goes into
 * Answers, from which report_answers decides whether the run passed.
 */
#include "storm.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "account_service.h"

namespace bench {

std::vector<Call> mix(const std::vector<Account>& accounts, int calls) {
  std::vector<Call> out;
  for (int i = 0; i < calls; ++i) {
    // accounts must not be empty, or the modulo divides by zero; make_accounts returns an empty
    // list on failure, so check it first.
    const Account& a = accounts[static_cast<size_t>(i) % accounts.size()];
    // Calls 2, 5, 8 and 11 are the wrong ones; with 4 accounts they fall on accounts 2, 1, 0 and
    // 3.
    bool right = i % 3 != 2;
    out.push_back({&a, right ? a.password : a.password + "!", right});
  }
  return out;
}

std::vector<Account> make_accounts(int count) {
  std::vector<Account> accounts;
  for (int i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    Account a{"client" + n, "secret " + n + " of the client", ""};
    a.hash = nm_test::reference_hash(DEZUVERIVA_PATH, a.password);
    if (a.hash.empty()) return {};
    accounts.push_back(a);
  }
  return accounts;
}

double deadline_us() { return account_service::kVerifyTimeout * 1e6; }

bool parse_counts(int argc, char** argv, const std::vector<CountOption>& options) {
  std::string letters;
  for (const CountOption& o : options) letters += std::string(1, o.letter) + ":";
  int opt;
  while ((opt = getopt(argc, argv, letters.c_str())) != -1) {
    auto o = std::find_if(options.begin(), options.end(),
                          [opt](const CountOption& c) { return c.letter == opt; });
    char* end = nullptr;
    long value = o != options.end() ? strtol(optarg, &end, 10) : 0;
    // For an unknown option or a missing value getopt returns '?', which matches no letter unless
    // one is declared so; end is then still null, so that test must come first. An empty value
    // parses as 0, and one too large for long is clamped above the limit, so both are refused.
    if (o == options.end() || *end != '\0' || value <= 0 || value > 1000000) return false;
    *o->count = static_cast<int>(value);
  }
  return optind == argc;
}

void Answers::add(const Storm& s) {
  wrong += s.wrong_answers;
  late += s.late;
  // The percentile at 1 is the longest call, or 0 for a storm without calls.
  slowest_us = std::max(slowest_us, percentile(s.call_us, 1));
}

bool report_answers(const Answers& answers) {
  printf("all rounds: wrong answers %d, slowest %.1f ms, past the %d s deadline %d\n",
         answers.wrong, answers.slowest_us / 1e3, account_service::kVerifyTimeout, answers.late);
  if (answers.wrong > 0) printf("FAIL: %d wrong answers\n", answers.wrong);
  if (answers.late > 0) printf("FAIL: %d calls past the deadline\n", answers.late);
  return answers.wrong == 0 && answers.late == 0;
}

Storm storm(const std::vector<Call>& calls, int callers, const CallFn& call) {
  Storm out;
  out.call_us.assign(calls.size(), 0);
  out.end_us.assign(calls.size(), 0);
  std::vector<Answer> answers(calls.size(), Answer::kFailed);
  std::mutex m;
  std::condition_variable cv;
  bool go = false;
  double start = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock<std::mutex> lock(m);
        // The condition also covers a thread that gets here after the notification: it sees go set
        // and does not wait.
        cv.wait(lock, [&] { return go; });
      }
      // With 10 calls and 4 callers, thread 1 takes calls 1, 5 and 9. No index belongs to two
      // threads, so the results need no lock.
      for (size_t i = static_cast<size_t>(t); i < calls.size(); i += static_cast<size_t>(callers)) {
        double begun = now_us();
        answers[i] = call(t, calls[i]);
        double ended = now_us();
        out.call_us[i] = ended - begun;
        out.end_us[i] = ended - start;
      }
    });
  }
  {
    std::lock_guard<std::mutex> lock(m);
    // Set under the lock before go, so each caller sees the finished value once it is released.
    start = now_us();
    go = true;
  }
  cv.notify_all();
  for (std::thread& t : threads) t.join();
  double wall_us = now_us() - start;
  out.wall_s = wall_us / 1e6;
  out.rate = static_cast<double>(calls.size()) * 1e6 / wall_us;
  for (size_t i = 0; i < calls.size(); ++i) {
    Answer expected = calls[i].right ? Answer::kAccepted : Answer::kRefused;
    // kFailed equals neither expected answer, so a failed call counts as wrong as well as failed.
    out.wrong_answers += answers[i] != expected;
    out.failed += answers[i] == Answer::kFailed;
    out.late += out.call_us[i] > deadline_us();
  }
  return out;
}

double rate_after_first_answer(const Storm& s) {
  if (s.end_us.size() < 2) return 0;
  auto [first, last] = std::minmax_element(s.end_us.begin(), s.end_us.end());
  // The first answer only opens the interval: 11 answers between 2 s and 3 s make 10 per second.
  return static_cast<double>(s.end_us.size() - 1) * 1e6 / (*last - *first);
}

int usable_cores() {
  cpu_set_t cores;
  // Counts the affinity mask, so a process pinned to 2 cores gets 2 on a larger machine; 0 when
  // the mask cannot be read.
  return sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 0;
}

double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

}  // namespace bench
