// The reference service's accounts and records logic, without a socket.
#include <crypt.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "accounts.h"
#include "nm_test_support.h"
#include "records.h"

namespace {

using dezuveriva::Accounts;
using dezuveriva::Charge;
using dezuveriva::DummyKey;
using dezuveriva::RecordsFile;
using dezuveriva::Status;
using nm_test::read_file;
using nm_test::TempDir;
using nm_test::write_file;

// password's hash by method prefix and cost (0: the method's default).
std::string hash_of(const std::string& password, const char* prefix = "$6$",
                    unsigned long cost = 0) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  crypt_data data;
  memset(&data, 0, sizeof data);
  EXPECT_NE(crypt_gensalt_rn(prefix, cost, nullptr, 0, salt, sizeof salt), nullptr);
  const char* hash = crypt_r(password.c_str(), salt, &data);
  EXPECT_TRUE(hash != nullptr && hash[0] != '*') << prefix;
  return hash != nullptr ? hash : "";
}

class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }

  // The callback holds this fixture's pointer, so the returned object must not outlive the test.
  // Warnings from several such objects would gather in one list.
  Accounts accounts(const std::string& path) {
    return Accounts(path, [this](const std::string& line) { warnings_.push_back(line); });
  }

  struct Verdict {
    const char* name;
    const char* password;
    Status status;
  };
  static void expect_verdicts(Accounts& a, std::initializer_list<Verdict> verdicts) {
    for (const Verdict& v : verdicts) {
      EXPECT_EQ(a.verify(v.name, v.password), v.status) << v.name << " / " << v.password;
    }
  }

  TempDir dir_;
  std::vector<std::string> warnings_;
};

