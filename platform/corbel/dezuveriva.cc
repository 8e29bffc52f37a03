// dezuveriva: the reference VPN database service on the service bus.
//
//   dezuveriva -a ACCOUNTS -l RECORDS [-d BUS_DIR] [-n SERVICE] [-v]
//   dezuveriva -p            (reads a password line, prints its hash)
//
// "VerifyUserAcct" checks {"user_name":..., "pw": Base64} against ACCOUNTS,
// lines of NAME:HASH (crypt(3) hashes; "#" lines and empty lines skipped),
// read afresh for each call. "InsertLog" appends the request as one line to
// RECORDS, on disk before the reply. Every call gets {"error":N}:
//   0 done, 1 bad request, 2 refused (unknown user or wrong password),
//   3 unknown method, 4 the accounts or records file failed.
// One thread polls every connection, reading requests and writing replies
// without blocking; a few worker threads handle the complete requests. A
// call has 30 s from its accept to its reply; a caller that has not sent
// its whole request by then is answered {"error":1} and dropped. When
// descriptors run short, callers wait in the listen queue. SIGTERM or SIGINT
// stops accepting, removes the socket, lets the calls in progress end and
// exits 0.
#include <crypt.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const size_t kMaxRequest = 1024 * 1024;
const auto kCallLimit = std::chrono::seconds(30);
// How long the listener rests after an accept that failed for want of
// descriptors or memory, unless a call ends first.
const auto kAcceptPause = std::chrono::seconds(1);
const int kWorkers = 4;

enum Status { kDone = 0, kBadRequest = 1, kRefused = 2, kUnknownMethod = 3, kStorageFailed = 4 };

struct Settings {
  const char* accounts = nullptr;
  const char* log_path = nullptr;
  const char* bus_dir = nullptr;
  const char* service = "DEZUVERIva";
  bool verbose = false;
};

struct Service {
  Settings settings;
  int log_fd = -1;
  std::mutex log_mutex;
};

void wipe(std::string* s) {
  if (!s->empty()) {
    explicit_bzero(&(*s)[0], s->size());
  }
  s->clear();
}

