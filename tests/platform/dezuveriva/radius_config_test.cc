// The RADIUS backend's CONF and servers file: what each good text gives, and
// the exact line that each bad one is refused with.
#include "radius_config.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "nm_test_support.h"

namespace {

using nm_test::read_file;
using nm_test::TempDir;

// Each CONF and SERVERS in a text stands for that file's path.
std::string with_paths(std::string text, const TempDir& dir) {
  // Each name gets its own pass over the text. The search is case-sensitive, so the setting word
  // "servers" stays as it is while SERVERS turns into a path, and "SERVERS.missing" becomes that
  // path followed by ".missing".
  for (const char* name : {"CONF", "SERVERS"}) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      const std::string path = dir / name;
      text.replace(at, strlen(name), path);
      // The inserted path itself ends in the name just searched for, so the search must go on
      // behind it. Without this step the same name would be found and replaced for ever.
      at += path.size();
    }
  }
  return text;
}

// The framework builds a new fixture object for each test, so tests share no directory. The cases
// inside one test do share it and write over the same two files.
class RadiusConfigTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with a directory that
  // could not be made.
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Loads CONF and SERVERS with these texts and the servers file's mode.
  bool load(const std::string& conf, const std::string& servers, mode_t mode,
            dezuveriva::RadiusConfig* config, std::string* error) {
    // Only CONF has its placeholders replaced. The servers text is written as given, and the
    // loader learns of that file only through CONF's servers line.
    nm_test::write_file(dir_ / "CONF", with_paths(conf, dir_));
    nm_test::write_file(dir_ / "SERVERS", servers);
    // The mode is set after the write because chmod is not subject to the umask, and because the
    // file of the case before may still be there with another mode.
    chmod((dir_ / "SERVERS").c_str(), mode);
    return dezuveriva::load_radius_config(dir_ / "CONF", config, error);
  }

  // The two files are named CONF and SERVERS inside this directory, which is what lets with_paths
  // turn the bare words into full paths.
  TempDir dir_{"radius-config-test"};
};

// Reads the port back out of the resolved socket address, where it lies in network byte order, so
// that it can be compared with the number that the loader keeps beside it.
uint16_t port_of(const dezuveriva::RadiusServer& server) {
  // The family decides which layout the storage holds. Everything but AF_INET6 is read as IPv4.
  if (server.address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&server.address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&server.address)->sin_port);
}

