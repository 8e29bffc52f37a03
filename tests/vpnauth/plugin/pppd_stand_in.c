/* pppd's side of the plug-in interface, for host programs that load the
 * plug-in without pppd: the symbols it resolves against pppd, which record
 * each call, and a CHAP digest of their own. */
#include "pppd_stand_in.h"

/* The header layout of the pppd the plug-in was built for, and the names
 * that pppd gives its functions there (2.5 prefixes two with ppp_, and its
 * error and warn take const formats). */
#ifdef NM_PPPD_25_HEADERS
#include <pppd/chap.h>
#include <pppd/options.h>
#include <pppd/pppd.h>
#include <pppd/upap.h>
#define STAND_IN_ADD_OPTIONS ppp_add_options
#define STAND_IN_SCRIPT_SETENV ppp_script_setenv
typedef const char* format_text;
#else
#include <pppd/pppd.h>
/* chap-new.h relies on pppd.h coming first. */
#include <pppd/chap-new.h>
#define STAND_IN_ADD_OPTIONS add_options
#define STAND_IN_SCRIPT_SETENV script_setenv
typedef char* format_text;
#endif
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* pppd's hook variables. */
int (*pap_check_hook)(void);
int (*pap_auth_hook)(char* user, char* passwd, char** msgp, struct wordlist** paddrs,
                     struct wordlist** popts);
int (*allowed_address_hook)(u_int32_t addr);
void (*ip_choose_hook)(u_int32_t*);
int (*chap_check_hook)(void);
int (*chap_verify_hook)(char* name, char* ourname, int id, struct chap_digest_type* digest,
                        unsigned char* challenge, unsigned char* response, char* message,
                        int message_space);

const int host_o_string = o_string;
const unsigned int host_opt_priv = OPT_PRIV;
const unsigned int host_opt_static = OPT_STATIC;

struct host_call_record host_calls;

#define MAX_TABLES 8
/* Only pointers are kept: a registered table must stay alive, and host_set_option writes through
   its entries into the plug-in's own variables. */
static option_t* option_tables[MAX_TABLES];
static int option_table_count;

#define MAX_SECRETS 8
/* length says where a secret ends. The bytes carry no NUL of their own, so a secret may fill the
   whole array. */
static struct {
  char client[MAXNAMELEN];
  char server[MAXNAMELEN];
  char secret[MAXSECRETLEN];
  int length;
} secrets[MAX_SECRETS];
static int secret_count;

static int digest_result;
static char digest_message[HOST_TEXT];
/* The buffer that the digest was last given, noted by test_verify_response for copy_shown_secret;
   NULL while a hook call has not reached the digest. */
static const unsigned char* shown_secret;

/* Takes NULL as "" and cuts longer text to size - 1 bytes, so the result always ends in a NUL. */
static void copy_text(char* to, size_t size, const char* from) {
  snprintf(to, size, "%s", from == NULL ? "" : from);
}

void host_load_plugin(const char* path, struct host_plugin* plugin) {
  memset(plugin, 0, sizeof *plugin);
  plugin->init_result = -1;
  plugin->handle = dlopen(path, RTLD_NOW);
  if (plugin->handle == NULL) {
    copy_text(plugin->error, sizeof plugin->error, dlerror());
    return;
  }
  int (*init)(void) = (int (*)(void))dlsym(plugin->handle, "plugin_init");
  if (init == NULL) {
    snprintf(plugin->error, sizeof plugin->error, "%s: no plugin_init", path);
    dlclose(plugin->handle);
    plugin->handle = NULL;
    return;
  }
  plugin->init_result = init();
  if (plugin->init_result != 0) {
    snprintf(plugin->error, sizeof plugin->error, "%s: plugin_init returned %d", path,
             plugin->init_result);
  }
}

void STAND_IN_ADD_OPTIONS(option_t* options) {
  /* Counts every call, even one whose table no longer fits; host_option_tables tells how many were
     kept. */
  ++host_calls.add_options;
  if (option_table_count < MAX_TABLES) option_tables[option_table_count++] = options;
}

int host_option_tables(void) { return option_table_count; }

int host_option_entry(int table, int index, struct host_option* entry) {
  if (table < 0 || table >= option_table_count) return 0;
  const option_t* o = &option_tables[table][index];
  entry->name = o->name;
  entry->type = o->type;
  entry->addr = o->addr;
  entry->description = o->description;
  entry->flags = o->flags;
  entry->addr2 = o->addr2;
  entry->upper_limit = o->upper_limit;
  entry->lower_limit = o->lower_limit;
  entry->source = o->source;
  entry->priority = o->priority;
  entry->winner = o->winner;
  return 1;
}

/* As pppd's process_option for an o_string option with OPT_STATIC: at most
 * upper_limit - 1 bytes and a NUL. */
