#include "freeradius.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace bench {

namespace {

const char kFreeRadius[] = "/usr/sbin/freeradius";
const char kDebianConfig[] = "/etc/freeradius/3.0";

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out.flush());
}

// The exit status of argv run to its end; -1 when it did not exit.
int run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    execv(args[0], args.data());
    _exit(127);
  }
  int status = -1;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The first line whose first word is key, followed by "=", becomes line.
bool set_line(std::string* text, const std::string& key, const std::string& line) {
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const size_t word = text->find_first_not_of(" \t", at);
    const size_t after = word < end ? text->find_first_not_of(" \t", word + key.size()) : end;
    if (word < end && text->compare(word, key.size(), key) == 0 && after < end &&
        (*text)[after] == '=') {
      text->replace(at, end - at, line);
      return true;
    }
    at = end + 1;
  }
  return false;
}

bool replace_once(std::string* text, const std::string& from, const std::string& to) {
  size_t at = text->find(from);
  if (at == std::string::npos) return false;
  text->replace(at, from.size(), to);
  return true;
}

// Every entry of folder but those kept.
void empty_folder(const std::string& folder, const std::vector<std::string>& kept) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    bool keep = name == "." || name == "..";
    for (const std::string& k : kept) keep = keep || name == k;
    if (!keep) unlink((folder + "/" + name).c_str());
  }
  closedir(dir);
}

int free_udp_port() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace

bool freeradius_usable(std::string* why) {
  if (access(kFreeRadius, X_OK) != 0) {
    *why = "FreeRADIUS is not installed (scripts/install-deps installs it)";
    return false;
  }
  if (access((std::string(kDebianConfig) + "/radiusd.conf").c_str(), R_OK) != 0) {
    *why = "FreeRADIUS's configuration is its own user's: run as root";
    return false;
  }
  return true;
}

bool FreeRadius::configure(const std::vector<Account>& accounts, const std::string& secret) {
  char name[] = "/tmp/bench-freeradius-XXXXXX";
  if (mkdtemp(name) == nullptr) {
    perror("bench: mkdtemp");
    return false;
  }
  dir_ = name;
  raddb_ = dir_ + "/raddb";
  port_ = free_udp_port();
  if (run({"/bin/cp", "-a", kDebianConfig, raddb_}) != 0) {
    fprintf(stderr, "bench: cannot copy %s\n", kDebianConfig);
    return false;
  }
  mkdir((raddb_ + "/log").c_str(), 0700);
  mkdir((raddb_ + "/run").c_str(), 0700);
  std::string main = read_text(raddb_ + "/radiusd.conf");
  // Runs as the benchmark's user, from its own folder; rejects at once, so
  // that a refusal costs the server what an acceptance does.
  const std::pair<const char*, std::string> edits[] = {
      {"raddbdir", "raddbdir = " + raddb_},
      {"logdir", "logdir = " + raddb_ + "/log"},
      {"run_dir", "run_dir = " + raddb_ + "/run"},
      {"user", ""},
      {"group", ""},
      {"reject_delay", "reject_delay = 0"},
      {"proxy_requests", "proxy_requests = no"},
  };
  for (const auto& edit : edits) {
    if (!set_line(&main, edit.first, edit.second)) {
      fprintf(stderr, "bench: radiusd.conf has no line %s\n", edit.first);
      return false;
    }
  }
  std::string site = read_text(std::string(SOURCE_DIR) + "/examples/radius/freeradius-site");
  std::string client = read_text(std::string(SOURCE_DIR) + "/examples/radius/clients.conf");
  if (!replace_once(&site, "ipaddr = *", "ipaddr = 127.0.0.1") ||
      !replace_once(&site, "port = 1812", "port = " + std::to_string(port_)) ||
      !replace_once(&client, "ipaddr = 192.0.2.1", "ipaddr = 127.0.0.1") ||
      !replace_once(&client, "\"put a secret here\"", secret)) {
    fprintf(stderr, "bench: the shipped examples/radius are not as this benchmark knows them\n");
    return false;
  }
  std::string users;
  for (const Account& a : accounts) {
    users += a.name + " Crypt-Password := \"" + a.hash + "\"\n";
  }
  empty_folder(raddb_ + "/sites-enabled", {});
  empty_folder(raddb_ + "/mods-enabled", {"always", "files", "pap"});
  return write_text(raddb_ + "/radiusd.conf", main) &&
         write_text(raddb_ + "/sites-enabled/dezuveriva", site) &&
         write_text(raddb_ + "/clients.conf", client) &&
         write_text(raddb_ + "/mods-config/files/authorize", users);
}

bool FreeRadius::start() {
  const std::string log = raddb_ + "/log/radius.log";
  const size_t from = read_text(log).size();
  pid_ = fork();
  if (pid_ == 0) {
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, 0);
    dup2(null, 1);
    execl(kFreeRadius, kFreeRadius, "-f", "-d", raddb_.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  if (pid_ < 0) {
    perror("bench: fork");
    return false;
  }
  for (int i = 0; i < 3000; ++i) {
    if (read_text(log).find("Ready to process requests", from) != std::string::npos) return true;
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      break;
    }
    usleep(10000);
  }
  fprintf(stderr, "bench: FreeRADIUS did not start: %s\n", read_text(log).substr(from).c_str());
  return false;
}

// Only to the server itself: a pid of -1 would signal every process.
void FreeRadius::pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void FreeRadius::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

void FreeRadius::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGCONT);
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

FreeRadius::~FreeRadius() {
  stop();
  if (!dir_.empty()) run({"/bin/rm", "-rf", dir_});
}

}  // namespace bench
