// The reference service's accounts and records logic, without a socket.
#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "accounts.h"
#include "nm_test_support.h"
#include "records.h"

namespace {

using dezuveriva::Accounts;
using dezuveriva::RecordsFile;
using dezuveriva::Status;
using nm_test::read_file;
using nm_test::TempDir;
using nm_test::write_file;

// Accounts and RecordsFile are called directly on files in a temporary folder, so storage failures
// can be staged and told apart from refusals. Both hand their messages to a callback, and the
// fixtures gather these in vectors for the tests to compare. Passwords are hashed here with a
// fresh random salt, so two hashes of one password differ. A RecordsFile is opened before it is
// appended to, and from then on it follows its path when the file there is moved, removed or
// replaced.
std::string hash_of(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data;
  memset(&data, 0, sizeof data);
  EXPECT_NE(crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt), nullptr);
  return crypt_r(password.c_str(), salt, &data);
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // The callback holds this fixture's pointer, so the returned object must not outlive the test.
  // Warnings from several such objects would gather in one list.
  Accounts accounts(const std::string& path) {
    return Accounts(path, [this](const std::string& line) { warnings_.push_back(line); });
  }

  TempDir dir_;
  std::vector<std::string> warnings_;
};

TEST_F(AccountsTest, LastLineOfANameCountsAndEmptyPasswordsOpenNothing) {
  const std::string empty_hash = hash_of("");
  // "nobody" holds a genuine hash of the empty password, so its refusal below comes from a rule
  // and not from a mismatch. The "*" of "locked" is no hash, and typing it as the password must
  // not match.
  write_file(dir_ / "accounts", "# comment\nalice:" + hash_of("old") + "\nbob:" + hash_of("b") +
                                    "\nalice:" + hash_of("new") + "\nnobody:" + empty_hash +
                                    "\nlocked:*\n");
  Accounts a = accounts(dir_ / "accounts");
  struct Case {
    const char* name;
    const char* password;
    Status status;
  };
  const Case cases[] = {
      {"alice", "new", dezuveriva::kDone},      {"alice", "old", dezuveriva::kRefused},
      {"bob", "b", dezuveriva::kDone},          {"bob", "", dezuveriva::kRefused},
      {"nobody", "", dezuveriva::kRefused},     {"mallory", "new", dezuveriva::kRefused},
      {"locked", "*", dezuveriva::kRefused},    {"", "", dezuveriva::kRefused},
      {"# comment", "x", dezuveriva::kRefused},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(a.verify(c.name, c.password), c.status) << c.name << " / " << c.password;
  }
}

TEST_F(AccountsTest, EachDuplicateIsReportedOncePerContentOfTheFile) {
  const std::string h = hash_of("pw");
  write_file(dir_ / "accounts",
             "alice:" + h + "\nbob:" + h + "\nalice:" + h + "\nalice:" + h + "\n");
  Accounts a = accounts(dir_ / "accounts");
  EXPECT_EQ(a.verify("bob", "pw"), dezuveriva::kDone);
  EXPECT_EQ(a.verify("alice", "pw"), dezuveriva::kDone);
  const std::vector<std::string> expected = {
      dir_ / "accounts" + " line 3: alice again (line 1): the last line counts",
      dir_ / "accounts" + " line 4: alice again (line 3): the last line counts"};
  EXPECT_EQ(warnings_, expected);
  // A new content is looked at anew.
  write_file(dir_ / "accounts", "bob:" + h + "\nbob\x01:" + h + "\nbob\x01:" + h + "\n");
  EXPECT_EQ(a.verify("bob", "pw"), dezuveriva::kDone);
  ASSERT_EQ(warnings_.size(), 3u);
  EXPECT_EQ(warnings_[2], dir_ / "accounts" + " line 3: bob? again (line 2): the last line counts");
}

TEST_F(AccountsTest, AnAccountsPathWithoutARegularFileIsAStorageFailure) {
  ASSERT_EQ(mkdir((dir_ / "folder").c_str(), 0700), 0);
  // Opening a FIFO that has no writer normally blocks, so verify has to return here instead of
  // hanging.
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const char* name : {"folder", "fifo", "absent"}) {
    Accounts a = accounts(dir_ / name);
    EXPECT_EQ(a.verify("alice", "pw"), dezuveriva::kStorageFailed) << name;
  }
}

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // Like the accounts callback, this one writes into the fixture, so a RecordsFile using it has to
  // end before the test does.
  RecordsFile::Note collect() {
    return [this](const std::string& line) { notes_.push_back(line); };
  }

  TempDir dir_;
  std::vector<std::string> notes_;
};

