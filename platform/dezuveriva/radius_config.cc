/*
 * Turns the CONF text and the servers file into a filled RadiusConfig, or into one line of error
 * text. load_radius_config drives it: parse_settings hands each line to the reader its key
 * selects, the worst case is held against the budget, then take_secrets and resolve complete the
 * servers that authserver listed. Each step needs what the earlier ones left in the config or in
 * Settings, and the first failure ends the load with the config partly filled. Servers are
 * appended, so the config should come in without any.
 */
#include "radius_config.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "nm_posix.h"
#include "text.h"

namespace dezuveriva {

namespace {

const size_t kMaxFile = 1024 * 1024;
const int kMaxRetries = 10;
const int kMaxDeadTime = 86400;
// Beyond any budget; keeps the arithmetic far from overflowing.
const int64_t kMaxTimeoutMs = 3600 * 1000;
// No newline here, since meaningful_lines ends each line at it; the carriage return lets files
// with CRLF line ends read the same.
const char kWhite[] = " \t\r";

struct Line {
  int number;
  std::string key;
  std::string value;
};

// What CONF said, with the lines that said it.
struct Settings {
  std::map<std::string, int> seen;
  std::string servers_path;
  int authserver_line = 0;
};

std::string trimmed(const std::string& text) {
  size_t first = text.find_first_not_of(kWhite);
  if (first == std::string::npos) {
    return "";
  }
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// The lines that are not empty and not comments, split at the first white
// space into a key and the rest. Built without temporary copies: the
// servers file's lines hold secrets, and only these are wiped after.
std::vector<Line> meaningful_lines(const std::string& text) {
  std::vector<Line> lines;
  int number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) {
      end = text.size();
    }
    ++number;
    const size_t first = text.find_first_not_of(kWhite, at);
    const size_t next = end + 1;
    // A newline is not in kWhite, so on a blank line first stops at end; on trailing white space
    // it is npos. A # marks a comment at the line's start alone, so a secret may contain one.
    if (first >= end || text[first] == '#') {
      at = next;
      continue;
    }
    const size_t last = text.find_last_not_of(kWhite, end - 1);
    // When the key stands alone this search runs past the line; gap then becomes last + 1 and
    // value falls beyond last. For "servers  /etc/x \r" first is 0, gap 7, value 9 and last 14, so
    // the key takes 7 characters and the value 6.
    size_t gap = text.find_first_of(kWhite, first);
    gap = gap > last ? last + 1 : gap;
    const size_t value = text.find_first_not_of(kWhite, gap);
    lines.push_back({number, "", ""});
    lines.back().key.assign(text, first, gap - first);
    if (value <= last) {
      lines.back().value.assign(text, value, last + 1 - value);
    }
    at = next;
  }
  return lines;
}

void wipe_lines(std::vector<Line>* lines) {
  for (Line& line : *lines) {
    wipe(&line.key);
    wipe(&line.value);
  }
}

// Digits alone pass, so a sign, a space or an empty text is refused. Ten digits at most, leading
// zeros included, keep strtoll within int64_t. The number is stored even when it is over max, so
// look at n only after true.
bool whole_number(const std::string& text, int64_t max, int64_t* n) {
  if (text.empty() || text.size() > 10 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *n = strtoll(text.c_str(), nullptr, 10);
  return *n <= max;
}

// "2" gives 2000 and "1500ms" gives 1500; a bare "ms" is too short to count as a suffix and then
// fails as a number. The limit is divided by the unit, so seconds stop at 3600 and the product
// stays within kMaxTimeoutMs.
bool parse_timeout(const std::string& value, int64_t* ms) {
  const bool in_ms = value.size() > 2 && value.compare(value.size() - 2, 2, "ms") == 0;
  int64_t n = 0;
  const int64_t unit = in_ms ? 1 : 1000;
  if (!whole_number(in_ms ? value.substr(0, value.size() - 2) : value, kMaxTimeoutMs / unit, &n) ||
      n == 0) {
    return false;
  }
  *ms = n * unit;
  return true;
}

bool parse_port(const std::string& text, uint16_t* port) {
  int64_t n = 0;
  if (!whole_number(text, 65535, &n) || n == 0) {
    return false;
  }
  *port = static_cast<uint16_t>(n);
  return true;
}

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT; an address with two colons or
// more and no brackets is an IPv6 address without a port.
bool parse_server(const std::string& item, RadiusServer* server) {
  std::string rest;
  if (!item.empty() && item[0] == '[') {
    size_t close = item.find(']');
    if (close == std::string::npos) {
      return false;
    }
    server->host = item.substr(1, close - 1);
    rest = item.substr(close + 1);
  } else if (item.find(':') != item.rfind(':')) {
    server->host = item;
  } else {
    size_t colon = item.find(':');
    server->host = item.substr(0, colon);
    rest = colon == std::string::npos ? "" : item.substr(colon);
  }
  if (server->host.empty() || server->host.find_first_of(" \t[]") != std::string::npos) {
    return false;
  }
  if (!rest.empty() && (rest[0] != ':' || !parse_port(rest.substr(1), &server->port))) {
    return false;
  }
  const bool v6 = server->host.find(':') != std::string::npos;
  // The label has the port even where the item left it out, so h and h:1812 clash as duplicates in
  // parse_authserver, while h:1812 and h:1813 are two servers.
  server->label = (v6 ? "[" + server->host + "]" : server->host) + ":" +
                  std::to_string(static_cast<unsigned>(server->port));
  return true;
}

std::string at_line(const std::string& path, int number) {
  return path + " line " + std::to_string(number) + ": ";
}

// The reason the list is refused, "" when it is taken.
std::string parse_authserver(const std::string& value, RadiusConfig* config) {
  // at may equal the size: after the trailing comma of "a," at is 2, and the empty last item is
  // still read and refused rather than passed over.
  for (size_t at = 0; at <= value.size();) {
    size_t comma = value.find(',', at);
    if (comma == std::string::npos) {
      comma = value.size();
    }
    const std::string item = trimmed(value.substr(at, comma - at));
    at = comma + 1;
    RadiusServer server;
    if (!parse_server(item, &server)) {
      return "authserver " + printable(item) + ": not HOST[:PORT] with a port from 1 to 65535";
    }
    for (const RadiusServer& earlier : config->servers) {
      if (earlier.label == server.label) {
        return "authserver " + server.label + " named twice";
      }
    }
    config->servers.push_back(server);
  }
  return "";
}

// $CREDENTIALS_DIRECTORY or ${CREDENTIALS_DIRECTORY} at its start: where
// systemd's LoadCredential= puts the servers file for the service alone.
bool expand_servers_path(const std::string& value, std::string* path) {
  static const char* const kForms[] = {"${CREDENTIALS_DIRECTORY}", "$CREDENTIALS_DIRECTORY"};
  for (const char* form : kForms) {
    const size_t length = strlen(form);
    // With the variable at /run/c, $CREDENTIALS_DIRECTORY/servers becomes /run/c/servers. An unset
    // or empty variable fails instead of leaving a path that starts at the root.
    if (value.compare(0, length, form) == 0) {
      const char* dir = getenv("CREDENTIALS_DIRECTORY");
      if (dir == nullptr || dir[0] == '\0') {
        return false;
      }
      *path = dir + value.substr(length);
      return true;
    }
  }
  *path = value;
  return true;
}

// Each setting's reader: the reason its value is refused, "" when taken.
using Reader = std::string (*)(const Line&, RadiusConfig*, Settings*);

// Keeps its line number because a missing secret or a name that does not resolve shows up after
// parsing and is still reported at this line.
std::string read_authserver(const Line& line, RadiusConfig* config, Settings* settings) {
  settings->authserver_line = line.number;
  return parse_authserver(line.value, config);
}

std::string read_servers(const Line& line, RadiusConfig*, Settings* settings) {
  if (!expand_servers_path(line.value, &settings->servers_path)) {
    return "servers " + printable(line.value) + ": CREDENTIALS_DIRECTORY is not set";
  }
  return "";
}

std::string read_timeout(const Line& line, RadiusConfig* config, Settings*) {
  if (!parse_timeout(line.value, &config->timeout_ms)) {
    return "radius_timeout " + printable(line.value) +
           ": not whole seconds, or milliseconds with ms, above 0";
  }
  return "";
}

// 0 is allowed and means a single send. The message repeats kMaxRetries as text, so the two change
// together.
std::string read_retries(const Line& line, RadiusConfig* config, Settings*) {
  int64_t n = 0;
  if (!whole_number(line.value, kMaxRetries, &n)) {
    return "radius_retries " + printable(line.value) + ": not a whole number from 0 to 10";
  }
  config->retries = static_cast<int>(n);
  return "";
}

std::string read_dead_time(const Line& line, RadiusConfig* config, Settings*) {
  int64_t n = 0;
  if (!whole_number(line.value, kMaxDeadTime, &n)) {
    return "dead_time " + printable(line.value) + ": not whole seconds from 0 to 86400";
  }
  config->dead_time = static_cast<int>(n);
  return "";
}

std::string read_nas_identifier(const Line& line, RadiusConfig* config, Settings*) {
  if (line.value.size() > 253) {
    return "nas-identifier: over 253 bytes";
  }
  config->nas_identifier = line.value;
  return "";
}

Reader reader_of(const std::string& key) {
  static const struct {
    const char* key;
    Reader reader;
  } kReaders[] = {
      {"authserver", read_authserver},  {"servers", read_servers},
      {"radius_timeout", read_timeout}, {"radius_retries", read_retries},
      {"dead_time", read_dead_time},    {"nas-identifier", read_nas_identifier},
  };
  for (const auto& entry : kReaders) {
    if (key == entry.key) {
      return entry.reader;
    }
  }
  return nullptr;
}

bool parse_settings(const std::string& path, const std::string& text, RadiusConfig* config,
                    Settings* settings, std::string* error) {
  for (const Line& line : meaningful_lines(text)) {
    Reader reader = reader_of(line.key);
    if (reader == nullptr) {
      *error = at_line(path, line.number) + "unknown setting " + printable(line.key);
      return false;
    }
    // emplace leaves an earlier entry in place, so on a repeat first->second is the line that set
    // the key first. Refusing the repeat also keeps a second authserver from adding to the list.
    auto seen = settings->seen.emplace(line.key, line.number);
    if (!seen.second) {
      *error = at_line(path, line.number) + line.key + " again (line " +
               std::to_string(seen.first->second) + ")";
      return false;
    }
    if (line.value.empty()) {
      *error = at_line(path, line.number) + line.key + " without a value";
      return false;
    }
    const std::string refused = reader(line, config, settings);
    if (!refused.empty()) {
      *error = at_line(path, line.number) + refused;
      return false;
    }
  }
  for (const char* required : {"authserver", "servers"}) {
    if (settings->seen.count(required) == 0) {
      *error = path + ": no " + required + " line";
      return false;
    }
  }
  return true;
}

// The file's bytes, wiped when they go; for_secrets refuses a file that
// its group or others may read or write.
bool read_config_file(const std::string& path, bool for_secrets, nm_posix::Buffer* text,
                      std::string* error) {
  // O_NONBLOCK keeps open from hanging on a FIFO without a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one; both are refused below as not regular. fstat looks at the
  // opened descriptor, so the checks concern the very file that is read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    *error = "cannot read " + path + ": " + strerror(errno);
    // The message is built first because close may change errno.
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  bool ok = false;
  char mode[8];
  snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  // Type and mode are settled before a byte is read. 066 covers reading and writing by group and
  // others: 0640 & 066 is 040 and refused, 0600 gives 0 and passes.
  if (!S_ISREG(st.st_mode)) {
    *error = "cannot read " + path + ": not a regular file";
  } else if (for_secrets && (st.st_mode & 066) != 0) {
    *error = path + ": readable or writable by group or others (mode " + mode +
             "): it holds the secrets, make it 0600";
  } else if (!nm_posix::read_to_end(fd, *text, kMaxFile, nm_posix::Deadline::none())) {
    *error = "cannot read " + path + ": " + strerror(errno);
  } else {
    ok = true;
  }
  close(fd);
  return ok;
}

// HOST SECRET lines; the secret is one word.
bool parse_secrets(const std::string& path, const std::string& text,
                   std::map<std::string, std::string>* secrets, std::string* error) {
  std::map<std::string, int> line_of;
  std::vector<Line> lines = meaningful_lines(text);
  bool ok = true;
  for (const Line& line : lines) {
    // The split was at the first white space, so any left in the value means a third word. The
    // message names the line without quoting it, which keeps the secret out of the error.
    if (line.value.empty() || line.value.find_first_of(kWhite) != std::string::npos) {
      *error = at_line(path, line.number) + "not HOST SECRET";
      ok = false;
      // break, not return: the lines hold secrets and must reach wipe_lines.
      break;
    }
    auto seen = line_of.emplace(line.key, line.number);
    if (!seen.second) {
      *error = at_line(path, line.number) + printable(line.key) + " again (line " +
               std::to_string(seen.first->second) + ")";
      ok = false;
      break;
    }
    (*secrets)[line.key] = line.value;
  }
  wipe_lines(&lines);
  return ok;
}

// Looked up as authserver wrote the server, with its port or without.
const std::string* secret_of(const std::map<std::string, std::string>& secrets,
                             const RadiusServer& server) {
  const std::string bracketed = "[" + server.host + "]";
  // The label goes first, so a line with the port wins over one for the bare host. For ::1 at port
  // 1812 the order is [::1]:1812, ::1, [::1]. The pointer returned lasts as long as the map's
  // entry.
  for (const std::string& name : {server.label, server.host, bracketed}) {
    auto found = secrets.find(name);
    if (found != secrets.end()) {
      return &found->second;
    }
  }
  return nullptr;
}

// Blocks in getaddrinfo and takes the first address it returns, IPv4 or IPv6. The port is passed
// along so that it ends up inside the stored address.
bool resolve(RadiusServer* server, std::string* reason) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(static_cast<unsigned>(server->port));
  int status = getaddrinfo(server->host.c_str(), port.c_str(), &hints, &found);
  if (status != 0 || found == nullptr) {
    *reason = status != 0 ? gai_strerror(status) : "no address";
    return false;
  }
  memcpy(&server->address, found->ai_addr, found->ai_addrlen);
  server->address_length = found->ai_addrlen;
  freeaddrinfo(found);
  return true;
}

void wipe_secrets(std::map<std::string, std::string>* secrets) {
  for (auto& entry : *secrets) {
    wipe(&entry.second);
  }
}

bool take_secrets(const std::string& path, const Settings& settings, RadiusConfig* config,
                  std::string* error) {
  nm_posix::Buffer text;
  if (!read_config_file(settings.servers_path, true, &text, error)) {
    return false;
  }
  std::string contents(text.data() == nullptr ? "" : text.data(), text.size());
  std::map<std::string, std::string> secrets;
  bool ok = parse_secrets(settings.servers_path, contents, &secrets, error);
  wipe(&contents);
  // Runs on after a failure, with lookups switched off, so that control reaches wipe_secrets and
  // error keeps the first reason. The config's own copies are left to ~RadiusConfig.
  for (RadiusServer& server : config->servers) {
    const std::string* secret = ok ? secret_of(secrets, server) : nullptr;
    if (ok && secret == nullptr) {
      *error = at_line(path, settings.authserver_line) + "authserver " + server.label +
               ": no secret in " + settings.servers_path;
      ok = false;
    }
    if (ok) {
      server.secret = *secret;
    }
  }
  wipe_secrets(&secrets);
  return ok;
}

std::string worst_case_text(const RadiusConfig& config) {
  const size_t servers = config.servers.size();
  const int tries = config.retries + 1;
  return std::to_string(servers) + (servers == 1 ? " server" : " servers") + " x " +
         std::to_string(tries) + (tries == 1 ? " try" : " tries") + " x " +
         std::to_string(config.timeout_ms) + " ms = " + std::to_string(config.worst_case_ms()) +
         " ms";
}

// An empty identifier would make access_request and status_server fail, so one is found here: the
// host name, or else a fixed word.
void default_nas_identifier(RadiusConfig* config) {
  if (!config->nas_identifier.empty()) {
    return;
  }
  // The array starts zeroed and its last byte is not offered to gethostname, so a cut-off name
  // still ends in a NUL.
  char name[256] = "";
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    config->nas_identifier = name;
  } else {
    config->nas_identifier = "dezuveriva";
  }
}

}  // namespace

