// dezuveriva-passwd: adds an account to the reference service's accounts
// file or sets its password, locks, unlocks or removes it.
//
//   dezuveriva-passwd [-f ACCOUNTS] [-l | -u | -d] NAME
//
// The password is asked twice, unechoed, when standard input is a terminal,
// else read as one line from it; never from the command line. The file is
// rewritten whole under a lock, to a temporary file beside it that gets its
// owner, group and mode, and renamed into place, so that the service (which
// reads it for every call) never sees half of it. Exit status: 0 done, 1 the
// file could not be found, locked, read or replaced, 2 bad usage or name,
// 3 no password taken, 4 no such account, 5 already so (lock of a locked
// account, unlock of one not locked or with no password under its lock).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "accounts.h"
#include "nm_posix.h"
#include "text.h"

namespace {

using dezuveriva::Change;
using dezuveriva::EditResult;

const char kDefaultAccounts[] = "/etc/dezuveriva/accounts";
// A PAP password has at most 255 bytes; this bounds what a script can pipe.
const size_t kMaxPassword = 4096;
const size_t kMaxAccountsFile = 64 * 1024 * 1024;

enum Exit {
  kExitDone = 0,
  kExitFile = 1,
  kExitUsage = 2,
  kExitNoPassword = 3,
  kExitNoAccount = 4,
  kExitAlreadySo = 5,
};

// The signals that would end a run midway: held off while the file is
// replaced, and while the terminal's echo is off, answered by turning it
// back on first.
const int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

void say(const std::string& message) {
  fprintf(stderr, "dezuveriva-passwd: %s\n", message.c_str());
}

int fail(int status, const std::string& message) {
  say(message);
  return status;
}

std::string reason() { return strerror(errno); }

int usage() {
  fprintf(stderr,
          "usage: dezuveriva-passwd [-f ACCOUNTS] NAME\n"
          "       dezuveriva-passwd [-f ACCOUNTS] -l|-u|-d NAME\n");
  return kExitUsage;
}

struct Options {
  const char* accounts = kDefaultAccounts;
  Change change = Change::kSetHash;
  const char* name = nullptr;
};

bool parse_options(int argc, char** argv, Options* o) {
  int changes = 0;
  int opt;
  opterr = 0;
  while ((opt = getopt(argc, argv, ":f:lud")) != -1) {
    switch (opt) {
      case 'f':
        o->accounts = optarg;
        break;
      case 'l':
        o->change = Change::kLock;
        ++changes;
        break;
      case 'u':
        o->change = Change::kUnlock;
        ++changes;
        break;
      case 'd':
        o->change = Change::kRemove;
        ++changes;
        break;
      case ':':
        say(std::string("-") + static_cast<char>(optopt) + " needs a file");
        return false;
      default:
        say(std::string("unknown option -") + static_cast<char>(optopt));
        return false;
    }
  }
  if (changes > 1 || optind != argc - 1 || o->accounts[0] == '\0') {
    return false;
  }
  o->name = argv[optind];
  return true;
}

enum class LineRead { kLine, kNothing, kTooLong, kFailed };

// One line, its line feed dropped, read byte by byte: nothing after it is
// taken, and no stdio buffer keeps a copy. The room is reserved first so
// that no reallocation leaves a copy behind either.
LineRead read_line(int fd, std::string* line) {
  line->reserve(kMaxPassword + 1);
  bool any = false;
  for (;;) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return LineRead::kFailed;
    }
    if (n == 0) {
      return any ? LineRead::kLine : LineRead::kNothing;
    }
    any = true;
    if (c == '\n') {
      return LineRead::kLine;
    }
    if (line->size() == kMaxPassword) {
      explicit_bzero(&c, 1);
      return LineRead::kTooLong;
    }
    line->push_back(c);
    explicit_bzero(&c, 1);
  }
}

int g_quiet_terminal = -1;
termios g_echoing;

void restore_terminal_and_end(int signal_number) {
  tcsetattr(g_quiet_terminal, TCSANOW, &g_echoing);
  signal(signal_number, SIG_DFL);
  raise(signal_number);
}

// The terminal's echo off for its life, and back on should a signal end
// the program meanwhile.
class QuietTerminal {
 public:
  explicit QuietTerminal(int fd) {
    if (tcgetattr(fd, &g_echoing) != 0) {
      error_ = errno;
      return;
    }
    struct sigaction restore;
    memset(&restore, 0, sizeof restore);
    restore.sa_handler = restore_terminal_and_end;
    sigfillset(&restore.sa_mask);
    g_quiet_terminal = fd;
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
      sigaction(kEndingSignals[i], &restore, &saved_[i]);
    }
    // A stop would leave the shell a terminal without echo.
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGTSTP, &ignore, &saved_stop_);
    termios quiet = g_echoing;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
    quiet.c_lflag |= ECHONL;
    quiet_ = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
    error_ = errno;
  }
  ~QuietTerminal() {
    if (g_quiet_terminal < 0) {
      return;
    }
    tcsetattr(g_quiet_terminal, TCSAFLUSH, &g_echoing);
    for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
      sigaction(kEndingSignals[i], &saved_[i], nullptr);
    }
    sigaction(SIGTSTP, &saved_stop_, nullptr);
    g_quiet_terminal = -1;
  }
  QuietTerminal(const QuietTerminal&) = delete;
  QuietTerminal& operator=(const QuietTerminal&) = delete;
  bool quiet() const { return quiet_; }
  int error() const { return error_; }

 private:
  bool quiet_ = false;
  int error_ = 0;
  struct sigaction saved_[sizeof kEndingSignals / sizeof kEndingSignals[0]];
  struct sigaction saved_stop_;
};

