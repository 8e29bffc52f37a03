#include "failed_login.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "account_service.h"
#include "bus_request.h"
#include "failed_login_record.h"
#include "json_text.h"

namespace failed_login {

int protocol_of(ServerType server_type) {
  switch (server_type) {
    case ServerType::kL2tp:
      return 1;
    case ServerType::kPptp:
      return 2;
    case ServerType::kOther:
      break;
  }
  return -1;
}

CommandLine::CommandLine() {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/cmdline", static_cast<int>(getpid()));
  FILE* file = std::fopen(path, "r");
  if (file == nullptr) return;
  size_t capacity = 0;
  length = getline(&text, &capacity, file);
  std::fclose(file);
  if (length < 0) length = 0;
}

CommandLine::~CommandLine() { std::free(text); }

const char* ipparam_of(const CommandLine& line) {
  ssize_t at = 0;
  while (at < line.length) {
    const char* argument = line.text + at;
    at += static_cast<ssize_t>(std::strlen(argument)) + 1;
    if (std::strcmp(argument, "ipparam") == 0) {
      return at < line.length ? line.text + at : "";
    }
  }
  return "";
}

void format_record(char (&record)[1024], const char* user_name, int protocol, std::time_t timestamp,
                   const char* source) {
  JsonText text(record, sizeof record);
  text.put("{\"log_type\":1,\"user_name\":");
  text.put_string(user_name);
  text.put(",\"protocol\":");
  text.put_number(protocol);
  text.put(",\"timestamp\":");
  text.put_number(static_cast<long long>(timestamp));
  text.put(",\"src_ip\":");
  text.put_string(source);
  text.put(",\"action\":-1}");
}

}  // namespace failed_login

namespace {

// Standard error is kept for the child's log line when it is where pppd's
// own diagnostics go, a file or a pipe (pppd's logfd), and is not the
// session: with notty the session is standard input and output.
bool is_log_destination(int fd) {
  struct stat log, session;
  if (fstat(fd, &log) != 0) return false;
  if (!S_ISREG(log.st_mode) && !S_ISFIFO(log.st_mode)) return false;
  for (int session_fd : {0, 1}) {
    if (fstat(session_fd, &session) == 0 && session.st_dev == log.st_dev &&
        session.st_ino == log.st_ino) {
      return false;
    }
  }
  return true;
}

void close_from(int lowest) {
  if (close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0) return;
  long highest = sysconf(_SC_OPEN_MAX);
  if (highest < 0 || highest > 65536) highest = 65536;
  for (int fd = lowest; fd < highest; ++fd) close(fd);
}

// What pppd holds of the session must not live on in the child for as long
// as the service takes: under pptpd, descriptors 0 and 1 are the session's
// pty; above them lie the L2TP socket or the tty, and /dev/ppp. setsid
// leaves the session's terminal and pppd's process group behind.
void hold_nothing_of_the_session() {
  const bool keep_stderr = is_log_destination(2);
  int null_fd = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) {
    if (fd == 2 && keep_stderr) continue;
    if (null_fd < 0) {
      close(fd);
    } else if (null_fd != fd) {
      dup2(null_fd, fd);
    }
  }
  close_from(3);
  setsid();
}

// A name of its own, so that nobody counts the child as a pppd session: the
// kernel's short name, and the command line, whose memory is the child's own
// copy of pppd's arguments.
void take_own_name() {
  static const char name[] = "vpnauth-record";
  prctl(PR_SET_NAME, name, 0, 0, 0);
  FILE* stat = std::fopen("/proc/self/stat", "r");
  if (stat == nullptr) return;
  char line[1024];
  const bool read = std::fgets(line, sizeof line, stat) != nullptr;
  std::fclose(stat);
  if (!read) return;
  // Fields 48 and 49, arg_start and arg_end, counted behind the name's ")".
  const char* field = std::strrchr(line, ')');
  unsigned long start = 0, end = 0;
  for (int number = 2; field != nullptr && number < 48; ++number) {
    field = std::strchr(field + 1, ' ');
  }
  if (field == nullptr || std::sscanf(field, " %lu %lu", &start, &end) != 2 || end <= start) return;
  char* arguments = reinterpret_cast<char*>(start);
  const size_t size = end - start;
  std::memset(arguments, 0, size);
  std::memcpy(arguments, name, std::min(size - 1, sizeof name - 1));
}

// pppd's handlers only note a signal for pppd's main loop (or jump into
// it), so under them the child could not be stopped while the service
// hangs. SIGPIPE stays ignored, as pppd has it: a log pipe that pppd's
// reader closed costs the child its log line, not the record.
void take_default_signal_actions() {
  struct sigaction action = {};
  sigemptyset(&action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    action.sa_handler = sig == SIGPIPE ? SIG_IGN : SIG_DFL;
    sigaction(sig, &action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The child is a copy of pppd: it must never return into it, run its exit
// handlers or flush its stdio buffers a second time.
[[noreturn]] void send_and_end(const char* record) {
  take_default_signal_actions();
  hold_nothing_of_the_session();
  take_own_name();
  int result = add_server_connection_log(record);
  _exit(result == 0 ? EXIT_SUCCESS : EXIT_FAILURE);
}

}  // namespace

int add_server_connection_log(const char* record) {
  do_log("%s: sending msg %s\n", "add_server_connection_log", record);
  return corbel_call(account_service::kName, account_service::kInsertLogMethod, record,
                     account_service::kInsertLogTimeout, account_service::kFlags);
}

void record_failed_login(ServerType server_type, const char* user_name) {
  std::time_t timestamp = std::time(nullptr);
  char record[1024];
  {
    const failed_login::CommandLine line;
    failed_login::format_record(record, user_name, failed_login::protocol_of(server_type),
                                timestamp, failed_login::ipparam_of(line));
  }
  // Every signal stays blocked across the fork, so that none of pppd's
  // handlers runs in the child before it has its own actions.
  sigset_t all, before;
  sigfillset(&all);
  sigprocmask(SIG_SETMASK, &all, &before);
  if (fork() == 0) send_and_end(record);
  sigprocmask(SIG_SETMASK, &before, nullptr);
}