// Each case is loaded into a fresh config and compared field by field, so a setting left out of
// the text shows the loader's default.
TEST_F(RadiusConfigTest, GoodTextsGiveTheirServersInOrderWithTheirSecretsAndSettings) {
  struct Case {
    const char* name;
    std::string conf;
    std::string servers;
    // Labels and secrets run in parallel, one pair for each server in the order of the authserver
    // line. A label has its port filled in and puts an IPv6 address in brackets: "::1" becomes
    // "[::1]:1812".
    std::vector<std::string> labels;
    std::vector<std::string> secrets;
    // In milliseconds whatever unit the text used: "radius_timeout 2" gives 2000 and "200ms" gives
    // 200.
    int64_t timeout_ms;
    int retries;
    int dead_time;
    std::string nas;  // "" for the host's name
  };
  const Case cases[] = {
      {"the least",
       "authserver 127.0.0.1\nservers SERVERS\n",
       "127.0.0.1 s1\n",
       {"127.0.0.1:1812"},
       {"s1"},
       1000,
       1,
       30,
       ""},
      {"everything, with comments and blank lines",
       "# the cluster\n\nauthserver 127.0.0.1:18120, 127.0.0.2:1645\n  servers\tSERVERS  \n"
       "radius_timeout 200ms\nradius_retries 2\ndead_time 0\nnas-identifier vpn-1\n",
       "# HOST SECRET\n127.0.0.1:18120 first\n127.0.0.2 second\n",
       {"127.0.0.1:18120", "127.0.0.2:1645"},
       {"first", "second"},
       200,
       2,
       0,
       "vpn-1"},
      {"seconds",
       "authserver 127.0.0.1\nservers SERVERS\nradius_timeout 2\nradius_retries 0\n",
       "127.0.0.1 s\n",
       {"127.0.0.1:1812"},
       {"s"},
       2000,
       0,
       30,
       ""},
      {"IPv6 with a port, its secret under the bare address",
       "authserver [::1]:18121\nservers SERVERS\n",
       "::1 six\n",
       {"[::1]:18121"},
       {"six"},
       1000,
       1,
       30,
       ""},
      {"IPv6 without a port",
       "authserver ::1\nservers SERVERS\n",
       "[::1] six\n",
       {"[::1]:1812"},
       {"six"},
       1000,
       1,
       30,
       ""},
      {"a name",
       "authserver localhost:1814\nservers SERVERS\n",
       "localhost:1814 n\n",
       {"localhost:1814"},
       {"n"},
       1000,
       1,
       30,
       ""},
      {"the whole budget",
       "authserver 127.0.0.1\nservers SERVERS\nradius_timeout 1500ms\nradius_retries 2\n",
       "127.0.0.1 s\n",
       {"127.0.0.1:1812"},
       {"s"},
       1500,
       2,
       30,
       ""},
      {"a secret with every byte but white space",
       "authserver 127.0.0.1\nservers SERVERS\n",
       "127.0.0.1 #x:y\"z'\\\n",
       {"127.0.0.1:1812"},
       {"#x:y\"z'\\"},
       1000,
       1,
       30,
       ""},
  };
  // The buffer is zeroed and its last byte is kept out of the call, so the name ends in a zero
  // byte even if gethostname had to cut it short.
  char host[256] = "";
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  for (const Case& c : cases) {
    dezuveriva::RadiusConfig config;
    std::string error;
    // Mode 0600 is needed for a good load, as the loader refuses a servers file open to group or
    // others.
    ASSERT_TRUE(load(c.conf, c.servers, 0600, &config, &error)) << c.name << ": " << error;
    // This has to stop the test when it fails, since the loop below indexes config.servers by the
    // number of labels.
    ASSERT_EQ(config.servers.size(), c.labels.size()) << c.name;
    for (size_t i = 0; i < c.labels.size(); ++i) {
      EXPECT_EQ(config.servers[i].label, c.labels[i]) << c.name;
      EXPECT_EQ(config.servers[i].secret, c.secrets[i]) << c.name;
      // The port is held twice, as a number and inside the socket address. A missing byte-order
      // conversion or a default port set in only one of them would show here.
      EXPECT_EQ(port_of(config.servers[i]), config.servers[i].port) << c.name;
      EXPECT_GT(config.servers[i].address_length, 0u) << c.name;
    }
    EXPECT_EQ(config.timeout_ms, c.timeout_ms) << c.name;
    EXPECT_EQ(config.retries, c.retries) << c.name;
    EXPECT_EQ(config.dead_time, c.dead_time) << c.name;
    // Without a nas-identifier line the loader falls back to the host's name, so the expected
    // value is taken from this machine.
    EXPECT_EQ(config.nas_identifier, c.nas.empty() ? std::string(host) : c.nas) << c.name;
  }
}