// The status of a password line as read; kExitDone for one to use.
int take_line(LineRead got, const std::string& line, bool from_terminal) {
  switch (got) {
    case LineRead::kFailed:
      return fail(kExitNoPassword, "cannot read the password: " + reason());
    case LineRead::kNothing:
      return fail(kExitNoPassword,
                  from_terminal ? "no password typed" : "no password on standard input");
    case LineRead::kTooLong:
      return fail(kExitNoPassword,
                  "the password is longer than " + std::to_string(kMaxPassword) + " bytes");
    case LineRead::kLine:
      break;
  }
  if (line.empty()) {
    return fail(kExitNoPassword, "empty password");
  }
  if (line.find('\0') != std::string::npos) {
    return fail(kExitNoPassword, "the password holds a zero byte");
  }
  return kExitDone;
}

// Prompts go to standard error, as passwd's do: standard output may be a
// script's.
int ask(const char* prompt, std::string* password) {
  fputs(prompt, stderr);
  fflush(stderr);
  return take_line(read_line(STDIN_FILENO, password), *password, true);
}

int password_from_terminal(std::string* password) {
  QuietTerminal quiet(STDIN_FILENO);
  if (!quiet.quiet()) {
    errno = quiet.error();
    return fail(kExitNoPassword, "cannot turn off the terminal's echo: " + reason());
  }
  int status = ask("New password: ", password);
  if (status != kExitDone) {
    return status;
  }
  std::string again;
  status = ask("Retype new password: ", &again);
  const bool same = status == kExitDone && dezuveriva::same_text(password->c_str(), again.c_str());
  dezuveriva::wipe(&again);
  if (status == kExitDone && !same) {
    status = fail(kExitNoPassword, "the passwords differ");
  }
  return status;
}

// The new hash; the password it came from is wiped.
int new_hash(std::string* hash) {
  std::string password;
  int status = isatty(STDIN_FILENO)
                   ? password_from_terminal(&password)
                   : take_line(read_line(STDIN_FILENO, &password), password, false);
  if (status == kExitDone && !dezuveriva::hash_password(password, hash)) {
    status = fail(kExitFile, "cannot hash the password");
  }
  dezuveriva::wipe(&password);
  return status;
}

// The accounts file as found: the path followed to the file itself, which
// is replaced where it lies (a link to it stays a link), and the lock file
// beside it.
struct Target {
  std::string given;
  std::string path;
  std::string lock;
};

int no_file(const Target& t) {
  return fail(kExitFile, "no accounts file " + t.given + " (dezuveriva-passwd does not make one)");
}

// A rename would leave the other names with the old accounts.
int several_links(const Target& t) {
  return fail(kExitFile, t.given + " has other hard links, which a rewrite would part from it");
}

int find_target(const char* given, Target* t) {
  t->given = given;
  char* real = realpath(given, nullptr);
  if (real == nullptr && errno == ENOENT) {
    return no_file(*t);
  }
  if (real == nullptr) {
    return fail(kExitFile, "cannot find " + t->given + ": " + reason());
  }
  t->path = real;
  free(real);
  t->lock = t->path + ".lock";
  struct stat st;
  if (stat(t->path.c_str(), &st) != 0) {
    return fail(kExitFile, "cannot find " + t->given + ": " + reason());
  }
  if (!S_ISREG(st.st_mode)) {
    return fail(kExitFile, t->given + " is not a regular file");
  }
  return st.st_nlink > 1 ? several_links(*t) : kExitDone;
}

// An exclusive flock(2) on a file of its own, held for its life: two runs
// take turns.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool take(const std::string& path) {
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd_ < 0) {
      return false;
    }
    return nm_posix::lock_exclusive(fd_);
  }

 private:
  int fd_ = -1;
};

