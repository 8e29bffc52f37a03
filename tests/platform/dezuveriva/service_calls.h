// Calls to the reference service on its bus, as the plug-in makes them, for
// the tests that run it as a program.
#ifndef TESTS_PLATFORM_DEZUVERIVA_SERVICE_CALLS_H
#define TESTS_PLATFORM_DEZUVERIVA_SERVICE_CALLS_H

#include <corbel.h>
#include <openssl/evp.h>
#include <stdio.h>

#include <string>

namespace service_calls {

inline std::string base64(const std::string& text) {
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The service's error number, or -1 when the bus call itself failed.
inline int call(const char* method, const std::string& request) {
  cb_io_t* io = cb_io_create();
  cb_io_write(io, request.data(), request.size());
  int status = cb_call("DEZUVERIva", method, io, 20, -1);
  size_t length = 0;
  const char* reply = cb_io_read(io, &length);
  int error = -1;
  if (status != 0 || reply == nullptr || sscanf(reply, "{\"error\":%d}", &error) != 1) {
    error = -1;
  }
  cb_io_free(io);
  return error;
}

inline int verify(const std::string& user, const std::string& password) {
  return call("VerifyUserAcct",
              "{\"user_name\":\"" + user + "\",\"pw\":\"" + base64(password) + "\"}");
}

inline size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace service_calls

#endif
