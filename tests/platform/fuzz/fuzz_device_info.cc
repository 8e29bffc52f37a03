// The device-information lookups of the utility library on a file that
// holds the fuzzed bytes.
//
// Input: one byte, the id to look up, then the file's content.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_check.h"
#include "nm_utils.h"

namespace {

// The file is removed as soon as it is made and reached through its open
// descriptor, so that nothing is left behind however the run ends.
int file_fd = -1;
std::string file_path;

bool write_file(const uint8_t* data, size_t size) {
  if (ftruncate(file_fd, 0) != 0) {
    return false;
  }
  off_t at = 0;
  while (size > 0) {
    ssize_t n = pwrite(file_fd, data, size, at);
    if (n <= 0) {
      return false;
    }
    data += n;
    at += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool is_result(int result) { return result == 0 || result == -1 || result == -2; }

const unsigned char kUnsetId = 0xA5;
const char kUnsetName[] = "(unset)";

// Returns the id found for ifname, or 0.
unsigned char check_lookup_by_name(const std::string& ifname, int& result) {
  unsigned char id = kUnsetId;
  result = get_wan_id_by_ifname(id, ifname.c_str(), file_path.c_str());
  FUZZ_CHECK(is_result(result), "result of the lookup by name");
  if (result != 0) {
    FUZZ_CHECK(id == kUnsetId, "id untouched unless found");
    return 0;
  }
  FUZZ_CHECK(id >= 1, "found id from 1 to 255");
  return id;
}

// Returns whether an ifname was found for id.
bool check_lookup_by_id(unsigned char id, std::string& ifname, int& result) {
  ifname = kUnsetName;
  result = get_wan_ifname_by_id(ifname, id, file_path.c_str());
  FUZZ_CHECK(is_result(result), "result of the lookup by id");
  if (result != 0) {
    FUZZ_CHECK(ifname == kUnsetName, "name untouched unless found");
  }
  return result == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_keep_report_stream();
  const char* tmp = std::getenv("TMPDIR");
  std::string templ =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/fuzz_device_info.XXXXXX";
  file_fd = mkstemp(&templ[0]);
  FUZZ_CHECK(file_fd >= 0, "temporary file");
  unlink(templ.c_str());
  file_path = "/proc/self/fd/" + std::to_string(file_fd);
  // The lookups' records go to a log folder that does not exist: dropped.
  setenv("NM_LOG_DIR", "/nonexistent/fuzz_device_info", 1);
  unsetenv("NALOG");
  INITIALIZE_LOG("fuzz_device_info");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) {
    return 0;
  }
  unsigned char id = data[0];
  FUZZ_CHECK(write_file(data + 1, size - 1), "writing the file");

  std::string ifname;
  int by_id_result;
  bool found_name = check_lookup_by_id(id, ifname, by_id_result);
  FUZZ_CHECK(!found_name || id != 0, "id 0 names no interface");

  // The name found by id, or one that the file may hold, looked up in turn.
  int by_name_result;
  unsigned char found_id = check_lookup_by_name(found_name ? ifname : "eth1", by_name_result);
  FUZZ_CHECK((by_id_result == -1) == (by_name_result == -1), "both lookups judge the file alike");
  // A name with a zero byte inside cannot be asked for through a C string.
  if (found_name && ifname.find('\0') == std::string::npos) {
    FUZZ_CHECK(found_id != 0, "a name found by id is found by name");
  }
  if (found_id != 0) {
    std::string again;
    int again_result;
    FUZZ_CHECK(check_lookup_by_id(found_id, again, again_result), "an id found by name is found");
  }
  return 0;
}
