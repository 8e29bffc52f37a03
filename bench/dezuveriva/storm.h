// What the login storms share: the calls (accounts, right and wrong
// passwords mixed), CALLERS threads released together that make them
// between them, and what a round measured.
#ifndef BENCH_DEZUVERIVA_STORM_H
#define BENCH_DEZUVERIVA_STORM_H

#include <functional>
#include <string>
#include <vector>

#include "service.h"

namespace bench {

// One call of a storm: whose account, the password it sends, and whether
// that is the account's.
struct Call {
  const Account* account;
  std::string password;
  bool right;
};

// Call i: account i modulo their count; one call in three with a wrong
// password.
std::vector<Call> mix(const std::vector<Account>& accounts, int calls);

// count accounts "client<N>", each hashed by the service's -p; empty when
// a hash failed.
std::vector<Account> make_accounts(int count);

// How a call ended.
enum class Answer { kAccepted, kRefused, kFailed };

// Makes one call from caller thread `caller`; may block.
using CallFn = std::function<Answer(int caller, const Call& call)>;

struct Storm {
  double rate = 0;  // calls per second, from the release to the last answer
  double wall_s = 0;
  std::vector<double> call_us;  // how long each call took
  std::vector<double> end_us;   // when each ended, from the release
  int wrong_answers = 0;        // accepted for refused or the other way, or failed
  int failed = 0;               // of those, the failed ones
  int late = 0;                 // past the plug-in's deadline
};

// The callers start together, as clients reconnecting after an outage; each
// takes every CALLERS-th call in turn.
Storm storm(const std::vector<Call>& calls, int callers, const CallFn& call);

// The calls per second from the first answer to the last: what a storm ran
// at once whatever held its first answers back had passed.
double rate_after_first_answer(const Storm& s);

// The plug-in's deadline for a verification, in microseconds.
double deadline_us();

// A command-line option -LETTER VALUE and the count it sets.
struct CountOption {
  char letter;
  int* count;
};

// Sets each option's count from the command line: every value a whole
// number from 1 to 1000000. False on any other option, value or argument.
bool parse_counts(int argc, char** argv, const std::vector<CountOption>& options);

// The answers of every storm of a run: whether each was right and in time.
struct Answers {
  int wrong = 0;
  int late = 0;
  double slowest_us = 0;
  void add(const Storm& s);
};

// Prints the line "all rounds: ..." and a line FAIL for wrong and for late
// answers; true when every answer was right and in time.
bool report_answers(const Answers& answers);

// The cores this process may run on.
int usable_cores();

// The median of the values.
double median(std::vector<double> values);

}  // namespace bench

#endif
