// A slow road to a bus service: listens on one socket, forwards each call
// whole to the service's socket and hands its reply back; calls of one
// method wait a while first. Each call has a thread of its own, so slow
// calls do not hold up the others.
//
//   slow_proxy LISTEN_SOCKET SERVICE_SOCKET METHOD DELAY_MS
//
// The listening socket appears only once it accepts; SIGTERM removes it.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <system_error>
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

void serve(int fd, std::string service_path, std::string method, int delay_ms) {
  std::string call = read_to_end(fd);
  if (call.compare(0, method.size() + 1, method + "\n") == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  write_all(fd, forward(service_path, call));
  close(fd);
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
  if (argc != 5) {
    fprintf(stderr, "usage: slow_proxy LISTEN_SOCKET SERVICE_SOCKET METHOD DELAY_MS\n");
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
    try {
      std::thread(serve, fd, std::string(argv[2]), std::string(argv[3]), delay_ms).detach();
    } catch (const std::system_error&) {
      close(fd);  // no thread to be had: the caller sees the call fail
    }
  }
}
