// wrapper: keeps one network daemon running. Started as NAME (or as a path
// ending in NAME), it runs WRAPPER_DAEMON_DIR "nm-" NAME with its own
// arguments, starts it again at once whenever it ends, forwards SIGHUP,
// SIGUSR1 and SIGUSR2 to it, and on SIGINT, SIGQUIT, SIGTERM or SIGABRT
// forwards the signal, waits for the daemon and exits with status 0.
//
// How signals reach the main flow. The handled signals stay blocked except
// inside ppoll(), which unblocks them atomically while the main flow sleeps.
// So a handler runs only there:
//  - never between the main flow's look at the noted events and its sleep,
//    so no event waits for a later wake-up;
//  - never while the main flow writes a record (Easylogging++ is not
//    async-signal-safe), and handlers themselves only note the event or
//    call kill(), both safe in a handler;
//  - never after the child has been reaped, so a forwarded signal cannot
//    reach a process that took over the child's pid.
// A new child keeps the supervisor's handlers until its exec. Should one run
// there, it gives the signal its default action, as the daemon would: a
// signal forwarded before the exec is not swallowed, and the child needs no
// system call of its own to reset the handlers.
// The SIGCHLD handler, interrupting ppoll(), is what wakes the main flow when
// the child ends. A self-pipe would let handlers run anywhere, also between
// the reap and the next fork; signalfd would leave the handlers unused.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "log_record.h"
#include "nm_posix.h"

typedef void (*SigHandler)(int, siginfo_t*, void*);

namespace {

// child_pid, read by the handlers, is the result of the latest fork: the
// current child in the supervisor, 0 in a child, -1 after a failed fork.
// keep_running is cleared by the main flow when it acts on a termination
// signal that a handler noted.
volatile sig_atomic_t child_pid = 0;
volatile sig_atomic_t keep_running = 0;

const int kTerminationSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGABRT};
const int kChildSignals[] = {SIGCHLD};
const int kForwardedSignals[] = {SIGUSR1, SIGUSR2, SIGHUP};

// A signal that a handler noted for the main flow, with the handler's own
// function text, which its record carries.
struct NotedSignal {
  const char* function;
  int number;
  pid_t sender;
};

// Handlers may interrupt one another; fetch_add gives each its own slot. The
// main flow reads the slots only while the signals are blocked. A full list
// drops further arrivals just as the kernel merges a signal that is already
// pending; the arrivals it holds have their effect.
const unsigned kNotedSlots = 64;
NotedSignal noted[kNotedSlots];
std::atomic<unsigned> noted_count{0};
static_assert(std::atomic<unsigned>::is_always_lock_free, "handlers need a lock-free counter");

void note_signal(const char* function, int sig, siginfo_t* info) {
  unsigned slot = noted_count.fetch_add(1);
  if (slot < kNotedSlots) {
    noted[slot] = {function, sig, info != nullptr ? info->si_pid : 0};
  }
}

// The SIGCHLD handler's own function text, which the end record carries;
// set by the handler, cleared by the main flow for each new child. Null: no
// SIGCHLD has come since.
std::atomic<const char*> child_signal_function{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free, "handlers need a lock-free pointer");

// Safe in a handler.
void forward_to_child(int sig) {
  pid_t pid = child_pid;
  if (pid > 0) {
    kill(pid, sig);
  }
}

// In a child before its exec, where child_pid is 0, a handler that runs
// gives its signal the default action: the signal, blocked while its handler
// runs, is raised again and takes effect when the handler returns. Safe in a
// handler. In the supervisor child_pid is never 0 once signals can arrive.
bool defaulted_in_child(int sig) {
  if (child_pid != 0) {
    return false;
  }
  int saved_errno = errno;
  struct sigaction standard = {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(sig, &standard, nullptr);
  raise(sig);
  errno = saved_errno;
  return true;
}

}  // namespace

