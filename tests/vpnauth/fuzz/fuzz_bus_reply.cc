// The bus requests (verify_user_account and corbel_call) against a bus that
// serves the fuzzed bytes as the reply, or fails at a chosen step.
//
// Input: one byte choosing the bus's behaviour, one byte the length of the
// user name, one byte the length of the password, then the name, the
// password and the reply, each cut short where the input ends.
#include <jansson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "base64.h"
#include "bus_request.h"
#include "fuzz_check.h"
#include "json_members.h"
#include "served_corbel.h"

namespace {

using served_corbel::last_call;
using served_corbel::script;

// A cursor over the fuzzed bytes, which it does not own. Both reads take from the front and shrink
// size by what they took, so they stop at the input's end however short it is.
struct Input {
  const uint8_t* data;
  size_t size;

  // Gives 0 once the input is used up, so an empty input means a normal call with an empty name,
  // password and reply.
  uint8_t byte() {
    if (size == 0) {
      return 0;
    }
    --size;
    return *data++;
  }
  std::string bytes(size_t count) {
    // A length byte may promise more than is there: 200 with 5 bytes left yields those 5.
    count = count < size ? count : size;
    std::string taken(reinterpret_cast<const char*>(data), count);
    data += count;
    size -= count;
    return taken;
  }
};

// Five normal calls for every provoked failure: the reply is what is fuzzed.
void choose_behaviour(uint8_t choice) {
  // The positive 1 is among them because every result other than 0 has to count as a failed call,
  // not just the negative ones.
  static const int32_t kCallFailures[] = {-1, -2, -3, -4, 1};
  // Inputs share one process, so the previous input's failures must be cleared. This empties the
  // reply too, which therefore has to be set afterwards.
  script = served_corbel::Script();
  // The remainder picks the behaviour and, for 7, the quotient picks the code: 23 gives 23 % 8 = 7
  // and 23 / 8 = 2, hence -3.
  switch (choice % 8) {
    case 5:
      script.fail_create = true;
      break;
    case 6:
      script.fail_write = true;
      break;
    case 7:
      script.call_result = kCallFailures[(choice / 8) % 5];
      break;
    default:
      break;
  }
}

enum class Verdict { kAccepted, kRefused, kBadReply };

// What the reply says, judged on all of its bytes: one with a zero byte
// anywhere is no JSON text.
Verdict verdict_of(const std::string& reply) {
  // json_loads stops at the first zero byte, so without this test {"error":0} followed by a zero
  // byte and rubbish would pass as accepted.
  if (reply.find('\0') != std::string::npos) {
    return Verdict::kBadReply;
  }
  json_error_t error;
  json_t* root = json_loads(reply.c_str(), 0, &error);
  Verdict verdict = Verdict::kBadReply;
  // A failed parse leaves root null, which json_is_object answers with false. The value is
  // borrowed from root and has to be read before root is released.
  json_t* value = json_is_object(root) ? json_object_get(root, "error") : nullptr;
  // Only an integer counts: "error" given as false, "0" or 0.0 is a bad reply, as is a missing
  // member.
  if (json_is_integer(value)) {
    verdict = json_integer_value(value) == 0 ? Verdict::kAccepted : Verdict::kRefused;
  }
  json_decref(root);
  return verdict;
}

// The tests stand in the order in which a request meets the failures: create, write, call, then
// the reply. The first that applies decides the status.
int32_t expected_status(bool is_verify) {
  if (script.fail_create) {
    return VPNAUTH_NO_OBJECT;
  }
  if (script.fail_write) {
    return VPNAUTH_WRITE_FAILED;
  }
  if (script.call_result != 0) {
    return VPNAUTH_CALL_FAILED;
  }
  // Only corbel_call has a status of its own for an empty reply. For a verification the empty text
  // goes on to verdict_of, fails to parse and ends as a bad reply.
  if (!is_verify && script.reply.empty()) {
    return VPNAUTH_EMPTY_REPLY;
  }
  switch (verdict_of(script.reply)) {
    case Verdict::kAccepted:
      return VPNAUTH_OK;
    case Verdict::kRefused:
      return is_verify ? VPNAUTH_ACCOUNT_REFUSED : VPNAUTH_REFUSED;
    case Verdict::kBadReply:
      break;
  }
  return VPNAUTH_BAD_REPLY;
}

std::string base64_of(const std::string& bytes) {
  // The encoder's size function already counts the terminator, so nothing is added here.
  std::unique_ptr<char[]> text(new char[Base64encode_len(static_cast<int>(bytes.size()))]);
  Base64encode(text.get(), bytes.data(), static_cast<int>(bytes.size()));
  return text.get();
}

// {"user_name":...,"pw":...,"capability":1}, or its first 1023 bytes.
void check_verify_request(const char* user_name, const char* password) {
  const std::string& request = last_call.request;
  FUZZ_CHECK(request.size() <= 1023, "request fits its buffer");
  FUZZ_CHECK(request.compare(0, 14, "{\"user_name\":\"") == 0, "request begins with the name");
  // A full buffer may end in the middle of the JSON, so it is not parsed. Long names get there:
  // 255 control characters, each escaped to six bytes, need 1530. A complete request of exactly
  // 1023 bytes is skipped as well.
  if (request.size() == 1023) {
    return;
  }
  json_error_t error;
  json_t* root = json_loads(plain(request).c_str(), 0, &error);
  FUZZ_CHECK(json_is_object(root), "request is one JSON object");
  FUZZ_CHECK(json_object_size(root) == 3, "request has three members");
  // The order checks rely on jansson iterating in insertion order, and on the member count above
  // for the iterators not to be null.
  void* at = json_object_iter(root);
  FUZZ_CHECK(std::strcmp(json_object_iter_key(at), "user_name") == 0, "first member");
  at = json_object_iter_next(root, at);
  FUZZ_CHECK(std::strcmp(json_object_iter_key(at), "pw") == 0, "second member");
  at = json_object_iter_next(root, at);
  FUZZ_CHECK(std::strcmp(json_object_iter_key(at), "capability") == 0, "third member");
  FUZZ_CHECK(string_member_is(root, "user_name", plain(user_name)), "user name unchanged");
  // 192 is a multiple of 3, so a cut password encodes to 256 characters without padding. Of 255
  // bytes the last 63 are not sent.
  std::string sent = std::string(password).substr(0, 192);
  FUZZ_CHECK(string_member_is(root, "pw", base64_of(sent)),
             "password as Base64 of its first 192 bytes");
  json_t* capability = json_object_get(root, "capability");
  FUZZ_CHECK(json_is_integer(capability) && json_integer_value(capability) == 1, "capability 1");
  json_decref(root);
}

void check_verify(const std::string& user_name, const std::string& password) {
  // Cleared so that called tells whether this very request reached cb_call, not an earlier one.
  last_call = served_corbel::LastCall();
  // Passing C strings ends both at their first zero byte; the request check below gets the same
  // shortened texts.
  int32_t status = verify_user_account(user_name.c_str(), password.c_str());
  FUZZ_CHECK(status == expected_status(true), "status of verify_user_account");
  // Above 0 an object was leaked, below 0 one was freed twice.
  FUZZ_CHECK(served_corbel::objects_live == 0, "bus object freed once");
  if (last_call.called) {
    FUZZ_CHECK(last_call.service == "DEZUVERIva" && last_call.method == "VerifyUserAcct" &&
                   last_call.timeout == 5 && last_call.flags == -1,
               "verification goes to DEZUVERIva.VerifyUserAcct with 5, -1");
    check_verify_request(user_name.c_str(), password.c_str());
  }
}

void check_corbel_call() {
  static const char kRecord[] =
      "{\"log_type\":1,\"user_name\":\"u\",\"protocol\":1,\"timestamp\":1,\"src_ip\":\"\","
      "\"action\":-1}";
  last_call = served_corbel::LastCall();
  // Runs under the same script as the verification before it, since serving a reply does not use
  // it up.
  int32_t status = corbel_call("DEZUVERIva", "InsertLog", kRecord, 60, -1);
  FUZZ_CHECK(status == expected_status(false), "status of corbel_call");
  FUZZ_CHECK(served_corbel::objects_live == 0, "bus object freed once");
  if (last_call.called) {
    FUZZ_CHECK(last_call.service == "DEZUVERIva" && last_call.method == "InsertLog" &&
                   last_call.timeout == 60 && last_call.flags == -1 && last_call.request == kRecord,
               "request and call arguments handed on unchanged");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_keep_report_stream();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input{data, size};
  uint8_t behaviour = input.byte();
  size_t name_len = input.byte();
  size_t password_len = input.byte();
  std::string user_name = input.bytes(name_len);
  std::string password = input.bytes(password_len);
  choose_behaviour(behaviour);
  // Must follow choose_behaviour, which replaces the whole script. Whatever the name and password
  // left over becomes the reply.
  script.reply = input.bytes(input.size);
  check_verify(user_name, password);
  check_corbel_call();
  return 0;
}