int host_set_option(const char* name, const char* value) {
  for (int t = 0; t < option_table_count; ++t) {
    for (option_t* o = option_tables[t]; o->name != NULL; ++o) {
      if (strcmp(o->name, name) != 0) continue;
      /* The first entry with the name decides: if it is no static string with room for the NUL,
         nothing is written and later tables are not searched. */
      if (o->type != o_string || !(o->flags & OPT_STATIC) || o->upper_limit < 1) return 0;
      size_t length = strlen(value);
      /* With an upper_limit of 16, a value of 20 bytes is cut to 15 and the NUL goes to index 15. */
      if (length > (size_t)o->upper_limit - 1) length = (size_t)o->upper_limit - 1;
      memcpy(o->addr, value, length);
      ((char*)o->addr)[length] = '\0';
      return 1;
    }
  }
  return 0;
}

void* host_hook(enum host_hook hook) {
  switch (hook) {
    case HOST_PAP_AUTH:
      return (void*)pap_auth_hook;
    case HOST_CHAP_VERIFY:
      return (void*)chap_verify_hook;
    case HOST_ALLOWED_ADDRESS:
      return (void*)allowed_address_hook;
    case HOST_PAP_CHECK:
      return (void*)pap_check_hook;
    case HOST_CHAP_CHECK:
      return (void*)chap_check_hook;
    case HOST_IP_CHOOSE:
      return (void*)ip_choose_hook;
  }
  return NULL;
}

/* The plug-in must have set the hook before this call, as the pointer is not tested. The void**
   parameters keep pppd's struct wordlist out of the header. */
int host_pap_auth(char* user, char* passwd, char** msgp, void** paddrs, void** popts) {
  return pap_auth_hook(user, passwd, msgp, (struct wordlist**)paddrs, (struct wordlist**)popts);
}

int host_allowed_address(uint32_t addr) { return allowed_address_hook(addr); }

void STAND_IN_SCRIPT_SETENV(char* var, char* value, int iskey) {
  ++host_calls.script_setenv;
  copy_text(host_calls.setenv_name, sizeof host_calls.setenv_name, var);
  copy_text(host_calls.setenv_value, sizeof host_calls.setenv_value, value);
  host_calls.setenv_iskey = iskey;
}

void host_add_secret(const char* client, const char* server, const char* secret, int length) {
  /* A secret that does not fit, or one too many, is dropped without a sign; a length of exactly
     MAXSECRETLEN is accepted. */
  if (secret_count == MAX_SECRETS || length < 0 || length > MAXSECRETLEN) return;
  copy_text(secrets[secret_count].client, MAXNAMELEN, client);
  copy_text(secrets[secret_count].server, MAXNAMELEN, server);
  /* Copied by length, not as text, so that NUL bytes inside the secret survive. */
  memcpy(secrets[secret_count].secret, secret, (size_t)length);
  secrets[secret_count].length = length;
  ++secret_count;
}

/* Not declared by pppd 2.5's installed headers. */
int get_secret(int unit, char* client, char* server, char* secret, int* secret_len, int am_server);

int get_secret(int unit, char* client, char* server, char* secret, int* secret_len, int am_server) {
  /* Recorded before the search, so that a request without a match shows up too. */
  ++host_calls.get_secret;
  host_calls.secret_unit = unit;
  copy_text(host_calls.secret_client, sizeof host_calls.secret_client, client);
  copy_text(host_calls.secret_server, sizeof host_calls.secret_server, server);
  host_calls.secret_am_server = am_server;
  /* The first match wins when a pair was added twice. Without a match, secret and secret_len stay
     untouched. */
  for (int i = 0; i < secret_count; ++i) {
    if (strcmp(secrets[i].client, client) == 0 && strcmp(secrets[i].server, server) == 0) {
      memcpy(secret, secrets[i].secret, (size_t)secrets[i].length);
      *secret_len = secrets[i].length;
      return 1;
    }
  }
  return 0;
}

/* pppd's %q: the text with '"' and '\' escaped and control bytes as \xNN,
 * without quotation marks around it. */
static size_t append_quoted(char* out, size_t at, size_t size, const char* text) {
  /* The longest piece is four characters, and the NUL needs one more. With size 10, the last piece
     may start at 5, fill 5 to 8 and leave 9 for the NUL. */
  for (const unsigned char* p = (const unsigned char*)text; *p != 0 && at + 4 < size; ++p) {
    if (*p == '"' || *p == '\\') {
      out[at++] = '\\';
      out[at++] = (char)*p;
    } else if (*p < 0x20) {
      /* A line feed, for example, becomes the four characters \x0a. */
      at += (size_t)snprintf(out + at, size - at, "\\x%02x", *p);
    } else {
      out[at++] = (char)*p;
    }
  }
  out[at] = '\0';
  return at;
}