// SIGCHLD only for a child's end: a daemon that is stopped and continued
// (SIGSTOP, SIGTSTP, SIGCONT) has not ended and gives no end record.
int reg_handler(int sig, SigHandler handler) {
  struct sigaction action = {};
  action.sa_sigaction = handler;
  action.sa_flags = SA_SIGINFO | (sig == SIGCHLD ? SA_NOCLDSTOP : 0);
  sigemptyset(&action.sa_mask);
  if (sigaction(sig, &action, nullptr) == 0) {
    return 0;
  }
  int error = errno;
  LOG_RECORD(Error) << "errno:" << error << " error sigaction(): "
                    << "sig[" << sig << "]";
  return error;
}

namespace {

template <std::size_t N>
int reg_group(const int (&sigs)[N], SigHandler handler) {
  for (int sig : sigs) {
    int error = reg_handler(sig, handler);
    if (error != 0) {
      return error;
    }
  }
  return 0;
}

}  // namespace

// The termination record must precede the forward, and no record can be
// written in a handler; so the handler only notes the signal and the main flow, woken at
// once, writes the record, clears keep_running and forwards.
int reg_log_kill_sig_handler() {
  return reg_group(kTerminationSignals, [](int sig, siginfo_t* info, void*) {
    if (!defaulted_in_child(sig)) {
      note_signal(__PRETTY_FUNCTION__, sig, info);
    }
  });
}

int reg_child_sig_handler() {
  return reg_group(kChildSignals, [](int sig, siginfo_t*, void*) {
    if (!defaulted_in_child(sig)) {
      child_signal_function.store(__PRETTY_FUNCTION__);
    }
  });
}

int reg_forward_sig_handler() {
  return reg_group(kForwardedSignals, [](int sig, siginfo_t*, void*) {
    if (!defaulted_in_child(sig)) {
      int saved_errno = errno;
      forward_to_child(sig);
      errno = saved_errno;
    }
  });
}

