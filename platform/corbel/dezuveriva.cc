// dezuveriva: the reference VPN database service on the service bus.
//
//   dezuveriva -a ACCOUNTS -l LOGFILE [-d BUS_DIR] [-n SERVICE] [-v]
//   dezuveriva -p            (reads a password line, prints its hash)
//
// "VerifyUserAcct" checks {"user_name":..., "pw": Base64} against ACCOUNTS,
// lines of NAME:HASH (crypt(3) hashes; "#" lines and empty lines skipped),
// read afresh for each call. "InsertLog" appends the request as one line to
// LOGFILE, on disk before the reply. Every call gets {"error":N}:
//   0 done, 1 bad request, 2 refused (unknown user or wrong password),
//   3 unknown method, 4 the accounts or log file failed.
// Each connection is served by a thread of its own. SIGTERM or SIGINT stops
// accepting, lets the calls in progress finish, removes the socket and exits 0.
#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <jansson.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace {

const size_t kMaxRequest = 1024 * 1024;
const int kIoTimeoutSeconds = 30;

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
  std::mutex count_mutex;
  std::condition_variable idle;
  int active = 0;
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

bool read_request(int fd, std::string* text) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) {
      return true;
    }
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (text->size() + static_cast<size_t>(n) > kMaxRequest + 64) {
      return false;
    }
    text->append(buf, static_cast<size_t>(n));
  }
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

void serve_connection(Service* service, int fd) {
  timeval tv{kIoTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string text, method, who;
  Status status = read_request(fd, &text) ? handle(*service, text, &method, &who) : kBadRequest;
  wipe(&text);
  char reply[32];
  int n = snprintf(reply, sizeof reply, "{\"error\":%d}", static_cast<int>(status));
  if (!write_all(fd, reply, static_cast<size_t>(n)) && service->settings.verbose) {
    fprintf(stderr, "dezuveriva: reply not delivered: %s\n", strerror(errno));
  }
  close(fd);
  if (service->settings.verbose) {
    log_call(method, who, status);
  }
  std::lock_guard<std::mutex> lock(service->count_mutex);
  if (--service->active == 0) {
    service->idle.notify_all();
  }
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
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  std::string path;
  int listen_fd = sig_fd < 0 ? -1 : open_listener(service.settings, &path);
  if (listen_fd < 0) {
    return 1;
  }
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      continue;
    }
    if (fds[1].revents != 0) {
      break;
    }
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(service.count_mutex);
      ++service.active;
    }
    try {
      std::thread(serve_connection, &service, fd).detach();
    } catch (const std::system_error&) {
      serve_connection(&service, fd);  // no thread to be had: serve it here
    }
  }
  unlink(path.c_str());
  close(listen_fd);
  std::unique_lock<std::mutex> lock(service.count_mutex);
  service.idle.wait(lock, [&] { return service.active == 0; });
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
          "usage: dezuveriva -a ACCOUNTS -l LOGFILE [-d BUS_DIR] [-n SERVICE] [-v]\n"
          "       dezuveriva -p\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Lives as long as the process: a thread that has just ended a call may
  // still be leaving the service's lock when main returns.
  static Service service;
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