/* Enough of pppd's vslprintf for the plug-in's messages: %s, %q, %d, %%. */
static void format_message(char* out, size_t size, const char* format, va_list args) {
  /* at is the index of the closing NUL before every round, so each piece overwrites the NUL of the
     one before. */
  size_t at = 0;
  out[0] = '\0';
  for (const char* f = format; *f != '\0' && at + 1 < size; ++f) {
    /* A '%' that ends the format has no conversion letter and is copied as it stands. */
    if (*f != '%' || f[1] == '\0') {
      out[at++] = *f;
      out[at] = '\0';
      continue;
    }
    ++f;
    if (*f == 's') {
      /* snprintf returns the length the whole text would have had, so at can pass size here; the
         check at the end of the loop brings it back. */
      at += (size_t)snprintf(out + at, size - at, "%s", va_arg(args, const char*));
    } else if (*f == 'q') {
      at = append_quoted(out, at, size, va_arg(args, const char*));
    } else if (*f == 'd') {
      at += (size_t)snprintf(out + at, size - at, "%d", va_arg(args, int));
    } else {
      /* Turns %% into one '%'. Any other letter is copied without taking an argument, so the
         arguments after it would no longer match their conversions. */
      out[at++] = *f;
      out[at] = '\0';
    }
    /* With size 1100, a text of 20 bytes at 1090 gives 1110. That becomes 1099, where snprintf put
       the NUL, and the loop ends. */
    if (at >= size) at = size - 1;
  }
}

void error(format_text format, ...) {
  va_list args;
  va_start(args, format);
  /* The count adds up over calls, while the text is that of the latest one; warn works the same
     way. */
  ++host_calls.errors;
  format_message(host_calls.error_text, sizeof host_calls.error_text, format, args);
  va_end(args);
}

void warn(format_text format, ...) {
  va_list args;
  va_start(args, format);
  ++host_calls.warnings;
  format_message(host_calls.warning_text, sizeof host_calls.warning_text, format, args);
  va_end(args);
}

/* The answer holds for every later digest call until it is replaced; host_clear_calls leaves it
   alone. */
void host_digest_answer(int result, const char* message) {
  digest_result = result;
  copy_text(digest_message, sizeof digest_message, message);
}

static int test_verify_response(int id, char* name, unsigned char* secret, int secret_len,
                                unsigned char* challenge, unsigned char* response, char* message,
                                int message_space) {
  ++host_calls.verify_response;
  host_calls.verify_id = id;
  copy_text(host_calls.verify_name, sizeof host_calls.verify_name, name);
  /* A length out of range is still recorded below, but its bytes are not copied. */
  if (secret_len >= 0 && secret_len <= MAXSECRETLEN) {
    memcpy(host_calls.verify_secret, secret, (size_t)secret_len);
  }
  host_calls.verify_secret_len = secret_len;
  /* Challenge, response and message are kept as addresses, so a test can tell whether the plug-in
     passed on the very buffers it was given. */
  host_calls.verify_challenge = challenge;
  host_calls.verify_response_bytes = response;
  host_calls.verify_message = message;
  host_calls.verify_message_space = message_space;
  shown_secret = secret;
  if (message_space > 0) snprintf(message, (size_t)message_space, "%s", digest_message);
  return digest_result;
}

/* Members not named here are zero, so verify_response is the one function that a hook can call
   through this digest. */
static struct chap_digest_type test_digest = {
    .code = CHAP_MD5,
    .verify_response = test_verify_response,
};

/* Reads what is left in the hook's stack frame, which has ended: no
 * sanitizer may object, and no call in between may reuse the frame. */
__attribute__((no_sanitize_address, noinline)) static void copy_shown_secret(void) {
  /* volatile makes the compiler carry out each read, and a plain loop is used because a call to
     memcpy could write its own frame over the bytes. */
  const volatile unsigned char* from = shown_secret;
  for (int i = 0; from != NULL && i < MAXSECRETLEN; ++i) host_calls.secret_after[i] = from[i];
}

int host_chap_verify(char* name, char* ourname, int id, unsigned char* challenge,
                     unsigned char* response, char* message, int message_space) {
  /* Without this reset, a hook that returns before the digest would have the address from an
     earlier call read again. With NULL, secret_after keeps its former content. */
  shown_secret = NULL;
  int result = chap_verify_hook(name, ourname, id, &test_digest, challenge, response, message,
                                message_space);
  /* Must directly follow the hook: any call before it could overwrite the stack that held the
     secret. */
  copy_shown_secret();
  return result;
}

void host_clear_calls(void) { memset(&host_calls, 0, sizeof host_calls); }
