// The identity queries' own pieces, internal to the plug-in (neither
// installed nor exported): the tool's answer as the queries take it apart,
// and the queries against a tool at any path. The exported queries
// (tavio_query.h) are these with the appliance's tool, TAVIOC_PATH; the
// tests of a tool that is absent or cannot be run, the benchmark and the
// fuzz target use them with tools and answers of their own.
#ifndef VPNAUTH_TAVIO_TOOL_H
#define VPNAUTH_TAVIO_TOOL_H

#include <stddef.h>
#include <stdint.h>

namespace tavio {

// Only this much of the tool's answer is looked at; the rest is never read.
constexpr size_t kOutputMax = 2048;

// The tool's answer, held with a zero byte after it.
struct ToolOutput {
  char text[kOutputMax + 1];
  size_t length;
};

// Finds field number index (from 0) of text split at commas, where empty
// runs between commas are no fields.
bool find_field(const char* text, int index, const char** start, size_t* length);

// Copies at most size - 1 bytes of src into dest, zero-filled to size, one
// final line feed dropped; nothing when size is 0.
void copy_result(const char* src, size_t length, char* dest, size_t size);

// tavio_uuid_to_id, tavio_get_device_name and tavio_get_nat_nic with the
// tool at tool_path.
int32_t uuid_to_id(const char* tool_path, const char* uuid, char* dest, size_t size);
int32_t device_name(const char* tool_path, const char* uuid, char* dest, size_t size);
int32_t nat_nic(const char* tool_path, const char* uuid, char* dest, size_t size);

}  // namespace tavio

#endif
