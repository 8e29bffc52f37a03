// A libcorbel for the fuzz targets, held in memory: cb_call delivers nothing
// and stores, as the reply, whatever bytes the target put up to be served.
// Each of its failures can be provoked, and it counts its objects.
#ifndef TESTS_FUZZ_SERVED_CORBEL_H
#define TESTS_FUZZ_SERVED_CORBEL_H

#include <cstdint>
#include <string>

namespace served_corbel {

struct Script {
  bool fail_create = false;
  bool fail_write = false;
  int32_t call_result = 0;  // cb_call's result; the reply is stored only for 0
  std::string reply;        // may hold zero bytes
};

// What the last call was given.
struct LastCall {
  std::string service;
  std::string method;
  std::string request;
  int32_t timeout = 0;
  int32_t flags = 0;
  bool called = false;
};

extern Script script;
extern LastCall last_call;
extern int objects_live;

}  // namespace served_corbel

#endif