// Declaring this also removes the implicit move, so std::move on a RadiusConfig copies, and each
// copy wipes its own secrets.
RadiusConfig::~RadiusConfig() {
  for (RadiusServer& server : servers) {
    wipe(&server.secret);
  }
}

int64_t RadiusConfig::worst_case_ms() const {
  return static_cast<int64_t>(servers.size()) * (retries + 1) * timeout_ms;
}

bool load_radius_config(const std::string& path, RadiusConfig* config, std::string* error) {
  nm_posix::Buffer text;
  if (!read_config_file(path, false, &text, error)) {
    return false;
  }
  Settings settings;
  if (!parse_settings(path, std::string(text.data() == nullptr ? "" : text.data(), text.size()),
                      config, &settings, error)) {
    return false;
  }
  // Checked before the servers file is read or a name is looked up. With the default 1000 ms and
  // two tries, two servers need 4000 and pass, three need 6000 and are refused.
  if (config->worst_case_ms() > kRadiusBudgetMs) {
    *error = path + ": " + worst_case_text(*config) + ", over the " +
             std::to_string(kRadiusBudgetMs) + " ms that a call may wait";
    return false;
  }
  if (!take_secrets(path, settings, config, error)) {
    return false;
  }
  for (RadiusServer& server : config->servers) {
    std::string reason;
    if (!resolve(&server, &reason)) {
      *error =
          at_line(path, settings.authserver_line) + "authserver " + server.label + ": " + reason;
      return false;
    }
  }
  default_nas_identifier(config);
  return true;
}

}  // namespace dezuveriva
