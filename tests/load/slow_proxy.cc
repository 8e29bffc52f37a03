// A slow road to a bus service: listens on one socket, forwards each call
// whole to the service's socket and hands its reply back; calls of one
// method wait a while first. Each call has a thread of its own, so slow
// calls do not hold up the others.
//
//   slow_proxy LISTEN_SOCKET SERVICE_SOCKET METHOD DELAY_MS [WITNESS_DIR]
//
// With WITNESS_DIR, each caller of METHOD is described, as the call
// arrives, in WITNESS_DIR/<caller's pid>: the call's request, the time, the
// caller's short name, command line, parent and open descriptors; and once
// the delay is over, the time and the caller's parent then. Times are in ms
// since the epoch.
// The listening socket appears only once it accepts; SIGTERM removes it.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

const char* listen_path;

void on_term(int) {
  unlink(listen_path);
  _exit(0);
}

bool address_of(const std::string& path, sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string read_to_end(int fd) {
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// The service's reply to the call; empty when it cannot be reached.
std::string forward(const std::string& service_path, const std::string& call) {
  sockaddr_un address;
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return "";
  std::string reply;
  if (address_of(service_path, &address) &&
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    write_all(fd, call);
    shutdown(fd, SHUT_WR);
    reply = read_to_end(fd);
  }
  close(fd);
  return reply;
}

std::string file_text(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  std::string text = read_to_end(fd);
  close(fd);
  for (char& c : text)
    if (c == '\0') c = ' ';
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string parent_of(const std::string& proc) {
  std::string status = file_text(proc + "/status");
  size_t at = status.find("\nPPid:\t");
  return at == std::string::npos ? "" : status.substr(at + 7, status.find('\n', at + 7) - at - 7);
}

// The caller as it is while its call waits.
long long now_ms() {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

pid_t describe_caller(int fd, const std::string& call, const std::string& witness_dir) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return 0;
  const std::string proc = "/proc/" + std::to_string(peer.pid);
  std::string request = call.substr(call.find('\n') + 1);
  for (char& c : request)
    if (c == '\n') c = ' ';
  std::string text = "request " + request + "\n";
  text += "arrived_ms " + std::to_string(now_ms()) + "\n";
  text += "comm " + file_text(proc + "/comm") + "\n";
  text += "cmdline " + file_text(proc + "/cmdline") + "\n";
  text += "ppid " + parent_of(proc) + "\n";
  text += "parent_comm " + file_text("/proc/" + parent_of(proc) + "/comm") + "\n";
  for (int n = 0; n < 1024; ++n) {
    char target[256];
    ssize_t length =
        readlink((proc + "/fd/" + std::to_string(n)).c_str(), target, sizeof target - 1);
    if (length < 0) continue;
    target[length] = '\0';
    text += "fd " + std::to_string(n) + " " + target + "\n";
  }
  FILE* witness = fopen((witness_dir + "/" + std::to_string(peer.pid)).c_str(), "w");
  if (witness == nullptr) return peer.pid;
  fputs(text.c_str(), witness);
  fclose(witness);
  return peer.pid;
}

void note_parent_at_answer(pid_t caller, const std::string& witness_dir) {
  FILE* witness = fopen((witness_dir + "/" + std::to_string(caller)).c_str(), "a");
  if (witness == nullptr) return;
  const std::string parent = parent_of("/proc/" + std::to_string(caller));
  fprintf(witness, "answered_ms %lld\nparent_at_answer %s %s\n", now_ms(), parent.c_str(),
          file_text("/proc/" + parent + "/comm").c_str());
  fclose(witness);
}

void serve(int fd, std::string service_path, std::string method, int delay_ms,
           std::string witness_dir) {
  std::string call = read_to_end(fd);
  if (call.compare(0, method.size() + 1, method + "\n") == 0) {
    pid_t caller = witness_dir.empty() ? 0 : describe_caller(fd, call, witness_dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (caller > 0) note_parent_at_answer(caller, witness_dir);
  }
  write_all(fd, forward(service_path, call));
  close(fd);
}

struct Call {
  int fd;
  std::string service_path, method;
  int delay_ms;
  std::string witness_dir;
};

void* serve_call(void* argument) {
  Call* call = static_cast<Call*>(argument);
  serve(call->fd, call->service_path, call->method, call->delay_ms, call->witness_dir);
  delete call;
  return nullptr;
}

// Every held call is a thread of its own. Small stacks keep hundreds of them
// inside a 32-bit address space, where default ones would run out of it.
bool serve_in_thread(Call* call) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  bool started = pthread_create(&thread, &attr, serve_call, call) == 0;
  pthread_attr_destroy(&attr);
  return started;
}

int listen_at(const std::string& path) {
  std::string temporary = path + ".tmp";
  sockaddr_un address;
  if (!address_of(temporary, &address)) return -1;
  unlink(temporary.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, 4096) != 0 || rename(temporary.c_str(), path.c_str()) != 0)
    return -1;
  return fd;
}

// Every held call costs a descriptor: take all that the system allows.
void raise_descriptor_limit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr,
            "usage: slow_proxy LISTEN_SOCKET SERVICE_SOCKET METHOD DELAY_MS [WITNESS_DIR]\n");
    return 2;
  }
  listen_path = argv[1];
  const int delay_ms = atoi(argv[4]);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGTERM, on_term);
  raise_descriptor_limit();
  int listener = listen_at(listen_path);
  if (listener < 0) {
    fprintf(stderr, "slow_proxy: cannot listen at %s: %s\n", listen_path, strerror(errno));
    return 1;
  }
  for (;;) {
    int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    Call* call = new Call{fd, argv[2], argv[3], delay_ms, argc == 6 ? argv[5] : ""};
    if (!serve_in_thread(call)) {
      delete call;
      close(fd);  // no thread to be had: the caller sees the call fail
    }
  }
}
