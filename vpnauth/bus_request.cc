// The service-bus requests: one bus object per call, replies parsed by jansson.
#include "bus_request.h"

#include <corbel.h>
#include <jansson.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "account_service.h"
#include "base64.h"
#include "json_text.h"

namespace {

// The request text is cut at this size, its terminator included.
const size_t kRequestSize = 1024;
// Characters of Base64 that the request carries: whole groups of 4, so the
// first kMaxPasswordBytes bytes of a password are sent.
const int kMaxBase64 = 256;
const int kMaxPasswordBytes = kMaxBase64 / 4 * 3;

// {"user_name":...,"pw":...,"capability":1}, cut to fit the buffer.
size_t compose_verify_request(char* request, const char* user_name, const char* base64) {
  JsonText t(request, kRequestSize);
  t.put("{\"user_name\":");
  t.put_string(user_name);
  t.put(",\"pw\":\"");
  t.put(base64);
  t.put("\",\"capability\":1}");
  return t.length();
}

// A reply is judged on all of its bytes: one that holds a zero byte is no
// JSON text, whatever comes before it, and jansson does not refuse every such
// byte itself. The error record then tells where it is, as the parser would.
bool holds_zero_byte(const char* reply, size_t reply_len, json_error_t* error) {
  const char* zero = static_cast<const char*>(memchr(reply, '\0', reply_len));
  if (zero == nullptr) {
    return false;
  }
  error->line = 1;
  for (const char* p = reply; p < zero; ++p) {
    error->line += *p == '\n';
  }
  size_t offset = static_cast<size_t>(zero - reply);
  error->position = static_cast<int>(offset);
  snprintf(error->text, sizeof error->text, "zero byte at offset %zu", offset);
  return true;
}

json_t* parse_reply(const char* reply, size_t reply_len, json_error_t* error) {
  if (reply == nullptr || holds_zero_byte(reply, reply_len, error)) {
    return nullptr;
  }
  return json_loadb(reply, reply_len, 0, error);
}

// The status that a reply gives, for every request: malformed, accepted or
// refused.
int32_t status_of_reply(const char* caller, const char* service, const char* method,
                        const char* reply, size_t reply_len, json_t** root, int32_t refused) {
  json_error_t error;
  memset(&error, 0, sizeof error);
  *root = parse_reply(reply, reply_len, &error);
  if (*root == nullptr || !json_is_object(*root)) {
    do_log("%s: root isn't an object. %d: %s\n", caller, error.line, error.text);
    return VPNAUTH_BAD_REPLY;
  }
  json_t* value = json_object_get(*root, "error");
  if (value == nullptr || !json_is_integer(value)) {
    do_log("%s: val isn't an integer. %d: %s\n", caller, error.line, error.text);
    return VPNAUTH_BAD_REPLY;
  }
  if (json_integer_value(value) == 0) {
    return VPNAUTH_OK;
  }
  char* text = json_dumps(*root, JSON_INDENT(4));
  do_log("%s: %s.%s failed %s\n", caller, service, method, text != nullptr ? text : "");
  free(text);
  return refused;
}

// One request already composed, and where it goes.
struct BusCall {
  const char* service;
  const char* method;
  const char* request;
  size_t request_len;
  int32_t timeout;
  int32_t flags;
};

// What the steps that both requests share left: VPNAUTH_OK with the reply,
// or the status of the step that failed, with the bus's own result of a
// failed call.
struct Sent {
  int32_t status = VPNAUTH_OK;
  int32_t call_ret = 0;
  const char* reply = nullptr;
  size_t reply_len = 0;
};

// Writes the request, makes the call and reads the reply.
Sent send_request(cb_io_t* io, const BusCall& call) {
  Sent sent;
  if (cb_io_write(io, call.request, call.request_len) == -1) {
    sent.status = VPNAUTH_WRITE_FAILED;
    return sent;
  }
  sent.call_ret = cb_call(call.service, call.method, io, call.timeout, call.flags);
  if (sent.call_ret != 0) {
    sent.status = VPNAUTH_CALL_FAILED;
    return sent;
  }
  sent.reply = cb_io_read(io, &sent.reply_len);
  return sent;
}

int32_t judge_reply(const char* caller, const BusCall& call, const Sent& sent, int32_t refused) {
  json_t* root = nullptr;
  int32_t status = status_of_reply(caller, call.service, call.method, sent.reply, sent.reply_len,
                                   &root, refused);
  json_decref(root);
  return status;
}

// verify_user_account's exchange: the bus's own failures are logged, and an
// empty reply is judged like any other.
int32_t verify_exchange(const char* caller, cb_io_t* io, const BusCall& call) {
  Sent sent = send_request(io, call);
  if (sent.status == VPNAUTH_WRITE_FAILED) {
    do_log("%s: cb_io_write failed\n", caller);
  } else if (sent.status == VPNAUTH_CALL_FAILED) {
    do_log("%s: cb_call failed ret:%d\n", caller, sent.call_ret);
  }
  return sent.status != VPNAUTH_OK ? sent.status
                                   : judge_reply(caller, call, sent, VPNAUTH_ACCOUNT_REFUSED);
}

// corbel_call's exchange: nothing of the bus is logged, and an empty reply
// has a status of its own.
int32_t corbel_exchange(const char* caller, cb_io_t* io, const BusCall& call) {
  Sent sent = send_request(io, call);
  if (sent.status != VPNAUTH_OK) {
    return sent.status;
  }
  return sent.reply_len == 0 ? VPNAUTH_EMPTY_REPLY
                             : judge_reply(caller, call, sent, VPNAUTH_REFUSED);
}

}  // namespace

int32_t verify_user_account(const char* user_name, const char* password) {
  static const char kCaller[] = "verify_user_account";
  if (user_name == nullptr) {
    user_name = "";
  }
  if (password == nullptr) {
    password = "";
  }
  cb_io_t* io = cb_io_create();
  if (io == nullptr) {
    do_log("%s: cb_io_create failed\n", kCaller);
    return VPNAUTH_NO_OBJECT;
  }
  size_t password_len = strlen(password);
  do_log("%s: pw len: %d\n", kCaller, static_cast<int>(password_len));
  // Only the bytes that the request carries are encoded: the encoding of a
  // prefix of whole groups is the prefix of the whole encoding.
  int encoded_len = password_len > static_cast<size_t>(kMaxPasswordBytes)
                        ? kMaxPasswordBytes
                        : static_cast<int>(password_len);
  char base64[kMaxBase64 + 1];
  char request[kRequestSize];
  Base64encode(base64, password, encoded_len);
  size_t request_len = compose_verify_request(request, user_name, base64);
  int32_t status =
      verify_exchange(kCaller, io,
                      {account_service::kName, account_service::kVerifyMethod, request, request_len,
                       account_service::kVerifyTimeout, account_service::kFlags});
  cb_io_free(io);
  // Base64 hides nothing: both buffers held the password.
  explicit_bzero(base64, sizeof base64);
  explicit_bzero(request, sizeof request);
  return status;
}

int32_t corbel_call(const char* service, const char* method, const char* request, int32_t timeout,
                    int32_t flags) {
  cb_io_t* io = cb_io_create();
  if (io == nullptr) {
    return VPNAUTH_NO_OBJECT;
  }
  int32_t status = corbel_exchange(
      "corbel_call", io,
      {service, method, request, request != nullptr ? strlen(request) : 0, timeout, flags});
  cb_io_free(io);
  return status;
}

void do_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
}