TEST_F(RecordsTest, LinesReplaceLineBreaksAndEndWithOne) {
  // Every line break character becomes one space, so "\r\n" leaves two. The single line feed at
  // the end is added here; append is given text that already has it.
  EXPECT_EQ(dezuveriva::record_line("{\"a\":\n1,\r\n\"b\":2}"), "{\"a\": 1,  \"b\":2}\n");
  EXPECT_EQ(dezuveriva::record_line("x"), "x\n");
}

TEST_F(RecordsTest, RecordsLandAtThePathAfterItIsMovedOrRemoved) {
  const std::string path = dir_ / "records";
  RecordsFile records(path, collect());
  std::string reason;
  ASSERT_TRUE(records.open(&reason)) << reason;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Records are readable and writable by their owner alone from the moment open creates the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(records.append("one\n"), dezuveriva::kDone);
  ASSERT_EQ(rename(path.c_str(), (path + ".1").c_str()), 0);
  // A new file now stands at the path while the old one lives on under another name. An append
  // that trusted its open descriptor would put "two" into records.1.
  write_file(path, "");
  ASSERT_EQ(records.append("two\n"), dezuveriva::kDone);
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(records.append("three\n"), dezuveriva::kDone);
  EXPECT_EQ(read_file(path + ".1"), "one\n");
  // "two" went away with the file that was unlinked, so only "three" is left.
  EXPECT_EQ(read_file(path), "three\n");
  EXPECT_EQ(notes_, std::vector<std::string>(2, "reopened " + path));
  // Asked to, it lets go of a file still at the path.
  ASSERT_EQ(rename(path.c_str(), (path + ".2").c_str()), 0);
  records.reopen();
  // Checked before the next append: reopen itself creates the new file.
  EXPECT_EQ(read_file(path), "");
  ASSERT_EQ(records.append("four\n"), dezuveriva::kDone);
  EXPECT_EQ(read_file(path), "four\n");
  EXPECT_EQ(read_file(path + ".2"), "three\n");
}

TEST_F(RecordsTest, APathWithoutARegularFileIsRefusedWithoutBlocking) {
  ASSERT_EQ(mkdir((dir_ / "folder").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  for (const char* name : {"folder", "fifo"}) {
    RecordsFile records(dir_ / name, collect());
    std::string reason;
    EXPECT_FALSE(records.open(&reason)) << name;
    EXPECT_FALSE(reason.empty());
  }
  // Taken by a FIFO while running: refused, and nothing written into it.
  const std::string path = dir_ / "records";
  RecordsFile records(path, collect());
  std::string reason;
  ASSERT_TRUE(records.open(&reason));
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The unlinked file is still open, but append must not fall back on it, since the record would
  // be lost with it.
  EXPECT_EQ(records.append("x\n"), dezuveriva::kStorageFailed);
  ASSERT_FALSE(notes_.empty());
  EXPECT_EQ(notes_.back(), "cannot open " + path + ": not a regular file");
}

// The file size limit cuts a write short, as a full disk does.
TEST_F(RecordsTest, ARecordCutShortIsTakenBackWhole) {
  const std::string path = dir_ / "records";
  write_file(path, "kept\n");
  // Lowering the hard limit cannot be undone without privilege and affects the whole process, so
  // it happens in a child.
  pid_t pid = nm_test::fork_child([&path] {
    // By default this signal ends the process; ignored, it lets the write fail with an error
    // instead.
    signal(SIGXFSZ, SIG_IGN);
    // Of the 20 bytes "kept\n" uses 5, so 15 of the 31-byte record fit before the limit. Unless
    // they are taken back, the file is full and "short\n" fails; once they are, it ends at 11
    // bytes.
    rlimit limit{20, 20};
    RecordsFile records(path, [](const std::string&) {});
    std::string reason;
    bool ok = setrlimit(RLIMIT_FSIZE, &limit) == 0 && records.open(&reason) &&
              records.append(std::string(30, 'c') + "\n") == dezuveriva::kStorageFailed &&
              records.append("short\n") == dezuveriva::kDone;
    return ok ? 0 : 1;
  });
  ASSERT_GE(pid, 0);
  EXPECT_EQ(nm_test::wait_exit_status(pid), 0);
  EXPECT_EQ(read_file(path), "kept\nshort\n");
}

}  // namespace
