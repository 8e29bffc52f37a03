// The five operations of libcorbel over memory; see served_corbel.h.
#include "served_corbel.h"

#include <cstdlib>
#include <cstring>

#include "corbel.h"

// One bus object: the request gathered from the writes, and the reply, which stays null until a
// call succeeds.
struct cb_io {
  std::string request;
  // Allocated at its exact size, so that a read beyond the terminator shows.
  char* reply = nullptr;
  size_t reply_len = 0;
};

namespace served_corbel {

Script script;
LastCall last_call;
int objects_live = 0;

}  // namespace served_corbel

using served_corbel::last_call;
using served_corbel::script;

cb_io_t* cb_io_create(void) {
  // Fails before counting, so objects_live covers only objects really handed out.
  if (script.fail_create) {
    return nullptr;
  }
  ++served_corbel::objects_live;
  return new cb_io;
}

ssize_t cb_io_write(cb_io_t* io, const void* buf, size_t count) {
  if (script.fail_write || io == nullptr || buf == nullptr) {
    return -1;
  }
  // Successive writes join into one request.
  io->request.append(static_cast<const char*>(buf), count);
  return static_cast<ssize_t>(count);
}

int32_t cb_call(const char* service, const char* method, cb_io_t* io, int32_t timeout,
                int32_t flags) {
  // Recorded before any failure is returned, so a failing call's arguments can be checked too.
  last_call.service = service != nullptr ? service : "(null)";
  last_call.method = method != nullptr ? method : "(null)";
  last_call.request = io != nullptr ? io->request : "";
  last_call.timeout = timeout;
  last_call.flags = flags;
  last_call.called = true;
  if (io == nullptr) {
    return CB_BAD_ARGS;
  }
  if (script.call_result != CB_OK) {
    return script.call_result;
  }
  // A repeated call on one object replaces its earlier reply.
  std::free(io->reply);
  io->reply_len = script.reply.size();
  // The extra byte also gives an empty reply a real allocation, so cb_io_read returns an empty
  // text for it and not null.
  io->reply = static_cast<char*>(std::malloc(io->reply_len + 1));
  std::memcpy(io->reply, script.reply.data(), io->reply_len);
  io->reply[io->reply_len] = '\0';
  return CB_OK;
}

// The text belongs to the object and lasts until its next successful call or its release. On null,
// len is left unset.
const char* cb_io_read(cb_io_t* io, size_t* len) {
  if (io == nullptr || io->reply == nullptr) {
    return nullptr;
  }
  *len = io->reply_len;
  return io->reply;
}

void cb_io_free(cb_io_t* io) {
  if (io == nullptr) {
    return;
  }
  --served_corbel::objects_live;
  std::free(io->reply);
  delete io;
}