// Strict Base64: standard alphabet, whole groups, at most two pads at the end.
bool base64_decode(const char* text, std::string* out) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t total = strlen(text);
  size_t pads = 0;
  while (pads < 2 && pads < total && text[total - 1 - pads] == '=') {
    ++pads;
  }
  if (total % 4 != 0) {
    return false;
  }
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 0; i < total - pads; ++i) {
    const char* p = strchr(kAlphabet, text[i]);
    if (p == nullptr) {
      return false;
    }
    acc = (acc << 6) | static_cast<unsigned>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

bool same_text(const char* a, const char* b) {
  size_t la = strlen(a), lb = strlen(b);
  unsigned char diff = la != lb;
  for (size_t i = 0; i < la && i < lb; ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

bool password_matches(const std::string& password, const char* hash) {
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* computed = crypt_r(password.c_str(), hash, &data);
  bool ok = computed != nullptr && computed[0] != '*' && same_text(computed, hash);
  explicit_bzero(&data, sizeof data);
  return ok;
}

// The stored hash of user_name: kDone and the hash, kRefused when the name
// has no line, kStorageFailed when the file cannot be read.
Status find_account(const char* path, const std::string& user_name, std::string* hash) {
  FILE* f = fopen(path, "re");
  if (f == nullptr) {
    return kStorageFailed;
  }
  Status status = kRefused;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n;
  while (status == kRefused && (n = getline(&line, &cap, f)) >= 0) {
    std::string entry(line, static_cast<size_t>(n));
    while (!entry.empty() && (entry.back() == '\n' || entry.back() == '\r')) {
      entry.pop_back();
    }
    size_t colon = entry.rfind(':');
    if (entry.empty() || entry[0] == '#' || colon == std::string::npos) {
      continue;
    }
    if (entry.compare(0, colon, user_name) == 0 && colon == user_name.size()) {
      *hash = entry.substr(colon + 1);
      status = kDone;
    }
  }
  free(line);
  fclose(f);
  return status;
}

Status verify_user(const Service& service, const std::string& request, std::string* who) {
  json_error_t error;
  json_t* root = json_loadb(request.data(), request.size(), 0, &error);
  json_t* name = json_object_get(root, "user_name");
  json_t* pw = json_object_get(root, "pw");
  Status status = kBadRequest;
  std::string password;
  if (json_is_string(name) && json_is_string(pw)) {
    who->assign(json_string_value(name), json_string_length(name));
    std::string hash;
    if (!base64_decode(json_string_value(pw), &password) ||
        password.find('\0') != std::string::npos) {
      status = kRefused;
    } else {
      status = find_account(service.settings.accounts, *who, &hash);
      if (status == kDone && !password_matches(password, hash.c_str())) {
        status = kRefused;
      }
    }
  }
  wipe(&password);
  if (pw != nullptr && json_is_string(pw)) {
    explicit_bzero(const_cast<char*>(json_string_value(pw)), json_string_length(pw));
  }
  json_decref(root);
  return status;
}

bool write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    buf += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// One record, one line: a line feed inside the text would split it, so each
// becomes a space (JSON white space outside strings; not valid inside them).
Status insert_log(Service& service, const std::string& request) {
  if (request.empty()) {
    return kBadRequest;
  }
  std::string line = request;
  for (char& c : line) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  line.push_back('\n');
  bool written;
  {
    std::lock_guard<std::mutex> lock(service.log_mutex);
    written = write_all(service.log_fd, line.data(), line.size());
  }
  return written && fdatasync(service.log_fd) == 0 ? kDone : kStorageFailed;
}

Status handle(Service& service, std::string& text, std::string* method, std::string* who) {
  size_t line_end = text.find('\n');
  if (line_end == std::string::npos) {
    return kBadRequest;
  }
  method->assign(text, 0, line_end);
  std::string request = text.substr(line_end + 1);
  Status status = kUnknownMethod;
  if (*method == "VerifyUserAcct") {
    status = verify_user(service, request, who);
  } else if (*method == "InsertLog") {
    status = insert_log(service, request);
  }
  wipe(&request);
  return status;
}

// One line per call; names come from callers, so control bytes are shown as
// "?" and cannot break the line.
void log_call(std::string method, std::string who, Status status) {
  for (std::string* text : {&method, &who}) {
    for (char& c : *text) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        c = '?';
      }
    }
  }
  fprintf(stderr, "dezuveriva: %s%s%s: error %d\n", method.c_str(), who.empty() ? "" : " ",
          who.c_str(), static_cast<int>(status));
}

enum class Phase { kReading, kWorking, kReplying };

// One connection, from its accept to its reply. While it is with a worker
// (kWorking) only that worker touches it.
struct Call;
using CallRef = std::list<Call>::iterator;

struct Call {
  int fd = -1;
  Clock::time_point deadline;
  Phase phase = Phase::kReading;
  std::string text;
  Status status = kBadRequest;
  std::string method;
  std::string who;
  char reply[32] = "";
  size_t reply_length = 0;
  size_t reply_sent = 0;
};

// The calls on their way to the workers and back. A worker that hands a
// call back writes to wake_fd, which the loop polls.
class WorkQueue {
 public:
  explicit WorkQueue(int wake_fd) : wake_fd_(wake_fd) {}

  void push(CallRef call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_.push_back(call);
    }
    ready_.notify_one();
  }

  // The next call to handle; false once stopped.
  bool next(CallRef* call) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (pending_.empty()) {
      return false;
    }
    *call = pending_.front();
    pending_.pop_front();
    return true;
  }

  void hand_back(CallRef call) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_.push_back(call);
    }
    const uint64_t one = 1;
    // Fails only when the counter is full, and then the loop is awake anyway.
    ssize_t n = write(wake_fd_, &one, sizeof one);
    (void)n;
  }

  std::deque<CallRef> take_handed_back() {
    uint64_t count;
    ssize_t n = read(wake_fd_, &count, sizeof count);
    (void)n;
    std::lock_guard<std::mutex> lock(mutex_);
    std::deque<CallRef> done;
    done.swap(done_);
    return done;
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
  }

 private:
  int wake_fd_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<CallRef> pending_;
  std::deque<CallRef> done_;
  bool stopping_ = false;
};