int read_accounts(const Target& t, std::string* text, struct stat* st) {
  int fd = open(t.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    return no_file(t);
  }
  if (fd < 0) {
    return fail(kExitFile, "cannot open " + t.given + ": " + reason());
  }
  nm_posix::Buffer bytes;
  int status = kExitDone;
  if (fstat(fd, st) != 0) {
    status = fail(kExitFile, "cannot open " + t.given + ": " + reason());
  } else if (!S_ISREG(st->st_mode)) {
    status = fail(kExitFile, t.given + " is not a regular file");
  } else if (!nm_posix::read_to_end(fd, bytes, kMaxAccountsFile, nm_posix::Deadline::none())) {
    status =
        fail(kExitFile, "cannot read " + t.given + ": " +
                            (errno == EMSGSIZE ? std::string("larger than 64 MiB") : reason()));
  } else {
    text->assign(bytes.data() == nullptr ? "" : bytes.data(), bytes.size());
  }
  close(fd);
  return status;
}

// Holds off the ending signals for its life: a run stopped halfway would
// leave its temporary file behind.
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t held;
    sigemptyset(&held);
    nm_posix::add_signals(&held, kEndingSignals);
    sigprocmask(SIG_BLOCK, &held, &saved_);
  }
  ~SignalsHeld() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

// What failed in filling the temporary file, "" when nothing did.
std::string fill(int fd, const std::string& text, const struct stat& like) {
  if (nm_posix::write_all(fd, text.data(), text.size()) != text.size()) {
    return "cannot write";
  }
  if (fchown(fd, like.st_uid, like.st_gid) != 0) {
    return "cannot give the accounts file's owner and group to";
  }
  if (fchmod(fd, like.st_mode & 07777) != 0) {
    return "cannot give the accounts file's mode to";
  }
  if (fsync(fd) != 0) {
    return "cannot sync";
  }
  return "";
}

// The folder's entry for the new file on disk too.
bool sync_folder(const std::string& path) {
  const std::string folder = path.substr(0, path.rfind('/') + 1);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) {
    nm_posix::close_keeping_errno(fd);
  }
  return synced;
}

int replace_accounts(const Target& t, const std::string& text, const struct stat& like) {
  SignalsHeld held;
  std::string temporary = t.path + ".XXXXXX";
  int fd = mkostemp(&temporary[0], O_CLOEXEC);
  if (fd < 0) {
    return fail(kExitFile, "cannot make a temporary file beside " + t.given + ": " + reason());
  }
  std::string failed = fill(fd, text, like);
  int error = errno;
  if (close(fd) != 0 && failed.empty()) {
    failed = "cannot write";
    error = errno;
  }
  if (failed.empty() && rename(temporary.c_str(), t.path.c_str()) != 0) {
    failed = "cannot rename into place";
    error = errno;
  }
  if (!failed.empty()) {
    unlink(temporary.c_str());
    errno = error;
    return fail(kExitFile,
                failed + " " + temporary + ": " + reason() + "; " + t.given + " is unchanged");
  }
  if (!sync_folder(t.path)) {
    return fail(kExitFile,
                t.given + " is replaced, but its folder could not be synced: " + reason());
  }
  return kExitDone;
}

int refusal(EditResult result, const std::string& name, const std::string& given) {
  const std::string shown = dezuveriva::printable(name);
  switch (result) {
    case EditResult::kUnknownName:
      return fail(kExitNoAccount, "no account " + shown + " in " + given);
    case EditResult::kAlreadyLocked:
      return fail(kExitAlreadySo, shown + " is locked already");
    case EditResult::kNotLocked:
      return fail(kExitAlreadySo, shown + " is not locked");
    case EditResult::kNothingUnderLock:
      return fail(kExitAlreadySo, shown + " has no password under its lock: set one (" +
                                      "dezuveriva-passwd " + shown + "), then unlock it");
    case EditResult::kDone:
    case EditResult::kDoneStaysLocked:
      break;
  }
  return kExitDone;
}

int change_accounts(const Target& t, const Options& o, const std::string& hash) {
  FileLock lock;
  if (!lock.take(t.lock)) {
    return fail(kExitFile, "cannot lock " + t.lock + ": " + reason());
  }
  std::string text, changed;
  struct stat st;
  int status = read_accounts(t, &text, &st);
  if (status != kExitDone) {
    return status;
  }
  if (st.st_nlink > 1) {
    return several_links(t);
  }
  const EditResult result = dezuveriva::edit_accounts(text, o.name, o.change, hash, &changed);
  status = refusal(result, o.name, t.given);
  if (status == kExitDone) {
    status = replace_accounts(t, changed, st);
  }
  if (status == kExitDone && result == EditResult::kDoneStaysLocked) {
    say(dezuveriva::printable(o.name) +
        " stays locked: the new password counts once -u unlocks it");
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, &o)) {
    return usage();
  }
  const std::string problem = dezuveriva::name_problem(o.name);
  if (!problem.empty()) {
    return fail(kExitUsage, "bad name \"" + dezuveriva::printable(o.name) + "\": " + problem);
  }
  Target target;
  int status = find_target(o.accounts, &target);
  std::string hash;
  if (status == kExitDone && o.change == Change::kSetHash) {
    status = new_hash(&hash);
  }
  return status == kExitDone ? change_accounts(target, o, hash) : status;
}
