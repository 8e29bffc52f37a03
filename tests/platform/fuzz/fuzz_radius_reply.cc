// The RADIUS backend's reply checks on fuzzed replies: nothing is read past
// the datagram, a reply that passes has a reply's code, and any byte of it
// changed within its Length makes it fail.
//
// Input: the request's identifier, its 16-byte Request Authenticator, then
// the reply. The secret is fixed; the seeds are replies made with it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "radius_packet.h"

namespace {

using dezuveriva::radius::Authenticator;
using dezuveriva::radius::Fault;

const std::string kSecret = "s3cr3t-for-tests";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_keep_report_stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 + 16) {
    return 0;
  }
  const uint8_t id = data[0];
  Authenticator request;
  memcpy(request.data(), data + 1, request.size());
  // A copy of its own size, so that the sanitizers see any read past it.
  std::vector<uint8_t> reply(data + 17, data + size);
  uint8_t code = 0;
  Fault fault =
      dezuveriva::radius::check_reply(reply.data(), reply.size(), id, request, kSecret, &code);
  if (fault != Fault::kNone) {
    FUZZ_CHECK(code == 0, "no code for a refused reply");
    return 0;
  }
  FUZZ_CHECK(code == 2 || code == 3 || code == 11, "a reply's code");
  const size_t length = static_cast<size_t>(reply[2]) << 8 | reply[3];
  FUZZ_CHECK(length >= 20 && length <= reply.size(), "its Length within the datagram");
  reply[reply[1] % length] ^= 0x01;
  uint8_t changed = 0;
  FUZZ_CHECK(dezuveriva::radius::check_reply(reply.data(), reply.size(), id, request, kSecret,
                                             &changed) != Fault::kNone,
             "a changed byte fails");
  return 0;
}
