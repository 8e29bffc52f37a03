#include "plugin.h"

#include <cstring>
#include <memory>
#include <new>

#include "bus_request.h"
#include "failed_login_record.h"
#include "visible_utf8.h"

namespace {

// Exact and case-sensitive: the whole value, its terminating NUL included.
ServerType server_type_of(const char* tavio_type) {
  if (std::memcmp(tavio_type, "L2TP_SERVER", sizeof "L2TP_SERVER") == 0) return ServerType::kL2tp;
  if (std::memcmp(tavio_type, "PPTP_SERVER", sizeof "PPTP_SERVER") == 0) return ServerType::kPptp;
  return ServerType::kOther;
}

// The first steps of both verifications: without the option no login is
// accepted; otherwise the scripts learn the server's kind.
bool begin_verification(ServerType& server_type) {
  const char* tavio_type = glue_tavio_type();
  if (tavio_type[0] == '\0') {
    glue_error("No option `tavio_type'", nullptr);
    return false;
  }
  glue_script_setenv("TAVIO_TYPE", tavio_type);
  server_type = server_type_of(tavio_type);
  return true;
}

// A PAP credential as the peer typed it, where pppd's visible form spells
// UTF-8; wiped when done with. Without memory for the copy it is pppd's
// text as it came (a null one stays null).
class TypedCredential {
 public:
  explicit TypedCredential(const char* visible)
      : visible_(visible),
        size_(visible != nullptr ? std::strlen(visible) + 1 : 0),
        typed_(visible != nullptr ? allocate(size_) : nullptr) {
    if (typed_ != nullptr) undo_visible_utf8(visible_, typed_.get());
  }
  ~TypedCredential() {
    if (typed_ != nullptr) explicit_bzero(typed_.get(), size_);
  }
  TypedCredential(const TypedCredential&) = delete;
  TypedCredential& operator=(const TypedCredential&) = delete;

  const char* text() const { return typed_ != nullptr ? typed_.get() : visible_; }

 private:
  static char* allocate(size_t size) { return new (std::nothrow) char[size]; }

  const char* visible_;
  std::size_t size_;
  std::unique_ptr<char[]> typed_;
};

int pap_auth(char* user, char* passwd, char** /*msgp*/, struct wordlist** /*paddrs*/,
             struct wordlist** /*popts*/) {
  ServerType server_type;
  if (!begin_verification(server_type)) return 0;
  const TypedCredential name(user), password(passwd);
  if (verify_user_account(name.text(), password.text()) == 0) return 1;
  record_failed_login(server_type, name.text());
  return 0;
}

int verify_with_secret(char* name, char* ourname, int id, struct chap_digest_type* digest,
                       unsigned char* challenge, unsigned char* response, char* message,
                       int message_space) {
  unsigned char secret[GLUE_MAX_SECRET_LEN];
  int secret_len = 0;
  int result = 0;
  if (glue_get_secret(name, ourname, secret, &secret_len) == 0) {
    glue_error("No CHAP secret found for authenticating %q", name);
  } else {
    result = glue_verify_response(digest, id, name, secret, secret_len, challenge, response,
                                  message, message_space);
  }
  explicit_bzero(secret, sizeof secret);
  return result;
}

}  // namespace

int plugin_init(void) {
  glue_add_options();
  // Without a PAP check hook pppd offers PAP only when pap-secrets holds a
  // line for it, and such a line (an empty secret) would let pppd accept any
  // password whenever the hook does not decide.
  glue_install_hooks(pap_auth, pap_check, chap_verify, address_allowed);
  glue_warn("Plugin initialized.");
  return 0;
}

int chap_verify(char* name, char* ourname, int id, struct chap_digest_type* digest,
                unsigned char* challenge, unsigned char* response, char* message,
                int message_space) {
  ServerType server_type;
  if (!begin_verification(server_type)) return 0;
  int result =
      verify_with_secret(name, ourname, id, digest, challenge, response, message, message_space);
  if (result != 0) return result;
  record_failed_login(server_type, name);
  return 0;
}

int address_allowed(uint32_t /*addr*/) { return 1; }

int chap_check(void) { return 1; }

int pap_check(void) { return 1; }

void ip_choose(uint32_t* /*addr*/) {}