TEST_F(AccountsTest, LastLineOfANameCountsAndEmptyPasswordsOpenNothing) {
  const std::string empty_hash = hash_of("");
  write_file(dir_ / "accounts", "# comment\nalice:" + hash_of("old") + "\nbob:" + hash_of("b") +
                                    "\nalice:" + hash_of("new") + "\nnobody:" + empty_hash +
                                    "\nlocked:*\n");
  Accounts a = accounts(dir_ / "accounts");
  expect_verdicts(a, {
                         {"alice", "new", dezuveriva::kDone},
                         {"alice", "old", dezuveriva::kRefused},
                         {"bob", "b", dezuveriva::kDone},
                         {"bob", "", dezuveriva::kRefused},
                         {"nobody", "", dezuveriva::kRefused},
                         {"mallory", "new", dezuveriva::kRefused},
                         {"locked", "*", dezuveriva::kRefused},
                         {"", "", dezuveriva::kRefused},
                         {"# comment", "x", dezuveriva::kRefused},
                     });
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

TEST_F(AccountsTest, LockedAndUnusableHashesRefuseEvenTheirOwnPassword) {
  const std::string yescrypt = hash_of("y", "$y$");
  const std::string costly = hash_of("r", "$6$", 20000);
  write_file(dir_ / "accounts", "yes:" + yescrypt + "\ncostly:" + costly + "\nlocked:!" + yescrypt +
                                    "\ntwice:!!" + costly + "\nbare:!\nstar:*\n");
  Accounts a = accounts(dir_ / "accounts");
  expect_verdicts(a, {
                         {"yes", "y", dezuveriva::kDone},
                         {"yes", "r", dezuveriva::kRefused},
                         {"costly", "r", dezuveriva::kDone},
                         {"costly", "y", dezuveriva::kRefused},
                         {"locked", "y", dezuveriva::kRefused},
                         {"twice", "r", dezuveriva::kRefused},
                         {"bare", "", dezuveriva::kRefused},
                         {"bare", "y", dezuveriva::kRefused},
                         {"star", "*", dezuveriva::kRefused},
                         {"ghost", "y", dezuveriva::kRefused},
                         {"ghost", "r", dezuveriva::kRefused},
                     });
}

// The published vectors of SipHash-2-4: key 00 01 .. 0f, messages 00 01 ..
// of each length.
TEST(DummyChoiceTest, SipHashGivesThePublishedVectors) {
  const DummyKey key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  struct Case {
    size_t length;
    uint64_t hash;
  };
  const Case cases[] = {{0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},
                        {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
                        {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
                        {63, 0x958a324ceb064572ULL}};
  for (const Case& c : cases) {
    std::string message;
    for (size_t i = 0; i < c.length; ++i) message.push_back(static_cast<char>(i));
    EXPECT_EQ(dezuveriva::siphash24(key, message), c.hash) << c.length;
  }
}

TEST(DummyChoiceTest, OnlyHashesThatCryptComputesAreUsable) {
  struct Case {
    std::string hash;
    bool usable;
  };
  const Case cases[] = {
      {hash_of("pw"), true},
      {hash_of("pw", "$6$", 20000), true},
      {hash_of("pw", "$y$"), true},
      {hash_of("pw", "$1$"), true},
      {"abJnggxhB/yWI", true},
      {"", false},
      {"*", false},
      {"!", false},
      {"!!", false},
      {"*LK*", false},
      {"x", false},
      {"!" + hash_of("pw"), false},
      {"$6$a:b$c", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dezuveriva::usable_hash(c.hash), c.usable) << c.hash;
  }
}

class ChargeTest : public ::testing::Test {
 protected:
  // A file mixing methods and costs: SHA-512 at two costs, yescrypt.
  const std::vector<std::string> usable_ = {hash_of("a"), hash_of("b", "$6$", 20000),
                                            hash_of("c", "$y$")};
  const DummyKey keys_[3] = {{1, 2}, {0x9e3779b97f4a7c15ULL, 7}, {~0ULL, 0}};

  static std::string name(int i) { return "user" + std::to_string(i); }
};

TEST_F(ChargeTest, AnUnknownNameIsChargedOneOfTheFilesHashesTheSameEachTime) {
  for (const DummyKey& key : keys_) {
    for (int i = 0; i < 50; ++i) {
      const Charge first = dezuveriva::charge_for(name(i), nullptr, usable_, key);
      EXPECT_FALSE(first.may_accept);
      EXPECT_NE(std::find(usable_.begin(), usable_.end(), first.hash), usable_.end()) << name(i);
      for (int again = 0; again < 3; ++again) {
        EXPECT_EQ(dezuveriva::charge_for(name(i), nullptr, usable_, key).hash, first.hash);
      }
    }
  }
}

// Not the first line for all: every method gets about its share.
TEST_F(ChargeTest, UnknownNamesSpreadOverTheFilesMethods) {
  const int names = 600;
  for (const DummyKey& key : keys_) {
    std::map<std::string, int> charged;
    for (int i = 0; i < names; ++i) {
      ++charged[dezuveriva::charge_for(name(i), nullptr, usable_, key).hash];
    }
    ASSERT_EQ(charged.size(), usable_.size());
    for (const auto& [hash, count] : charged) {
      EXPECT_GT(count, names / 3 / 2) << hash.substr(0, 12);
      EXPECT_LT(count, names / 3 * 3 / 2) << hash.substr(0, 12);
    }
  }
}

// Which name gets which hash hangs on the key, not on the name alone.
TEST_F(ChargeTest, AnotherKeyChargesNamesOtherwise) {
  int moved = 0;
  for (int i = 0; i < 50; ++i) {
    moved += dezuveriva::charge_for(name(i), nullptr, usable_, keys_[0]).hash !=
             dezuveriva::charge_for(name(i), nullptr, usable_, keys_[1]).hash;
  }
  EXPECT_GT(moved, 10);
}

TEST_F(ChargeTest, ALockedAccountIsChargedItsOwnHashAndAnUnusableOneAUsableHash) {
  const std::string& yescrypt = usable_[2];
  struct Case {
    std::string own;
    std::string charged;  // "" for one of usable_, as an unknown name
    bool may_accept;
  };
  const Case cases[] = {
      {yescrypt, yescrypt, true},
      {"!" + yescrypt, yescrypt, false},
      {"!!" + usable_[1], usable_[1], false},
      {"*", "", false},
      {"!", "", false},
      {"!!", "", false},
      {"", "", false},
      {"x", "", false},
      {"!*", "", false},
  };
  for (const DummyKey& key : keys_) {
    for (int i = 0; i < 20; ++i) {
      for (const Case& c : cases) {
        const Charge charge = dezuveriva::charge_for(name(i), &c.own, usable_, key);
        const std::string expected =
            c.charged.empty() ? dezuveriva::charge_for(name(i), nullptr, usable_, key).hash
                              : c.charged;
        EXPECT_EQ(charge.hash, expected) << c.own;
        EXPECT_EQ(charge.may_accept, c.may_accept) << c.own;
      }
    }
  }
}

TEST_F(ChargeTest, AFileWithoutAUsableHashChargesTheFallbackAStrongHash) {
  const std::string star = "*", locked = "!" + usable_[0];
  EXPECT_EQ(dezuveriva::charge_for("ghost", nullptr, {}, keys_[0]).hash,
            dezuveriva::kFallbackDummy);
  EXPECT_EQ(dezuveriva::charge_for("star", &star, {}, keys_[0]).hash, dezuveriva::kFallbackDummy);
  EXPECT_EQ(dezuveriva::charge_for("locked", &locked, {}, keys_[0]).hash, usable_[0]);
  // The fallback is a whole SHA-512 crypt hash at the default cost, as -p
  // writes them.
  crypt_data data;
  memset(&data, 0, sizeof data);
  const char* computed = crypt_r("any", dezuveriva::kFallbackDummy, &data);
  ASSERT_NE(computed, nullptr);
  EXPECT_EQ(std::string(computed).substr(0, 3), "$6$");
  EXPECT_EQ(strlen(computed), strlen(dezuveriva::kFallbackDummy));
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
