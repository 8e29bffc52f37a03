// dezuveriva-passwd as a program: each change on real files, every bad
// input leaving the file as it was, the file's owner and mode, readers and
// other runs at the same time, a real terminal, and the running service
// reading what it wrote.
#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nm_posix.h"
#include "nm_test_support.h"

namespace {

using nm_test::Outcome;
using nm_test::read_file;
using nm_test::TempDir;
using nm_test::write_file;

// Compared byte for byte with standard error. Two of the refusals print a line of their own before
// it, so the text must stay in step with the program's.
const char kUsage[] =
    "usage: dezuveriva-passwd [-f ACCOUNTS] NAME\n"
    "       dezuveriva-passwd [-f ACCOUNTS] -l|-u|-d NAME\n";

// Fixed salts: the fixtures' lines are the same in every run.
std::string fixed_hash(const std::string& password, const char* setting) {
  // crypt_r wants its work area zeroed before the first call.
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* hash = crypt_r(password.c_str(), setting, &data);
  // crypt_r reports failure as null or as a string that begins with '*', depending on the library.
  // Both become "", which SetUp catches.
  return hash != nullptr && hash[0] != '*' ? hash : "";
}

bool hash_gives(const std::string& hash, const std::string& password) {
  // A crypt hash begins with its own setting, so passing the whole hash as the setting hashes the
  // password with the same salt. The prefix test demands SHA-512 and also keeps an empty hash from
  // matching the "" of a failed crypt_r.
  return hash.compare(0, 3, "$6$") == 0 && fixed_hash(password, hash.c_str()) == hash;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the text just put in, so a replacement that contains from is not
  // replaced again. from must not be empty: it would be found at every position and the loop would
  // not end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The folder's entries but . and ..
std::set<std::string> entries_of(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A folder that cannot be opened looks the same as an empty one.
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    // Copied at once, because the next readdir may overwrite the entry.
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

// Each test gets a new object and so a folder of its own. The accounts file is only named here,
// not made: a test writes it, or puts something else at a path, before it runs the program.
class PasswdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // The hashes are computed while the members are initialised. An empty one means that crypt
    // failed, and the expected files built from it would be meaningless.
    ASSERT_FALSE(h1_.empty());
    ASSERT_FALSE(h2_.empty());
    ASSERT_FALSE(hb_.empty());
  }

  // The program with args, input on its standard input (a file of its
  // own, so that runs may overlap).
  Outcome passwd(const std::vector<std::string>& args, const std::string& input = "") {
    // The counter is atomic because the writer threads of one test call this at the same time, and
    // two runs sharing a number would read each other's password.
    const std::string in = dir_ / ("input." + std::to_string(++inputs_));
    write_file(in, input);
    // The first word after the script is the shell's $0, here the program, and "$@" is the rest,
    // so names with quotes or other special bytes reach the program unparsed. With exec the
    // program takes the shell's place, and the status is its own.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" < \"$INPUT\"",
                                     DEZUVERIVA_PASSWD};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome outcome = nm_test::run(argv, {{"INPUT", in}});
    // Removed before returning, so that tests which list the folder find only what the program
    // left there.
    unlink(in.c_str());
    return outcome;
  }

  // The fixtures' hashes in a text: H1 and H2 alice's, HB bob's.
  std::string expand(const std::string& text) const {
    // The markers are replaced one after another over the whole text, so a hash must not contain a
    // marker that is replaced after it.
    return replace_all(replace_all(replace_all(text, "H1", h1_), "H2", h2_), "HB", hb_);
  }

  // Must be declared before accounts_, which is built from it: members are initialised in the
  // order of their declaration.
  TempDir dir_{"dezuveriva-passwd-test"};
  std::atomic<int> inputs_{0};
  const std::string accounts_ = dir_ / "accounts";
  const std::string h1_ = fixed_hash("one", "$6$saltone$");
  const std::string h2_ = fixed_hash("two", "$6$salttwo$");
  const std::string hb_ = fixed_hash("bee", "$6$saltbee$");
};

