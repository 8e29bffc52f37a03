// The identity queries when the tool at their path is absent or is not
// executable: the plug-in's queries with a tool path of this test's own
// (TOOL_PATH), so that these states need not disturb the tool that other
// tests run.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nm_test_support.h"
#include "tavio_query.h"
#include "tavio_tool.h"

namespace {

const std::string kUuid = "0123456789abcdef0123456789abcdef%T?";

std::vector<char> marked(size_t size) { return std::vector<char>(size, '#'); }

class ToolStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    // Were the tool run after all, it would leave these traces.
    nm_test::write_file(dir_.file("output"), "a,b,c,d,e,dev,g,nic\n");
    setenv("TAVIOC_OUTPUT_FILE", dir_.file("output").c_str(), 1);
    setenv("TAVIOC_ARGV_FILE", dir_.file("argv").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TAVIOC_OUTPUT_FILE");
    unsetenv("TAVIOC_ARGV_FILE");
  }
  bool tool_ran() const { return access(dir_.file("argv").c_str(), F_OK) == 0; }

  nm_test::TempDir dir_;
};

#if defined(IDENTITY_TOOL_STATE_absent)

TEST_F(ToolStateTest, AbsentToolFailsEveryQueryAndTouchesNothing) {
  struct stat st;
  ASSERT_NE(stat(TOOL_PATH, &st), 0) << TOOL_PATH " must not exist";
  int before = nm_test::open_descriptor_count();
  for (int i = 0; i < 100; ++i) {
    std::vector<char> dest = marked(32);
    ASSERT_EQ(tavio::uuid_to_id(TOOL_PATH, kUuid.c_str(), dest.data(), dest.size()), -1);
    ASSERT_EQ(tavio::device_name(TOOL_PATH, kUuid.c_str(), dest.data(), dest.size()), -1);
    ASSERT_EQ(tavio::nat_nic(TOOL_PATH, kUuid.c_str(), dest.data(), dest.size()), -1);
    ASSERT_EQ(dest, marked(32));
  }
  EXPECT_EQ(is_tavio_uuid(kUuid.c_str()), 1);
  EXPECT_EQ(nm_test::open_descriptor_count(), before);
  EXPECT_TRUE(nm_test::has_no_child());
}

#elif defined(IDENTITY_TOOL_STATE_noexec)

TEST_F(ToolStateTest, ToolThatCannotBeExecutedCountsAsPrintingNothing) {
  struct stat st;
  ASSERT_EQ(stat(TOOL_PATH, &st), 0) << TOOL_PATH " must exist";
  ASSERT_EQ(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH), 0u) << TOOL_PATH " must not be executable";
  int before = nm_test::open_descriptor_count();
  for (int i = 0; i < 100; ++i) {
    std::vector<char> dest = marked(32);
    // The id query's answer to a silent tool: success, nothing copied.
    ASSERT_EQ(tavio::uuid_to_id(TOOL_PATH, kUuid.c_str(), dest.data(), dest.size()), 0);
    ASSERT_EQ(tavio::device_name(TOOL_PATH, kUuid.c_str(), dest.data(), dest.size()), -1);
    ASSERT_EQ(tavio::nat_nic(TOOL_PATH, kUuid.c_str(), dest.data(), dest.size()), -1);
    ASSERT_EQ(dest, marked(32));
  }
  EXPECT_FALSE(tool_ran());
  EXPECT_EQ(nm_test::open_descriptor_count(), before);
  EXPECT_TRUE(nm_test::has_no_child());
}

#else
#error "IDENTITY_TOOL_STATE_absent or IDENTITY_TOOL_STATE_noexec must be defined"
#endif

}  // namespace
