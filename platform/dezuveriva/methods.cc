#include "methods.h"

#include <jansson.h>
#include <string.h>

#include "log.h"
#include "text.h"

namespace dezuveriva {

namespace {

Status verify_user(Handlers& h, const std::string& request, std::string* who, Login* login) {
  json_error_t error;
  json_t* root = json_loadb(request.data(), request.size(), 0, &error);
  json_t* name = json_object_get(root, "user_name");
  json_t* pw = json_object_get(root, "pw");
  Status status = kBadRequest;
  std::string password;
  if (json_is_string(name) && json_is_string(pw)) {
    who->assign(json_string_value(name), json_string_length(name));
    if (!base64_decode(json_string_value(pw), &password) ||
        password.find('\0') != std::string::npos) {
      status = kRefused;
    } else if (h.accounts == nullptr) {
      login->ask_radius = true;
      login->password = password;
    } else {
      status = h.accounts->verify(*who, password);
    }
  }
  wipe(&password);
  if (pw != nullptr && json_is_string(pw)) {
    explicit_bzero(const_cast<char*>(json_string_value(pw)), json_string_length(pw));
  }
  json_decref(root);
  return status;
}

Status insert_log(Handlers& h, const std::string& request) {
  if (request.empty()) {
    return kBadRequest;
  }
  return h.records.append(record_line(request));
}

}  // namespace

Status handle_call(Handlers& h, std::string& text, std::string* method, std::string* who,
                   Login* login) {
  size_t line_end = text.find('\n');
  if (line_end == std::string::npos || line_end > kMaxMethod ||
      text.size() - line_end - 1 > kMaxRequest) {
    return kBadRequest;
  }
  method->assign(text, 0, line_end);
  std::string request = text.substr(line_end + 1);
  Status status = kUnknownMethod;
  if (*method == "VerifyUserAcct") {
    status = verify_user(h, request, who, login);
  } else if (*method == "InsertLog") {
    status = insert_log(h, request);
  }
  wipe(&request);
  return status;
}

void log_call(const std::string& method, const std::string& who, Status status) {
  log_line(printable(method) + (who.empty() ? "" : " ") + printable(who) + ": error " +
           std::to_string(static_cast<int>(status)));
}

}  // namespace dezuveriva