// The whole message is compared, not a part of it, so a change of wording, line number or unit in
// the loader has to be made here too.
TEST_F(RadiusConfigTest, EachBadTextIsRefusedWithTheLineThatNamesIt) {
  struct Case {
    std::string conf;
    std::string servers;
    // The mode of the servers file. It is 0600 except in the cases about permissions, so that
    // nothing else can be the cause of a refusal.
    mode_t mode;
    // Written with CONF and SERVERS as placeholders, which are replaced just before the
    // comparison.
    std::string error;
  };
  const std::string head = "authserver 127.0.0.1\nservers SERVERS\n";
  // A good servers file for the cases whose fault lies in CONF or in the mode.
  const std::string secret = "127.0.0.1 s\n";
  const Case cases[] = {
      {head + "radius_server 1\n", secret, 0600, "CONF line 3: unknown setting radius_server"},
      {head + "Radius_timeout 1\n", secret, 0600, "CONF line 3: unknown setting Radius_timeout"},
      {head + "\n# again\nservers SERVERS\n", secret, 0600, "CONF line 5: servers again (line 2)"},
      {"authserver\n", secret, 0600, "CONF line 1: authserver without a value"},
      {head + "dead_time   \n", secret, 0600, "CONF line 3: dead_time without a value"},
      {"servers SERVERS\n", secret, 0600, "CONF: no authserver line"},
      {"authserver 127.0.0.1\n", secret, 0600, "CONF: no servers line"},
      {"", secret, 0600, "CONF: no authserver line"},
      {head + "radius_timeout 0\n", secret, 0600,
       "CONF line 3: radius_timeout 0: not whole seconds, or milliseconds with ms, above 0"},
      {head + "radius_timeout 0ms\n", secret, 0600,
       "CONF line 3: radius_timeout 0ms: not whole seconds, or milliseconds with ms, above 0"},
      {head + "radius_timeout 1.5\n", secret, 0600,
       "CONF line 3: radius_timeout 1.5: not whole seconds, or milliseconds with ms, above 0"},
      {head + "radius_timeout ms\n", secret, 0600,
       "CONF line 3: radius_timeout ms: not whole seconds, or milliseconds with ms, above 0"},
      {head + "radius_timeout 2s\n", secret, 0600,
       "CONF line 3: radius_timeout 2s: not whole seconds, or milliseconds with ms, above 0"},
      {head + "radius_timeout -1\n", secret, 0600,
       "CONF line 3: radius_timeout -1: not whole seconds, or milliseconds with ms, above 0"},
      {head + "radius_timeout 99999999999\n", secret, 0600,
       "CONF line 3: radius_timeout 99999999999: not whole seconds, or milliseconds with ms, above "
       "0"},
      {head + "radius_retries 11\n", secret, 0600,
       "CONF line 3: radius_retries 11: not a whole number from 0 to 10"},
      {head + "radius_retries two\n", secret, 0600,
       "CONF line 3: radius_retries two: not a whole number from 0 to 10"},
      {head + "dead_time 86401\n", secret, 0600,
       "CONF line 3: dead_time 86401: not whole seconds from 0 to 86400"},
      {head + "nas-identifier " + std::string(254, 'n') + "\n", secret, 0600,
       "CONF line 3: nas-identifier: over 253 bytes"},
      {"authserver 127.0.0.1:0\nservers SERVERS\n", secret, 0600,
       "CONF line 1: authserver 127.0.0.1:0: not HOST[:PORT] with a port from 1 to 65535"},
      {"authserver 127.0.0.1:65536\nservers SERVERS\n", secret, 0600,
       "CONF line 1: authserver 127.0.0.1:65536: not HOST[:PORT] with a port from 1 to 65535"},
      {"authserver 127.0.0.1:\nservers SERVERS\n", secret, 0600,
       "CONF line 1: authserver 127.0.0.1:: not HOST[:PORT] with a port from 1 to 65535"},
      {"authserver 127.0.0.1,\nservers SERVERS\n", secret, 0600,
       "CONF line 1: authserver : not HOST[:PORT] with a port from 1 to 65535"},
      {"authserver [::1\nservers SERVERS\n", secret, 0600,
       "CONF line 1: authserver [::1: not HOST[:PORT] with a port from 1 to 65535"},
      {"authserver :1812\nservers SERVERS\n", secret, 0600,
       "CONF line 1: authserver :1812: not HOST[:PORT] with a port from 1 to 65535"},
      {"authserver 127.0.0.1 127.0.0.2\nservers SERVERS\n", secret, 0600,
       "CONF line 1: authserver 127.0.0.1 127.0.0.2: not HOST[:PORT] with a port from 1 to 65535"},
      {"authserver 127.0.0.1,127.0.0.1:1812\nservers SERVERS\n", secret, 0600,
       "CONF line 1: authserver 127.0.0.1:1812 named twice"},
      {"authserver 127.0.0.1:1\x01\nservers SERVERS\n", secret, 0600,
       "CONF line 1: authserver 127.0.0.1:1?: not HOST[:PORT] with a port from 1 to 65535"},
      {"authserver 127.0.0.1,127.0.0.2\nservers SERVERS\nradius_timeout 1\nradius_retries 2\n",
       "127.0.0.1 a\n127.0.0.2 b\n", 0600,
       "CONF: 2 servers x 3 tries x 1000 ms = 6000 ms, over the 4500 ms that a call may wait"},
      {head + "radius_timeout 4501ms\nradius_retries 0\n", secret, 0600,
       "CONF: 1 server x 1 try x 4501 ms = 4501 ms, over the 4500 ms that a call may wait"},
      {"authserver 127.0.0.1,127.0.0.2\nservers SERVERS\n", secret, 0600,
       "CONF line 1: authserver 127.0.0.2:1812: no secret in SERVERS"},
      {"authserver 127.0.0.1:1813\nservers SERVERS\n", "127.0.0.1:1812 s\n", 0600,
       "CONF line 1: authserver 127.0.0.1:1813: no secret in SERVERS"},
      {head, secret, 0640,
       "SERVERS: readable or writable by group or others (mode 0640): it holds the secrets, make "
       "it "
       "0600"},
      {head, secret, 0602,
       "SERVERS: readable or writable by group or others (mode 0602): it holds the secrets, make "
       "it "
       "0600"},
      {head, secret, 0620,
       "SERVERS: readable or writable by group or others (mode 0620): it holds the secrets, make "
       "it "
       "0600"},
      {head, "127.0.0.1\n", 0600, "SERVERS line 1: not HOST SECRET"},
      {head, "# secrets\n127.0.0.1 two words\n", 0600, "SERVERS line 2: not HOST SECRET"},
      {head, "127.0.0.1 a\n\n127.0.0.1 b\n", 0600, "SERVERS line 3: 127.0.0.1 again (line 1)"},
      {"authserver 127.0.0.1\nservers SERVERS.missing\n", secret, 0600,
       "cannot read SERVERS.missing: No such file or directory"},
      {"authserver 127.0.0.1\nservers $CREDENTIALS_DIRECTORY/servers\n", secret, 0600,
       "CONF line 2: servers $CREDENTIALS_DIRECTORY/servers: CREDENTIALS_DIRECTORY is not set"},
  };
  // The last case needs the variable to be absent, and the environment that the test was started
  // from may have set it.
  unsetenv("CREDENTIALS_DIRECTORY");
  for (const Case& c : cases) {
    dezuveriva::RadiusConfig config;
    std::string error;
    EXPECT_FALSE(load(c.conf, c.servers, c.mode, &config, &error)) << c.conf;
    // The error gets the same replacement as CONF, so the paths in both agree.
    EXPECT_EQ(error, with_paths(c.error, dir_)) << c.conf;
  }
}

// The variable in the servers line is expanded by the loader, not by a shell, so both common
// spellings are tried.
TEST_F(RadiusConfigTest, TheServersFileIsFoundInTheCredentialsDirectory) {
  ASSERT_EQ(mkdir((dir_ / "credentials").c_str(), 0700), 0);
  nm_test::write_file(dir_ / "credentials/servers", "127.0.0.1 from-systemd\n");
  // Read-only for the owner also passes the mode check, which looks at the bits of group and
  // others.
  chmod((dir_ / "credentials/servers").c_str(), 0400);
  setenv("CREDENTIALS_DIRECTORY", (dir_ / "credentials").c_str(), 1);
  for (const char* form : {"$CREDENTIALS_DIRECTORY", "${CREDENTIALS_DIRECTORY}"}) {
    dezuveriva::RadiusConfig config;
    std::string error;
    // load also writes a valid SERVERS file with another secret. Should the loader ever read that
    // one, the secret compared below would give it away.
    ASSERT_TRUE(load("authserver 127.0.0.1\nservers " + std::string(form) + "/servers\n",
                     "127.0.0.1 not-this-one\n", 0600, &config, &error))
        << form << ": " << error;
    ASSERT_EQ(config.servers.size(), 1u);
    EXPECT_EQ(config.servers[0].secret, "from-systemd") << form;
  }
  // The environment belongs to the whole process, so the variable is taken away again for the
  // tests that follow.
  unsetenv("CREDENTIALS_DIRECTORY");
}