// Each change, its file before and after: "@" stands for the new hash,
// which must give the password.
TEST_F(PasswdTest, EachChangeLeavesTheFileAsExpected) {
  struct Case {
    const char* what;
    const char* before;
    std::vector<std::string> args;
    const char* input;
    // At most one "@" is understood. H1, H2 and HB are expanded here as in before.
    const char* after;
    const char* password;  // the one that "@" must give
    const char* note;      // on standard error
  };
  // Among duplicates the last line counts, but the result stands where the first one stood:
  // locking alice:H1, bob:HB, alice:H2 gives alice:!H2, bob:HB. Lines of other accounts and
  // comments keep their bytes, even a carriage return.
  const Case cases[] = {
      {"new account after the others",
       "# accounts\nbob:HB\n",
       {"alice"},
       "open sesame\n",
       "# accounts\nbob:HB\nalice:@\n",
       "open sesame",
       ""},
      {"new account, no line feed at the end",
       "bob:HB",
       {"alice"},
       "pw\n",
       "bob:HB\nalice:@\n",
       "pw",
       ""},
      {"new account, empty file", "", {"alice"}, "pw", "alice:@\n", "pw", ""},
      {"the first line of the password alone",
       "",
       {"alice"},
       "first\nsecond\n",
       "alice:@\n",
       "first",
       ""},
      {"new password, duplicates gone",
       "alice:H1\n# c\r\nbob:HB\nalice:H2\r\n",
       {"alice"},
       "new\n",
       "alice:@\n# c\r\nbob:HB\n",
       "new",
       ""},
      {"new password under a lock",
       "bob:HB\nalice:!H1\n",
       {"alice"},
       "new\n",
       "bob:HB\nalice:!@\n",
       "new",
       "dezuveriva-passwd: alice stays locked: the new password counts once -u unlocks it\n"},
      {"name of other bytes",
       "bob:HB\n",
       {"zoë.o'neil+vpn"},
       "pw\n",
       "bob:HB\nzoë.o'neil+vpn:@\n",
       "pw",
       ""},
      {"option after the name", "bob:HB\n", {"bob", "-f", "ACCOUNTS"}, "pw\n", "bob:@\n", "pw", ""},
      {"lock", "alice:H1\nbob:HB\n", {"-l", "alice"}, "", "alice:!H1\nbob:HB\n", nullptr, ""},
      {"lock the line that counts",
       "alice:H1\nbob:HB\nalice:H2\n",
       {"-l", "alice"},
       "",
       "alice:!H2\nbob:HB\n",
       nullptr,
       ""},
      {"lock an unusable hash", "alice:*\n", {"-l", "alice"}, "", "alice:!*\n", nullptr, ""},
      {"unlock", "alice:!H1\nbob:HB\n", {"-u", "alice"}, "", "alice:H1\nbob:HB\n", nullptr, ""},
      {"unlock a double lock", "alice:!!H1\n", {"-u", "alice"}, "", "alice:H1\n", nullptr, ""},
      {"remove", "bob:HB\nalice:H1\n# end\n", {"-d", "alice"}, "", "bob:HB\n# end\n", nullptr, ""},
      {"remove every duplicate",
       "alice:H1\nbob:HB\nalice:!H2\n",
       {"-d", "alice"},
       "",
       "bob:HB\n",
       nullptr,
       ""},
      {"a name within a comment is no account",
       "#alice:H1\nalice:H2\n",
       {"-d", "alice"},
       "",
       "#alice:H1\n",
       nullptr,
       ""},
  };
  for (const Case& c : cases) {
    write_file(accounts_, expand(c.before));
    std::vector<std::string> args = {"-f", accounts_};
    // The path is known only at run time, so the table holds a placeholder. In that case the
    // program gets -f twice, with the same path.
    for (const std::string& a : c.args) args.push_back(a == "ACCOUNTS" ? accounts_ : a);
    const Outcome done = passwd(args, c.input);
    EXPECT_EQ(done.status, 0) << c.what << ": " << done.err;
    EXPECT_EQ(done.err, c.note) << c.what;
    EXPECT_EQ(done.out, "") << c.what;
    const std::string after = read_file(accounts_), expected = expand(c.after);
    // Crypt hashes are made of letters, digits, '.', '/' and '$', so expand cannot bring in an "@"
    // of its own.
    const size_t at = expected.find('@');
    if (at == std::string::npos) {
      EXPECT_EQ(after, expected) << c.what;
      continue;
    }
    // The new hash has an unpredictable salt, so the text before and after it is compared and the
    // rest is taken as the hash. For "alice:@\n", at is 6 and the tail is one byte: the hash runs
    // from byte 6 to the byte before the last.
    const std::string tail = expected.substr(at + 1);
    // A hash is longer than the "@" it replaces. This also keeps the subtractions below from
    // wrapping round on a file that is too short, hence ASSERT.
    ASSERT_GT(after.size(), expected.size()) << c.what << ": " << after;
    EXPECT_EQ(after.substr(0, at), expected.substr(0, at)) << c.what;
    EXPECT_EQ(after.substr(after.size() - tail.size()), tail) << c.what;
    const std::string hash = after.substr(at, after.size() - tail.size() - at);
    EXPECT_TRUE(hash_gives(hash, c.password)) << c.what << ": " << hash;
    // The lock file stays after a run. Anything else, such as a half-written copy, would show
    // here.
    EXPECT_EQ(entries_of(dir_.path()), (std::set<std::string>{"accounts", "accounts.lock"}))
        << c.what;
  }
}