void work(Service* service, WorkQueue* queue) {
  CallRef call;
  while (queue->next(&call)) {
    call->status = handle(*service, call->text, &call->method, &call->who);
    wipe(&call->text);
    queue->hand_back(call);
  }
}

// The password hashing is slow on purpose: a few threads do it, and the
// account and record files, while the loop alone talks to the callers.
class Workers {
 public:
  Workers(Service* service, WorkQueue* queue) : queue_(queue) {
    for (int i = 0; i < kWorkers; ++i) {
      try {
        threads_.emplace_back(work, service, queue);
      } catch (const std::system_error&) {
        break;  // fewer workers, slower calls
      }
    }
  }
  ~Workers() {
    queue_->stop();
    for (std::thread& t : threads_) {
      t.join();
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  int count() const { return static_cast<int>(threads_.size()); }

 private:
  WorkQueue* queue_;
  std::vector<std::thread> threads_;
};

int open_descriptor_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) {
    return 16;  // a generous guess for a process this small
  }
  int count = 0;
  while (dirent* entry = readdir(dir)) {
    count += entry->d_name[0] != '.';
  }
  closedir(dir);
  return count - 1;  // the folder's own
}

// Each call holds a descriptor and each worker may open the accounts file:
// calls wait in the listen queue before the workers would run short.
size_t call_capacity(int workers) {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  long long room = static_cast<long long>(limit.rlim_cur) - open_descriptor_count() - workers;
  return room < 1 ? 1 : static_cast<size_t>(room);
}

struct Loop {
  Service& service;
  WorkQueue& queue;
  int sig_fd;
  int wake_fd;
  int listen_fd;
  std::string socket_path;
  size_t capacity;
  // In the order of their accepts, hence of their deadlines.
  std::list<Call> calls;
  bool accept_paused = false;
  Clock::time_point accept_resumes;
};

void end_call(Loop& loop, CallRef call, int reply_error) {
  bool verbose = loop.service.settings.verbose;
  if (reply_error != 0 && verbose) {
    fprintf(stderr, "dezuveriva: reply not delivered: %s\n", strerror(reply_error));
  }
  close(call->fd);
  if (verbose) {
    log_call(call->method, call->who, call->status);
  }
  wipe(&call->text);
  loop.calls.erase(call);
  loop.accept_paused = false;  // a descriptor has come back
}

// Sends what is left of the reply; a reply still unsent at the deadline is
// given up.
void send_reply(Loop& loop, CallRef call) {
  while (call->reply_sent < call->reply_length) {
    ssize_t n =
        write(call->fd, call->reply + call->reply_sent, call->reply_length - call->reply_sent);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Clock::now() >= call->deadline) {
        end_call(loop, call, ETIMEDOUT);
      } else {
        call->phase = Phase::kReplying;
      }
      return;
    }
    if (n < 0) {
      end_call(loop, call, errno);
      return;
    }
    call->reply_sent += static_cast<size_t>(n);
  }
  end_call(loop, call, 0);
}

void start_reply(Loop& loop, CallRef call) {
  int n =
      snprintf(call->reply, sizeof call->reply, "{\"error\":%d}", static_cast<int>(call->status));
  call->reply_length = static_cast<size_t>(n);
  call->reply_sent = 0;
  send_reply(loop, call);
}

// Reads what the caller has sent so far; at its end of file the call goes
// to a worker.
void read_request(Loop& loop, CallRef call) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(call->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    }
    if (n < 0 || call->text.size() + static_cast<size_t>(n) > kMaxRequest + 64) {
      explicit_bzero(buf, sizeof buf);
      call->status = kBadRequest;
      start_reply(loop, call);
      return;
    }
    if (n == 0) {
      call->phase = Phase::kWorking;
      loop.queue.push(call);
      return;
    }
    call->text.append(buf, static_cast<size_t>(n));
    explicit_bzero(buf, static_cast<size_t>(n));
  }
}

void accept_calls(Loop& loop) {
  while (loop.calls.size() < loop.capacity) {
    int fd = accept4(loop.listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors or memory: the callers wait in the listen
        // queue until a call ends or a while has passed.
        loop.accept_paused = true;
        loop.accept_resumes = Clock::now() + kAcceptPause;
      }
      return;
    }
    loop.calls.emplace_back();
    Call& call = loop.calls.back();
    call.fd = fd;
    call.deadline = Clock::now() + kCallLimit;
  }
}

// Callers that have not sent their whole request, or not taken their reply,
// by the deadline are answered "bad request" if they can take it at once,
// and dropped.
void drop_late_calls(Loop& loop) {
  Clock::time_point now = Clock::now();
  for (CallRef call = loop.calls.begin(); call != loop.calls.end() && call->deadline <= now;) {
    CallRef late = call++;
    if (late->phase == Phase::kReading) {
      late->status = kBadRequest;
      start_reply(loop, late);
    } else if (late->phase == Phase::kReplying) {
      end_call(loop, late, ETIMEDOUT);
    }
  }
}

bool listening(const Loop& loop) {
  return loop.listen_fd >= 0 && !loop.accept_paused && loop.calls.size() < loop.capacity;
}

// Milliseconds until the next deadline, rounded up; -1 for none.
int poll_timeout(const Loop& loop) {
  bool any = false;
  Clock::time_point next;
  for (const Call& call : loop.calls) {
    if (call.phase != Phase::kWorking) {
      next = call.deadline;  // the earliest: the list is in deadline order
      any = true;
      break;
    }
  }
  if (loop.listen_fd >= 0 && loop.accept_paused && (!any || loop.accept_resumes < next)) {
    next = loop.accept_resumes;
    any = true;
  }
  if (!any) {
    return -1;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()) +
              std::chrono::milliseconds(1);
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

void stop_listening(Loop& loop) {
  unlink(loop.socket_path.c_str());
  close(loop.listen_fd);
  loop.listen_fd = -1;
}

// Serves until a stop signal, then until the calls in progress have ended.
// False when polling itself fails.
bool serve(Loop& loop) {
  std::vector<pollfd> fds;
  std::vector<CallRef> polled;
  while (loop.listen_fd >= 0 || !loop.calls.empty()) {
    fds.assign({{loop.sig_fd, POLLIN, 0},
                {loop.wake_fd, POLLIN, 0},
                {listening(loop) ? loop.listen_fd : -1, POLLIN, 0}});
    polled.clear();
    for (CallRef call = loop.calls.begin(); call != loop.calls.end(); ++call) {
      if (call->phase != Phase::kWorking) {
        short events = call->phase == Phase::kReading ? POLLIN : POLLOUT;
        fds.push_back({call->fd, events, 0});
        polled.push_back(call);
      }
    }
    if (poll(fds.data(), fds.size(), poll_timeout(loop)) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fprintf(stderr, "dezuveriva: poll: %s\n", strerror(errno));
      return false;
    }
    // The calls polled first: those below may end some of them.
    for (size_t i = 0; i < polled.size(); ++i) {
      if (fds[i + 3].revents == 0) {
        continue;
      }
      if (polled[i]->phase == Phase::kReading) {
        read_request(loop, polled[i]);
      } else {
        send_reply(loop, polled[i]);
      }
    }
    if (fds[1].revents != 0) {
      for (CallRef done : loop.queue.take_handed_back()) {
        start_reply(loop, done);
      }
    }
    drop_late_calls(loop);
    if (loop.accept_paused && Clock::now() >= loop.accept_resumes) {
      loop.accept_paused = false;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      ssize_t n = read(loop.sig_fd, &info, sizeof info);
      (void)n;
      if (loop.listen_fd >= 0) {
        stop_listening(loop);
      }
    }
    if (fds[2].revents != 0 && loop.listen_fd >= 0) {
      accept_calls(loop);
    }
  }
  return true;
}
// Binds under a temporary name and renames into place once listening, so a
// socket that exists always accepts.
int open_listener(const Settings& s, std::string* path) {
  *path = std::string(s.bus_dir) + "/" + s.service + ".sock";
  std::string temporary = std::string(s.bus_dir) + "/." + s.service + ".sock." +
                          std::to_string(static_cast<long>(getpid()));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path->size() >= sizeof addr.sun_path || temporary.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "dezuveriva: socket path too long: %s\n", path->c_str());
    return -1;
  }
  memcpy(addr.sun_path, temporary.c_str(), temporary.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  unlink(temporary.c_str());
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, SOMAXCONN) != 0 || rename(temporary.c_str(), path->c_str()) != 0) {
    fprintf(stderr, "dezuveriva: cannot listen on %s: %s\n", path->c_str(), strerror(errno));
    unlink(temporary.c_str());
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  return fd;
}

int run(Service& service) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigprocmask(SIG_BLOCK, &stop, nullptr);  // before any thread: all inherit it
  signal(SIGPIPE, SIG_IGN);
  int sig_fd = signalfd(-1, &stop, SFD_CLOEXEC);
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sig_fd < 0 || wake_fd < 0) {
    fprintf(stderr, "dezuveriva: cannot set up the loop: %s\n", strerror(errno));
    return 1;
  }
  WorkQueue queue(wake_fd);
  // Destroyed in reverse: the workers are gone before the calls they use.
  Loop loop{service, queue, sig_fd, wake_fd, -1, "", 0, {}, false, {}};
  Workers workers(&service, &queue);
  if (workers.count() == 0) {
    fprintf(stderr, "dezuveriva: cannot start a worker thread\n");
    return 1;
  }
  loop.listen_fd = open_listener(service.settings, &loop.socket_path);
  if (loop.listen_fd < 0) {
    return 1;
  }
  loop.capacity = call_capacity(workers.count());
  if (!serve(loop)) {
    if (loop.listen_fd >= 0) {
      stop_listening(loop);
    }
    return 1;
  }
  return 0;
}

int print_hash() {
  std::string password;
  char* line = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&line, &cap, stdin);
  if (n > 0) {
    password.assign(line, static_cast<size_t>(n));
    explicit_bzero(line, static_cast<size_t>(n));
  }
  free(line);
  if (!password.empty() && password.back() == '\n') {
    password.pop_back();
  }
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* hash = nullptr;
  if (crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) != nullptr) {
    hash = crypt_r(password.c_str(), salt, &data);
  }
  wipe(&password);
  if (hash == nullptr || hash[0] == '*') {
    fprintf(stderr, "dezuveriva: cannot hash the password\n");
    return 1;
  }
  printf("%s\n", hash);
  explicit_bzero(&data, sizeof data);
  return 0;
}

int usage() {
  fprintf(stderr,
          "usage: dezuveriva -a ACCOUNTS -l RECORDS [-d BUS_DIR] [-n SERVICE] [-v]\n"
          "       dezuveriva -p\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Service service;
  Settings& s = service.settings;
  bool hash_mode = false;
  int opt;
  while ((opt = getopt(argc, argv, "a:l:d:n:vp")) != -1) {
    switch (opt) {
      case 'a':
        s.accounts = optarg;
        break;
      case 'l':
        s.log_path = optarg;
        break;
      case 'd':
        s.bus_dir = optarg;
        break;
      case 'n':
        s.service = optarg;
        break;
      case 'v':
        s.verbose = true;
        break;
      case 'p':
        hash_mode = true;
        break;
      default:
        return usage();
    }
  }
  if (hash_mode) {
    return optind == argc ? print_hash() : usage();
  }
  if (s.accounts == nullptr || s.log_path == nullptr || optind != argc || s.service[0] == '\0' ||
      strchr(s.service, '/') != nullptr) {
    return usage();
  }
  if (s.bus_dir == nullptr) {
    const char* env = getenv("CORBEL_BUS_DIR");
    s.bus_dir = env != nullptr && env[0] != '\0' ? env : "/var/run/corbel";
  }
  service.log_fd = open(s.log_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (service.log_fd < 0) {
    fprintf(stderr, "dezuveriva: cannot open %s: %s\n", s.log_path, strerror(errno));
    return 1;
  }
  int status = run(service);
  close(service.log_fd);
  return status;
}