// The shipped CONF as it stands, with the secrets systemd would hand in; its
// secrets file as it stands is refused, placeholders and all.
TEST_F(RadiusConfigTest, TheShippedExampleLoadsAndItsPlaceholderSecretsDoNot) {
  // SOURCE_DIR has to be defined by the build as the top of the source tree. The example is read
  // in place, so an edit to it is tested at once.
  const std::string examples = std::string(SOURCE_DIR) + "/examples/radius/";
  ASSERT_EQ(mkdir((dir_ / "credentials").c_str(), 0700), 0);
  // One entry stands without a port and one with it; both must match a server in the shipped CONF.
  nm_test::write_file(dir_ / "credentials/servers", "192.0.2.10 one\n192.0.2.11:1812 two\n");
  chmod((dir_ / "credentials/servers").c_str(), 0400);
  setenv("CREDENTIALS_DIRECTORY", (dir_ / "credentials").c_str(), 1);
  dezuveriva::RadiusConfig config;
  std::string error;
  EXPECT_TRUE(dezuveriva::load_radius_config(examples + "radius.conf", &config, &error)) << error;
  ASSERT_EQ(config.servers.size(), 2u);
  EXPECT_EQ(config.servers[1].secret, "two");
  // The shipped settings must keep within the time that a call may wait, however many servers,
  // retries and milliseconds an edit gives them.
  EXPECT_LE(config.worst_case_ms(), dezuveriva::kRadiusBudgetMs);
  EXPECT_EQ(config.nas_identifier, "vpn-gateway-1");
  // Only the secrets are exchanged while CONF stays the same, so the refusal can come only from
  // the shipped secrets file.
  nm_test::write_file(dir_ / "credentials/servers", read_file(examples + "radius-servers"));
  dezuveriva::RadiusConfig placeholders;
  EXPECT_FALSE(dezuveriva::load_radius_config(examples + "radius.conf", &placeholders, &error));
  // The number is that of the first placeholder entry in the shipped file, so adding or removing a
  // line above it there changes this text. The path and the message are joined in one step.
  EXPECT_EQ(error, dir_ / "credentials/servers line 6: not HOST SECRET");
  unsetenv("CREDENTIALS_DIRECTORY");
}

// Both faults are met before any line is read, so the message names the path and has no line
// number.
TEST_F(RadiusConfigTest, ACONFThatCannotBeReadIsNamed) {
  dezuveriva::RadiusConfig config;
  std::string error;
  EXPECT_FALSE(dezuveriva::load_radius_config(dir_ / "none", &config, &error));
  EXPECT_EQ(error, "cannot read " + (dir_ / "none") + ": No such file or directory");
  // A directory exists and can even be opened for reading on Linux, so it needs a refusal of its
  // own beside that for a missing file.
  EXPECT_FALSE(dezuveriva::load_radius_config(dir_.path(), &config, &error));
  EXPECT_EQ(error, "cannot read " + dir_.path() + ": not a regular file");
}

}  // namespace