// Every refusal: one line naming the problem (%F the file), its status,
// the file byte for byte as it was and nothing left beside it.
TEST_F(PasswdTest, BadInputLeavesTheFileAsItWas) {
  struct Case {
    std::vector<std::string> args;
    // A std::string and not a char pointer, because one input holds a zero byte: it is built with
    // its length, 4, and a plain literal would end at the zero.
    std::string input;
    // 2 is a bad name or bad usage, 3 a bad password, 4 an unknown account and 5 a lock that is
    // not in the state the change needs.
    int status;
    std::string err;
  };
  // One byte more than the 4096 that the message names as the limit.
  const std::string long_password(4097, 'x');
  // Control bytes in a name are shown as "?", so that "a\nb" still gives one line. "bo" is the
  // beginning of bob's name and must not be taken for it.
  const Case cases[] = {
      {{"a:b"}, "pw\n", 2, "dezuveriva-passwd: bad name \"a:b\": a name cannot hold a colon\n"},
      {{"a\nb"},
       "pw\n",
       2,
       "dezuveriva-passwd: bad name \"a?b\": a name cannot hold a control byte\n"},
      {{"tab\there"},
       "pw\n",
       2,
       "dezuveriva-passwd: bad name \"tab?here\": a name cannot hold a control byte\n"},
      {{"del\x7f"},
       "pw\n",
       2,
       "dezuveriva-passwd: bad name \"del?\": a name cannot hold a control byte\n"},
      {{""}, "pw\n", 2, "dezuveriva-passwd: bad name \"\": the name is empty\n"},
      {{"#bob"},
       "pw\n",
       2,
       "dezuveriva-passwd: bad name \"#bob\": a name beginning with # would make a comment\n"},
      {{"-l", "a:b"}, "", 2, "dezuveriva-passwd: bad name \"a:b\": a name cannot hold a colon\n"},
      {{"alice"}, "\n", 3, "dezuveriva-passwd: empty password\n"},
      {{"alice"}, "", 3, "dezuveriva-passwd: no password on standard input\n"},
      {{"alice"},
       std::string("a\0b\n", 4),
       3,
       "dezuveriva-passwd: the password holds a zero byte\n"},
      {{"alice"},
       long_password + "\n",
       3,
       "dezuveriva-passwd: the password is longer than 4096 bytes\n"},
      {{"-l", "carol"}, "", 4, "dezuveriva-passwd: no account carol in %F\n"},
      {{"-u", "carol"}, "", 4, "dezuveriva-passwd: no account carol in %F\n"},
      {{"-d", "carol"}, "", 4, "dezuveriva-passwd: no account carol in %F\n"},
      {{"-d", "bo"}, "", 4, "dezuveriva-passwd: no account bo in %F\n"},
      {{"-l", "locked"}, "", 5, "dezuveriva-passwd: locked is locked already\n"},
      {{"-u", "alice"}, "", 5, "dezuveriva-passwd: alice is not locked\n"},
      {{"-u", "bare"},
       "",
       5,
       "dezuveriva-passwd: bare has no password under its lock: set one (dezuveriva-passwd "
       "bare), then unlock it\n"},
      {{}, "", 2, kUsage},
      {{"alice", "bob"}, "", 2, kUsage},
      {{"-l", "-d", "alice"}, "", 2, kUsage},
      {{"-x", "alice"}, "", 2, std::string("dezuveriva-passwd: unknown option -x\n") + kUsage},
      {{"alice", "-f"}, "", 2, std::string("dezuveriva-passwd: -f needs a file\n") + kUsage},
  };
  // The missing line feed at the end and the second alice line are there on purpose: an accepted
  // change would tidy both, so even a rewrite that altered no account would show. "bare" has a
  // lock with no hash behind it.
  const std::string before = expand("# kept\nalice:H1\nbob:HB\nlocked:!H2\nbare:!\nalice:H2");
  for (const Case& c : cases) {
    write_file(accounts_, before);
    std::vector<std::string> args = {"-f", accounts_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome refused = passwd(args, c.input);
    // back() must not be called on an empty vector, and one case has no arguments.
    const std::string what = c.args.empty() ? "(no name)" : c.args.back();
    EXPECT_EQ(refused.status, c.status) << what;
    EXPECT_EQ(refused.err, replace_all(c.err, "%F", accounts_)) << what;
    EXPECT_EQ(read_file(accounts_), before) << what;
    std::set<std::string> left = entries_of(dir_.path());
    // Cases share the folder, so the lock file may be there from an earlier run or not at all;
    // erase accepts both.
    left.erase("accounts.lock");
    EXPECT_EQ(left, std::set<std::string>{"accounts"}) << what;
  }
}

TEST_F(PasswdTest, AMissingFileIsNotMadeAndNoOtherKindOfFileIsTaken) {
  struct Case {
    const char* what;
    // Puts the thing to be refused at the path; false when that failed.
    std::function<bool(const std::string&)> make;
    const char* err;
  };
  // Used for the dangling link too: what counts is that the link leads to no file.
  const char kMissing[] =
      "dezuveriva-passwd: no accounts file %F (dezuveriva-passwd does not make one)\n";
  const Case cases[] = {
      {"missing", [](const std::string&) { return true; }, kMissing},
      {"a link to nothing",
       [](const std::string& path) { return symlink("nowhere", path.c_str()) == 0; }, kMissing},
      {"a folder", [](const std::string& path) { return mkdir(path.c_str(), 0700) == 0; },
       "dezuveriva-passwd: %F is not a regular file\n"},
      {"a FIFO", [](const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; },
       "dezuveriva-passwd: %F is not a regular file\n"},
      {"a file of two names",
       [this](const std::string& path) {
         // The second name brings the link count to 2. If the program put a new file in place of
         // this one, the other name would keep the old content.
         write_file(path, expand("alice:H1\n"));
         return link(path.c_str(), (path + ".other").c_str()) == 0;
       },
       "dezuveriva-passwd: %F has other hard links, which a rewrite would part from it\n"},
  };
  for (const Case& c : cases) {
    // Setting a password and locking are both tried, since either could reach the file by its own
    // way.
    for (const std::vector<std::string>& change :
         {std::vector<std::string>{"alice"}, std::vector<std::string>{"-l", "alice"}}) {
      // A new folder for each run, so that a lock file left by one run cannot hide one made by the
      // next.
      TempDir fresh("dezuveriva-passwd-test");
      const std::string path = fresh / "accounts";
      ASSERT_TRUE(c.make(path)) << c.what;
      // Taken after make, which may have added one or two entries. The refused run must add
      // nothing, not even a lock file.
      const std::set<std::string> made = entries_of(fresh.path());
      // Only a regular file is read: opening the FIFO would wait for a writer.
      struct stat st;
      // lstat does not follow a link, so the dangling link counts as not regular, like the folder
      // and the FIFO.
      const bool regular = lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      const std::string content = regular ? read_file(path) : "";
      std::vector<std::string> args = {"-f", path};
      args.insert(args.end(), change.begin(), change.end());
      const Outcome refused = passwd(args, "pw\n");
      EXPECT_EQ(refused.status, 1) << c.what;
      EXPECT_EQ(refused.err, replace_all(c.err, "%F", path)) << c.what;
      EXPECT_EQ(entries_of(fresh.path()), made) << c.what;
      if (regular) {
        EXPECT_EQ(read_file(path), content) << c.what;
      }
    }
  }
}

// As packaged, the file is root's and its group's (640 root:dezuveriva):
// each rewrite keeps owner, group and mode, and a link to the file stays a
// link.
TEST_F(PasswdTest, TheFileKeepsItsOwnerGroupAndModeAndALinkStaysALink) {
  // Root may give a file to any ids, so ids other than its own are used: a rewrite that forgot to
  // restore them would leave root's. Other users can only use their own.
  const uid_t owner = geteuid() == 0 ? 1234 : geteuid();
  const gid_t group = geteuid() == 0 ? 4321 : getegid();
  const std::string real = dir_ / "accounts.real";
  write_file(real, expand("bob:HB\n"));
  ASSERT_EQ(chown(real.c_str(), owner, group), 0);
  ASSERT_EQ(chmod(real.c_str(), 0640), 0);
  // The target is relative and so is looked up in the link's own folder.
  ASSERT_EQ(symlink("accounts.real", accounts_.c_str()), 0);
  // The order matters: alice must be added before she can be locked, unlocked and removed. Bob's
  // new password comes last, which leaves his line alone in the file.
  const std::vector<std::vector<std::string>> changes = {
      {"alice"}, {"-l", "alice"}, {"-u", "alice"}, {"-d", "alice"}, {"bob"}};
  for (const std::vector<std::string>& change : changes) {
    std::vector<std::string> args = {"-f", accounts_};
    args.insert(args.end(), change.begin(), change.end());
    const Outcome done = passwd(args, "pw\n");
    EXPECT_EQ(done.status, 0) << change.back() << ": " << done.err;
    struct stat st;
    // Asked again after each change, by path, because the file there may be a new one.
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, owner);
    EXPECT_EQ(st.st_gid, group);
    // The mask takes off the file type and keeps the permission bits together with set-user-ID,
    // set-group-ID and sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(lstat(accounts_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
  const std::vector<std::string> lines = nm_test::read_lines(real);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(hash_gives(lines[0].substr(strlen("bob:")), "pw")) << lines[0];
  // The lock file lies beside the file itself, and is nobody else's.
  struct stat lock;
  ASSERT_EQ(stat((real + ".lock").c_str(), &lock), 0);
  EXPECT_EQ(lock.st_mode & 07777, 0600u);
}

// What a reader of the file must always find: whole lines, each account
// that no run removes, and every line a whole SHA-512 crypt hash.
std::string fault_in(const std::string& text, const std::vector<std::string>& kept) {
  // Returns the first fault found, or "" for none. The check of the last byte also makes sure that
  // the find in the loop succeeds for every line.
  if (text.empty() || text.back() != '\n') return "no line feed at the end";
  std::set<std::string> names;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    // On an empty line, line[0] is the terminating zero, and the line then fails for want of a
    // colon.
    if (line[0] == '#') continue;
    const size_t colon = line.find(':');
    const size_t last_dollar = line.rfind('$');
    // The part after the last '$' is the digest: 64 bytes are 512 bits, at 6 bits a character 86
    // characters. A cut line has fewer. A lock's "!" stands before the setting and does not
    // disturb the count.
    if (colon == std::string::npos || last_dollar == std::string::npos ||
        line.size() - last_dollar - 1 != 86 || !names.insert(line.substr(0, colon)).second) {
      return "a broken or duplicate line: " + line;
    }
  }
  for (const std::string& name : kept) {
    if (names.count(name) == 0) return "no line for " + name;
  }
  return "";
}