namespace {

// Main flow only. Once in place, the SIGCHLD handler stays for good.
bool child_handler_installed = false;

int install_handlers() {
  int error = reg_log_kill_sig_handler();
  if (error == 0) {
    error = reg_child_sig_handler();
    child_handler_installed = child_handler_installed || error == 0;
  }
  if (error == 0) {
    error = reg_forward_sig_handler();
  }
  return error;
}

// Only while the handled signals are blocked.
void act_on_noted_signals() {
  unsigned count = noted_count.load();
  for (unsigned i = 0; i < count && i < kNotedSlots; ++i) {
    const NotedSignal& event = noted[i];
    LOG_RECORD_AS(Debug, event.function)
        << "sender_pid: " << static_cast<int>(event.sender) << " sig:" << event.number;
    keep_running = 0;
    forward_to_child(event.number);
  }
  noted_count.store(0);
}

// Blocks the handled signals; returns the mask the process was started with.
sigset_t block_handled_signals() {
  sigset_t handled;
  sigemptyset(&handled);
  nm_posix::add_signals(&handled, kTerminationSignals);
  nm_posix::add_signals(&handled, kChildSignals);
  nm_posix::add_signals(&handled, kForwardedSignals);
  sigset_t inherited;
  sigprocmask(SIG_BLOCK, &handled, &inherited);
  return inherited;
}

// The mask under which the handlers may run.
sigset_t open_mask_of(sigset_t inherited) {
  nm_posix::remove_signals(&inherited, kTerminationSignals);
  nm_posix::remove_signals(&inherited, kChildSignals);
  nm_posix::remove_signals(&inherited, kForwardedSignals);
  return inherited;
}

// Runs the handlers of the signals already pending, if any, and returns.
void let_pending_signals_in(const sigset_t& open_mask) {
  const struct timespec none = {0, 0};
  ppoll(nullptr, 0, &none, &open_mask);
}

bool has_ended(pid_t pid) {
  siginfo_t info = {};
  if (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno != EINTR;
  }
  return info.si_pid == pid;
}

// Handles signals until the child has ended, then writes its end record and
// reaps it. The record is written here, once for each real end, and not for
// each SIGCHLD: signals of one number merge, and a SIGCHLD may also tell of
// a stop or a continue (where SA_NOCLDSTOP is not honoured, as under
// qemu-user) or come from another sender. Its end's SIGCHLD is pending by the
// time the end shows.
void wait_for_child(pid_t pid, const sigset_t& open_mask) {
  // Without its handler no SIGCHLD wakes the wait, which then looks again
  // once a second.
  const struct timespec look_again = {1, 0};
  child_signal_function.store(nullptr);
  for (;;) {
    act_on_noted_signals();
    if (has_ended(pid)) {
      break;
    }
    ppoll(nullptr, 0, child_handler_installed ? nullptr : &look_again, &open_mask);
  }
  let_pending_signals_in(open_mask);
  act_on_noted_signals();
  if (const char* function = child_signal_function.load()) {
    LOG_RECORD_AS(Error, function) << static_cast<int>(pid) << " is terminated";
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// One second without a child; a termination signal ends it early.
void pause_before_retry(const sigset_t& open_mask) {
  const nm_posix::Deadline end = nm_posix::Deadline::after_ms(1000);
  for (;;) {
    act_on_noted_signals();
    if (!keep_running || end.passed()) {
      return;
    }
    const struct timespec timeout = nm_posix::timespec_of(end.nanos_left());
    ppoll(nullptr, 0, &timeout, &open_mask);
  }
}

// The last piece of argv[0] split at '/'; empty when there is none.
std::string daemon_name(const char* program) {
  std::vector<std::string> parts;
  if (program != nullptr) {
    split_into_vector(program, '/', parts);
  }
  return parts.empty() ? std::string() : parts.back();
}

std::string daemon_path(const char* program) {
  return std::string(WRAPPER_DAEMON_DIR) + "nm-" + daemon_name(program);
}

// In the child: returns only when the exec has failed, with its result.
int exec_daemon(std::string& path, char** argv, const sigset_t& inherited_mask) {
  sigprocmask(SIG_SETMASK, &inherited_mask, nullptr);
  argv[0] = &path[0];
  return execv(path.c_str(), argv);
}

const char* shown_name(const char* program) { return program != nullptr ? program : ""; }

void tell_missing_name(const char* program) {
  std::fprintf(stderr,
               "wrapper: no daemon name in the program name \"%s\"; start it as NAME or DIR/NAME\n",
               shown_name(program));
}

// Started under its own name, not through a daemon's link, the supervisor
// would run nm-wrapper in an endless loop of failed starts. Whatever the
// arguments (--help and --version too), it shows how it is meant to be
// started instead, and starts nothing.
bool started_as_itself(const std::string& name) { return name == "wrapper"; }

void tell_usage() {
  std::fprintf(stderr,
               "usage: NAME [ARGUMENT]... where NAME is a link to wrapper: runs " WRAPPER_DAEMON_DIR
               "nm-NAME [ARGUMENT]... and starts it again whenever it ends\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : nullptr;
  const std::string name = daemon_name(program);
  if (started_as_itself(name)) {
    tell_usage();
    return 2;
  }
  if (name.empty()) {
    tell_missing_name(program);
    INITIALIZE_LOG("wrapper");
    LOG_RECORD(Error) << "no daemon name in the program name: [" << shown_name(program) << "]";
    return 2;
  }
  INITIALIZE_LOG((name + "-wrapper").c_str());
  const sigset_t inherited_mask = block_handled_signals();
  const sigset_t open_mask = open_mask_of(inherited_mask);
  keep_running = 1;
  while (keep_running) {
    child_pid = fork();
    if (child_pid == 0) {
      std::string path = daemon_path(argv[0]);
      LOG_RECORD(Debug) << "gonna to run: " << path;
      int result = exec_daemon(path, argv, inherited_mask);
      int error = errno;
      LOG_RECORD(Error) << "what happend:" << error << " ret: " << result;
      _exit(127);
    }
    if (child_pid < 0) {
      int error = errno;
      LOG_RECORD(Error) << "fork: error errno: [" << error << "], trying again in 1 s";
    }
    int error = install_handlers();
    if (error != 0) {
      LOG_RECORD(Error) << "sigaction: register handler error errno: [" << error << "]";
    }
    if (child_pid > 0) {
      wait_for_child(child_pid, open_mask);
    } else {
      pause_before_retry(open_mask);
    }
  }
  return 0;
}
