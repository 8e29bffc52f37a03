// Declarations of the network utility library (libpellor-utils, libhalyard):
// the only way the programs reach it.
#ifndef NM_COMMON_NM_UTILS_H
#define NM_COMMON_NM_UTILS_H

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "easylogging++.h"

// Selects the daemon socket of connect_unix_cli; 1 names kestrad.
typedef int32_t UNIX_CLI_TYPE;

// Text of the client's first record.
extern const std::string SEPARATE_LINE;

// Sets up the loggers "default" (a file named after name) and "other"
// (standard error). Call once, before the first record.
int INITIALIZE_LOG(char const* name);

// One request/reply exchange with the daemon that type names.
// Returns 0, or -1 no socket, -2 write failed, -3 read failed, -4 bad type.
int connect_unix_cli(std::string& reply, UNIX_CLI_TYPE const& type, char const* request,
                     bool no_wait, bool debug);

// Device-information lookups: 0 found (id or ifname written), -1 bad file,
// -2 no entry; nothing is written unless found.
int get_wan_id_by_ifname(unsigned char& id, char const* ifname, char const* path);
int get_wan_ifname_by_id(std::string& ifname, unsigned char id, char const* path);

// Compact JSON text: no white space, no trailing newline.
std::string json_fast_write(Json::Value value);

int split_into_vector(std::string const& text, char delimiter, std::vector<std::string>& parts);

#endif