TEST_F(PasswdTest, ReadersSeeWholeFilesWhileRunsAtOnceTakeTurns) {
  const int kWriters = 8, kRounds = 5;
  std::vector<std::string> kept;
  std::string text = "# accounts\n";
  for (int w = 0; w < kWriters; ++w) {
    kept.push_back("p" + std::to_string(w));
    text += kept.back() + ":" + h1_ + "\n";
  }
  write_file(accounts_, text);
  std::atomic<bool> writing{true};
  // seen and fault belong to the reader thread until it is joined. The main thread looks at them
  // only after that, so they need no lock.
  std::set<std::string> seen;
  std::string fault;
  std::thread reader([&] {
    // Stops at the first fault, so that a later good read does not overwrite it.
    while (writing && fault.empty()) {
      const std::string now = read_file(accounts_);
      fault = fault_in(now, kept);
      // The limit keeps memory bounded. One version more than the first is enough for the check
      // below.
      if (seen.size() < 10000) seen.insert(now);
    }
  });
  // Each writer its own account to change and names to add, and half of
  // those to remove again.
  std::vector<std::thread> writers;
  std::atomic<int> failed_runs{0};
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value, since the loop changes it. The rest goes by reference and outlives
    // the threads, which are joined below.
    writers.emplace_back([&, w] {
      const std::string mine = "p" + std::to_string(w);
      for (int r = 0; r < kRounds; ++r) {
        const std::string added = "w" + std::to_string(w) + "_" + std::to_string(r);
        const std::vector<std::vector<std::string>> runs = {
            {added}, {mine}, {"-l", mine}, {"-u", mine}, {"-d", added}};
        // Even rounds leave out the last run, the removal: names added in rounds 0, 2 and 4 stay,
        // those of 1 and 3 go.
        for (size_t i = 0; i < runs.size() - (r % 2 == 0 ? 1 : 0); ++i) {
          std::vector<std::string> args = {"-f", accounts_};
          args.insert(args.end(), runs[i].begin(), runs[i].end());
          // The password tells writer and round, for example "p3-2", so the final file shows which
          // run set each hash. Runs that take no password get the input as well.
          const Outcome done = passwd(args, mine + "-" + std::to_string(r) + "\n");
          if (done.status != 0) {
            ++failed_runs;
            ADD_FAILURE() << runs[i].back() << ": " << done.status << " " << done.err;
          }
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // Only after the writers have ended, so that the reader covers all their changes.
  writing = false;
  reader.join();
  EXPECT_EQ(fault, "");
  EXPECT_EQ(failed_runs, 0);
  // With a single version seen, no read fell between two changes and the reader's check would
  // prove nothing.
  EXPECT_GT(seen.size(), 1u) << "the reader saw no change";
  // No run lost another's change.
  const std::string final_text = read_file(accounts_);
  EXPECT_EQ(fault_in(final_text, kept), "");
  std::set<std::string> names;
  for (const std::string& line : nm_test::read_lines(accounts_)) {
    if (line[0] == '#') continue;
    const std::string name = line.substr(0, line.find(':'));
    names.insert(name);
    const std::string hash = line.substr(name.size() + 1);
    if (name[0] == 'p') {
      // A writer's own account was set in every round, so the last one counts: "p3-4" for p3.
      EXPECT_TRUE(hash_gives(hash, name + "-" + std::to_string(kRounds - 1))) << line;
    } else {
      // Works out the password from the name: "w3_2" gives "3" before the underscore and "2" after
      // it, so "p3-2".
      EXPECT_TRUE(hash_gives(
          hash, "p" + name.substr(1, name.find('_') - 1) + "-" + name.substr(name.find('_') + 1)))
          << line;
    }
  }
  std::set<std::string> expected(kept.begin(), kept.end());
  for (int w = 0; w < kWriters; ++w) {
    // The three even rounds of 8 writers make 24 names, 32 with the first accounts.
    for (int r = 0; r < kRounds; r += 2) {
      expected.insert("w" + std::to_string(w) + "_" + std::to_string(r));
    }
  }
  EXPECT_EQ(names, expected);
}

// A pseudo-terminal whose slave side the test keeps open, to look at its
// settings after the program has ended.
class Terminal {
 public:
  Terminal() { ok_ = openpty(&master_, &slave_, nullptr, nullptr, nullptr) == 0; }
  ~Terminal() {
    if (ok_) {
      close(master_);
      close(slave_);
    }
  }
  // A copy would close the same two descriptors a second time.
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  bool ok() const { return ok_; }

  // argv in a session of its own with this terminal as its controlling
  // one and as its standard input, output and error.
  pid_t start(const std::vector<std::string>& argv) {
    // Made before the fork, which leaves the child only system calls up to execv.
    std::vector<char*> args = nm_test::c_strings(argv);
    return nm_test::fork_child([&] {
      // Only the leader of a session without a terminal can take one, so setsid comes first.
      // Without a controlling terminal a typed Ctrl-C would not become SIGINT.
      if (setsid() < 0 || ioctl(slave_, TIOCSCTTY, 0) != 0) return 126;
      for (int fd = 0; fd < 3; ++fd) {
        if (dup2(slave_, fd) < 0) return 126;
      }
      close(master_);
      execv(args[0], args.data());
      return 127;
    });
  }

  // Reads what the program shows until wanted is among it; false when it
  // does not come within 10 s.
  bool wait_for(const std::string& wanted) {
    // Looks through everything shown since the start, not just new output. The capital N keeps the
    // first prompt from being found within the second or the other way round.
    return nm_test::wait_until(
        [&] {
          take_output(0);
          return shown_.find(wanted) != std::string::npos;
        },
        std::chrono::seconds(10));
  }
  void type(const std::string& keys) {
    // Bytes written to the master arrive as if typed: the terminal turns \x03 into an interrupt
    // and \x04 on an empty line into end of input. A failed ASSERT leaves only this method, not
    // the test.
    ASSERT_EQ(nm_posix::write_all(master_, keys.data(), keys.size()), keys.size());
  }
  const std::string& shown() {
    take_output(0);
    return shown_;
  }
  bool echoes() const {
    termios t;
    return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ECHO) != 0;
  }

 private:
  void take_output(int timeout_ms) {
    pollfd p{master_, POLLIN, 0};
    char buf[512];
    // With a timeout of 0 this takes what is waiting and returns. Output can still be read after
    // the program has ended because slave_ keeps the slave side open.
    while (poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0) {
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return;
      shown_.append(buf, static_cast<size_t>(n));
    }
  }

  bool ok_ = false;
  int master_ = -1, slave_ = -1;
  std::string shown_;
};

// Typed at the prompts: the password asked twice, never echoed, and the
// terminal as it was afterwards, also after an interrupt.
TEST_F(PasswdTest, OnATerminalThePasswordIsAskedTwiceUnechoed) {
  struct Step {
    const char* prompt;
    const char* keys;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // Exit statuses are 0 to 255, so a negative number cannot be mistaken for one.
    int status;  // -SIGINT for the end by that signal
    // Any part of the output; "" is found in every text and so demands nothing.
    const char* shown;
    const char* password;  // alice's afterwards, nullptr: the file as before
  };
  const Case cases[] = {
      {"twice the same",
       {{"New password: ", "s3cret word\n"}, {"Retype new password: ", "s3cret word\n"}},
       0,
       "",
       "s3cret word"},
      {"two that differ",
       {{"New password: ", "s3cret word\n"}, {"Retype new password: ", "s3cret Word\n"}},
       3,
       "dezuveriva-passwd: the passwords differ",
       nullptr},
      {"an empty one", {{"New password: ", "\n"}}, 3, "dezuveriva-passwd: empty password", nullptr},
      {"end of input",
       {{"New password: ", "\x04"}},
       3,
       "dezuveriva-passwd: no password typed",
       nullptr},
      {"interrupted",
       {{"New password: ", "s3cret word\n"}, {"Retype new password: ", "\x03"}},
       -SIGINT,
       "",
       nullptr},
  };
  for (const Case& c : cases) {
    const std::string before = expand("bob:HB\nalice:H1\n");
    write_file(accounts_, before);
    Terminal terminal;
    ASSERT_TRUE(terminal.ok());
    // Echo must be on at first, or finding it on at the end would say nothing.
    ASSERT_TRUE(terminal.echoes());
    const pid_t pid = terminal.start({DEZUVERIVA_PASSWD, "-f", accounts_, "alice"});
    ASSERT_GT(pid, 0);
    for (const Step& step : c.steps) {
      // Keys typed before the program has turned echo off would be shown by the terminal and fail
      // the check for "s3cret" below.
      ASSERT_TRUE(terminal.wait_for(step.prompt)) << c.what << ": " << terminal.shown();
      terminal.type(step.keys);
    }
    int status = 0;
    // The file and the terminal's settings are final only once the program has ended.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const int ended = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    EXPECT_EQ(ended, c.status) << c.what << ": " << terminal.shown();
    const std::string shown = terminal.shown();
    EXPECT_NE(shown.find(c.shown), std::string::npos) << c.what << ": " << shown;
    // Both passwords of the differing pair begin with this word, so one search finds an echo of
    // either.
    EXPECT_EQ(shown.find("s3cret"), std::string::npos) << c.what << ": echoed: " << shown;
    // The second prompt must come exactly in the cases with two steps: an empty password or end of
    // input is refused at the first.
    EXPECT_EQ(shown.find("Retype") != std::string::npos, c.steps.size() == 2) << c.what;
    EXPECT_TRUE(terminal.echoes()) << c.what;
    if (c.password == nullptr) {
      EXPECT_EQ(read_file(accounts_), before) << c.what;
      continue;
    }
    const std::vector<std::string> lines = nm_test::read_lines(accounts_);
    ASSERT_EQ(lines.size(), 2u) << c.what;
    EXPECT_EQ(lines[0], expand("bob:HB"));
    EXPECT_TRUE(hash_gives(lines[1].substr(strlen("alice:")), c.password)) << lines[1];
  }
}

// The service's answer to one VerifyUserAcct call, "" when the call failed.
std::string verify(const std::string& socket, const std::string& name, const std::string& pw) {
  nm_posix::UnixCall call;
  memset(&call.address, 0, sizeof call.address);
  call.address.sun_family = AF_UNIX;
  snprintf(call.address.sun_path, sizeof call.address.sun_path, "%s", socket.c_str());
  // The method's name on a line of its own, then a JSON object. name and pw are put in unescaped,
  // so they must hold no quote, backslash or control byte.
  std::string request = "VerifyUserAcct\n{\"user_name\":\"" + name + "\",\"pw\":\"" + pw + "\"}";
  // Points into request, and the call points to piece: both must live until call_unix returns.
  iovec piece{&request[0], request.size()};
  call.request = &piece;
  call.request_pieces = 1;
  call.read_reply = true;
  call.max_reply = 4096;
  call.deadline = nm_posix::Deadline::after_ms(30000);
  nm_posix::Buffer reply;
  const nm_posix::CallOutcome outcome = nm_posix::call_unix(call, reply);
  // Any earlier step means failure. The "" then equals neither of the expected answers, so the
  // test fails rather than taking it for a refusal.
  return outcome.failed_at == nm_posix::CallStep::kDone ? std::string(reply.data(), reply.size())
                                                        : "";
}

TEST_F(PasswdTest, TheRunningServiceTakesEachChangeAtItsNextCall) {
  const char kOpenSesame[] = "b3BkktNgJHFgqZC=", kNewSecret[] = "bmN5DJNpO8EduR==";
  const char kAccepted[] = "{\"error\":0}", kRefused[] = "{\"error\":2}";
  // The file must exist beforehand, since the program does not make one.
  write_file(accounts_, "");
  const std::string socket = dir_ / "DEZUVERIva.sock";
  nm_test::Process service;
  ASSERT_TRUE(service.start(
      {DEZUVERIVA, "-a", accounts_, "-l", dir_ / "records", "-d", dir_.path()}, socket));
  struct Step {
    std::vector<std::string> change;
    const char* input;
    const char* open_sesame;  // the answers afterwards
    const char* new_secret;
  };
  // Each step builds on the one before. Asking for both passwords shows that the old one stops
  // working as the new one starts, and -u brings back the second one because the lock kept its
  // hash.
  const Step steps[] = {
      {{"alice"}, "open sesame\n", kAccepted, kRefused},
      {{"alice"}, "new secret\n", kRefused, kAccepted},
      {{"-l", "alice"}, "", kRefused, kRefused},
      {{"-u", "alice"}, "", kRefused, kAccepted},
      {{"-d", "alice"}, "", kRefused, kRefused},
  };
  for (const Step& step : steps) {
    std::vector<std::string> args = {"-f", accounts_};
    args.insert(args.end(), step.change.begin(), step.change.end());
    const Outcome done = passwd(args, step.input);
    ASSERT_EQ(done.status, 0) << done.err;
    // Nothing tells the service of the change or waits for it: the very next call must give the
    // new answer.
    EXPECT_EQ(verify(socket, "alice", kOpenSesame), step.open_sesame) << step.change[0];
    EXPECT_EQ(verify(socket, "alice", kNewSecret), step.new_secret) << step.change[0];
  }
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace
