#include "service.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "log.h"
#include "methods.h"
#include "nm_posix.h"
#include "radius_client.h"
#include "text.h"

namespace dezuveriva {

namespace {

const int64_t kCallLimitMs = 30 * 1000;
// How long the listener rests after an accept that failed for want of
// descriptors or memory, unless a call ends first.
const int64_t kAcceptPauseMs = 1000;

enum class Phase { kReading, kWorking, kAsking, kReplying };

// One connection, from its accept to its reply. While it is with a worker
// (kWorking) only that worker touches it; while it waits on RADIUS
// (kAsking), only the client's answer.
struct Call;
using CallRef = std::list<Call>::iterator;

struct Call {
  int fd = -1;
  nm_posix::Deadline deadline;
  Phase phase = Phase::kReading;
  std::string text;
  Status status = kBadRequest;
  std::string method;
  std::string who;
  Login login;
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

void work(Handlers* handlers, WorkQueue* queue) {
  CallRef call;
  while (queue->next(&call)) {
    call->status = handle_call(*handlers, call->text, &call->method, &call->who, &call->login);
    wipe(&call->text);
    queue->hand_back(call);
  }
}

// The password hashing is slow on purpose: a few threads do it, and the
// account and record files, while the loop alone talks to the callers.
class Workers {
 public:
  Workers(Handlers* handlers, WorkQueue* queue, int wanted) : queue_(queue) {
    for (int i = 0; i < wanted; ++i) {
      try {
        threads_.emplace_back(work, handlers, queue);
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
  const Settings& settings;
  RecordsFile& records;
  WorkQueue& queue;
  Listener& listener;
  RadiusClient* radius;
  int sig_fd;
  int wake_fd;
  size_t capacity;
  // In the order of their accepts, hence of their deadlines.
  std::list<Call> calls;
  bool accept_paused = false;
  nm_posix::Deadline accept_resumes;
};

void end_call(Loop& loop, CallRef call, int reply_error) {
  bool verbose = loop.settings.verbose;
  if (reply_error != 0 && verbose) {
    log_line(std::string("reply not delivered: ") + strerror(reply_error));
  }
  close(call->fd);
  if (verbose) {
    log_call(call->method, call->who, call->status);
  }
  wipe(&call->text);
  wipe(&call->login.password);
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
      if (call->deadline.passed()) {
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
// to a worker. A caller that sends more than the longest method line and
// request is answered at once.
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
    if (n < 0 || call->text.size() + static_cast<size_t>(n) > kMaxMethod + 1 + kMaxRequest) {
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

// The answer may come at once (a password RADIUS cannot carry), and the call
// end with it: what the client is given is the loop's own copy.
void ask_radius(Loop& loop, CallRef call) {
  call->phase = Phase::kAsking;
  const std::string who = call->who;
  std::string password = call->login.password;
  wipe(&call->login.password);
  loop.radius->verify(who, password, [&loop, call](Status status) {
    call->status = status;
    start_reply(loop, call);
  });
  wipe(&password);
}

void accept_calls(Loop& loop) {
  while (loop.calls.size() < loop.capacity) {
    int fd = accept4(loop.listener.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Out of descriptors or memory: the callers wait in the listen
        // queue until a call ends or a while has passed.
        loop.accept_paused = true;
        loop.accept_resumes = nm_posix::Deadline::after_ms(kAcceptPauseMs);
      }
      return;
    }
    loop.calls.emplace_back();
    Call& call = loop.calls.back();
    call.fd = fd;
    call.deadline = nm_posix::Deadline::after_ms(kCallLimitMs);
  }
}

// Callers that have not sent their whole request, or not taken their reply,
// by the deadline are answered "bad request" if they can take it at once,
// and dropped.
void drop_late_calls(Loop& loop) {
  for (CallRef call = loop.calls.begin(); call != loop.calls.end() && call->deadline.passed();) {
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
  return loop.listener.fd >= 0 && !loop.accept_paused && loop.calls.size() < loop.capacity;
}

// The calls the loop polls: the others are with a worker or with RADIUS.
bool polled_call(const Call& call) {
  return call.phase == Phase::kReading || call.phase == Phase::kReplying;
}

// Milliseconds until the next deadline, rounded up; -1 for none.
int poll_timeout(const Loop& loop) {
  bool any = false;
  nm_posix::Deadline next;
  for (const Call& call : loop.calls) {
    if (polled_call(call)) {
      next = call.deadline;  // the earliest: the list is in deadline order
      any = true;
      break;
    }
  }
  if (loop.listener.fd >= 0 && loop.accept_paused &&
      (!any || loop.accept_resumes.at_nanos() < next.at_nanos())) {
    next = loop.accept_resumes;
    any = true;
  }
  if (loop.radius != nullptr) {
    nm_posix::Deadline asked = loop.radius->next_deadline();
    if (!asked.is_none() && (!any || asked.at_nanos() < next.at_nanos())) {
      next = asked;
      any = true;
    }
  }
  if (!any) {
    return -1;
  }
  return next.poll_ms();
}

void stop_listening(Loop& loop) { release_listener(&loop.listener); }

// Serves until a stop signal, then until the calls in progress have ended.
// False when polling itself fails.
bool run_loop(Loop& loop) {
  std::vector<pollfd> fds;
  std::vector<CallRef> polled;
  while (loop.listener.fd >= 0 || !loop.calls.empty()) {
    fds.assign({{loop.sig_fd, POLLIN, 0},
                {loop.wake_fd, POLLIN, 0},
                {listening(loop) ? loop.listener.fd : -1, POLLIN, 0}});
    polled.clear();
    for (CallRef call = loop.calls.begin(); call != loop.calls.end(); ++call) {
      if (polled_call(*call)) {
        short events = call->phase == Phase::kReading ? POLLIN : POLLOUT;
        fds.push_back({call->fd, events, 0});
        polled.push_back(call);
      }
    }
    const size_t radius_at = fds.size();
    if (loop.radius != nullptr) {
      loop.radius->poll_on(&fds);
    }
    if (poll(fds.data(), fds.size(), poll_timeout(loop)) < 0) {
      if (errno == EINTR) {
        continue;
      }
      log_line(std::string("poll: ") + strerror(errno));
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
    if (loop.radius != nullptr) {
      loop.radius->after_poll(fds.data() + radius_at);
    }
    if (fds[1].revents != 0) {
      for (CallRef done : loop.queue.take_handed_back()) {
        if (done->login.ask_radius) {
          ask_radius(loop, done);
        } else {
          start_reply(loop, done);
        }
      }
    }
    drop_late_calls(loop);
    if (loop.accept_paused && loop.accept_resumes.passed()) {
      loop.accept_paused = false;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      ssize_t n = read(loop.sig_fd, &info, sizeof info);
      if (n == static_cast<ssize_t>(sizeof info) && info.ssi_signo == SIGHUP) {
        loop.records.reopen();
      } else if (n > 0 && loop.listener.fd >= 0) {
        stop_listening(loop);
      }
    }
    if (fds[2].revents != 0 && loop.listener.fd >= 0) {
      accept_calls(loop);
    }
  }
  return true;
}

const int kLoopSignals[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t loop_signals() {
  sigset_t handled;
  sigemptyset(&handled);
  nm_posix::add_signals(&handled, kLoopSignals);
  return handled;
}

}  // namespace

// More hashing threads than CPUs to run them only queue behind each other;
// fewer leave CPUs idle in a login storm.
int worker_count(const Settings& settings) {
  if (settings.workers > 0) {
    return settings.workers;
  }
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  long count = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 0;
  if (count < 1) {
    count = sysconf(_SC_NPROCESSORS_ONLN);  // a mask past this set's size
  }
  return count < 1 ? 1 : count > kMaxWorkers ? kMaxWorkers : static_cast<int>(count);
}

void block_loop_signals() {
  sigset_t handled = loop_signals();
  sigprocmask(SIG_BLOCK, &handled, nullptr);
}

Exit serve(const Settings& settings, Listener* listener, Accounts* accounts, RecordsFile* records,
           RadiusClient* radius) {
  block_loop_signals();  // again, before any thread: all inherit it
  sigset_t handled = loop_signals();
  signal(SIGPIPE, SIG_IGN);
  int sig_fd = signalfd(-1, &handled, SFD_CLOEXEC);
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (sig_fd < 0 || wake_fd < 0) {
    log_line(std::string("cannot set up the loop: ") + strerror(errno));
    release_listener(listener);
    return kExitFailed;
  }
  Handlers handlers{settings, accounts, *records};
  WorkQueue queue(wake_fd);
  // Destroyed in reverse: the workers are gone before the calls they use.
  Loop loop{settings, *records, queue, *listener, radius, sig_fd, wake_fd, 0, {}, false, {}};
  Workers workers(&handlers, &queue, worker_count(settings));
  if (workers.count() == 0) {
    log_line("cannot start a worker thread");
    release_listener(listener);
    return kExitFailed;
  }
  loop.capacity = call_capacity(workers.count());
  if (!run_loop(loop)) {
    release_listener(listener);
    return kExitFailed;
  }
  return kExitStopped;
}

}  // namespace dezuveriva
