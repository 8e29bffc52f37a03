/*
 * Runs a private RADIUS server for a benchmark from an edited copy of the installed configuration,
 * so that the original under /etc stays as it was. configure has to succeed before start, because
 * it picks the port and fills the folder that start hands to the server. start then watches the
 * log in that folder to learn when requests are served. pause, resume and stop signal the server
 * through send, which does nothing while there is no process.
 */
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

namespace bench {

namespace {

const char kFreeRadius[] = "/usr/sbin/freeradius";
const char kDebianConfig[] = "/etc/freeradius/3.0";

// The first line whose first word is key, followed by "=", becomes line.
bool set_line(std::string* text, const std::string& key, const std::string& line) {
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    const size_t word = text->find_first_not_of(" \t", at);
    const size_t after = word < end ? text->find_first_not_of(" \t", word + key.size()) : end;
    // Only a whole first word matches: for the key user, "username = x" fails because the
    // character after the key is n and not =, and a commented line fails because its first word
    // begins with #. The indentation goes with the old line, its newline stays.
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
  // Only the first occurrence changes; a missing one returns false, by which configure notices a
  // text it does not know.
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
    // For a symbolic link this removes the link and not the file it points to. Subdirectories
    // stay, as unlink does not remove them.
    if (!keep) unlink((folder + "/" + name).c_str());
  }
  closedir(dir);
}

// Binding with port 0 makes the kernel choose a free port, which getsockname then reads back. The
// socket is closed again because the server has to bind that port itself; -1 means that a step
// failed.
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
  port_ = free_udp_port();
  // cp turns raddb_ itself into the copy only while no such folder exists; otherwise the copy
  // would land inside it.
  if (!dir_.ok() || nm_test::run({"/bin/cp", "-a", kDebianConfig, raddb_}, {}).status != 0) {
    fprintf(stderr, "bench: cannot copy %s\n", kDebianConfig);
    return false;
  }
  mkdir((raddb_ + "/log").c_str(), 0700);
  mkdir((raddb_ + "/run").c_str(), 0700);
  std::string main = nm_test::read_file(raddb_ + "/radiusd.conf");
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
  // A setting without a line of its own ends the setup, so that the server never runs with a value
  // other than the one meant here.
  for (const auto& edit : edits) {
    if (!set_line(&main, edit.first, edit.second)) {
      fprintf(stderr, "bench: radiusd.conf has no line %s\n", edit.first);
      return false;
    }
  }
  std::string site =
      nm_test::read_file(std::string(SOURCE_DIR) + "/examples/radius/freeradius-site");
  std::string client =
      nm_test::read_file(std::string(SOURCE_DIR) + "/examples/radius/clients.conf");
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
  // Emptied before the benchmark's site is written, which would otherwise be deleted with the
  // others.
  empty_folder(raddb_ + "/sites-enabled", {});
  empty_folder(raddb_ + "/mods-enabled", {"always", "files", "pap"});
  nm_test::write_file(raddb_ + "/radiusd.conf", main);
  nm_test::write_file(raddb_ + "/sites-enabled/dezuveriva", site);
  nm_test::write_file(raddb_ + "/clients.conf", client);
  nm_test::write_file(raddb_ + "/mods-config/files/authorize", users);
  // Reading the accounts back shows a failed write here, rather than later as refused logins.
  return nm_test::read_file(raddb_ + "/mods-config/files/authorize") == users;
}

bool FreeRadius::start() {
  const std::string log = raddb_ + "/log/radius.log";
  // The log may hold the ready line of an earlier start, so the search begins at its present end;
  // the error message below likewise shows only what this start added.
  const size_t from = nm_test::read_file(log).size();
  if (process_.start_logged({kFreeRadius, "-f", "-d", raddb_}, dir_ / "freeradius.out", [&] {
        return nm_test::read_file(log).find("Ready to process requests", from) != std::string::npos;
      })) {
    return true;
  }
  fprintf(stderr, "bench: FreeRADIUS did not start: %s\n",
          nm_test::read_file(log).substr(from).c_str());
  return false;
}

void FreeRadius::send(int signal) {
  // A pid of 0 has to be kept out too: kill would signal the benchmark's own process group.
  if (process_.pid() > 0) kill(process_.pid(), signal);
}

void FreeRadius::pause() { send(SIGSTOP); }

void FreeRadius::resume() { send(SIGCONT); }

void FreeRadius::stop() {
  // A paused process acts on no catchable signal until it is continued, so it is woken before it
  // is asked to end.
  send(SIGCONT);
  process_.stop();
}

}  // namespace bench
