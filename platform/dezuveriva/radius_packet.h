// RADIUS packets as the service sends and takes them (RFC 2865): the
// Access-Request with its User-Password hidden, Status-Server (RFC 5997), a
// Message-Authenticator (RFC 3579) on each, and the checks that a reply must
// pass before it counts. Nothing here logs, keeps state or blocks.
#ifndef PLATFORM_DEZUVERIVA_RADIUS_PACKET_H
#define PLATFORM_DEZUVERIVA_RADIUS_PACKET_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dezuveriva {
namespace radius {

enum Code : uint8_t {
  kAccessRequest = 1,
  kAccessAccept = 2,
  kAccessReject = 3,
  kAccessChallenge = 11,
  kStatusServer = 12,
};

enum Type : uint8_t {
  kUserName = 1,
  kUserPassword = 2,
  kNasIdentifier = 32,
  kMessageAuthenticator = 80,
};

const size_t kHeaderSize = 20;
const size_t kMaxPacket = 4096;
// What User-Password can carry; User-Name and NAS-Identifier hold at most an
// attribute's value.
const size_t kMaxPassword = 128;
const size_t kMaxValue = 253;

using Authenticator = std::array<uint8_t, 16>;
using Bytes = std::vector<uint8_t>;

// Clears the bytes before their storage goes: a packet holds the hidden
// password, whose key is the secret.
void wipe(Bytes* bytes);

// A Request Authenticator from OpenSSL's generator; false when it fails.
bool random_authenticator(Authenticator* out);

// The password padded with zeros to whole 16-byte blocks, each XORed with
// MD5(secret + the block before, the Request Authenticator for the first).
// False for an empty password or one over 128 bytes.
bool hide_password(const std::string& password, const std::string& secret,
                   const Authenticator& request, Bytes* hidden);

// An Access-Request: Message-Authenticator first, then User-Name,
// User-Password and NAS-Identifier. False when a value cannot be carried
// (empty, or longer than its attribute allows).
bool access_request(uint8_t id, const Authenticator& request, const std::string& secret,
                    const std::string& user, const std::string& password,
                    const std::string& nas_identifier, Bytes* packet);

// A Status-Server: Message-Authenticator and NAS-Identifier.
bool status_server(uint8_t id, const Authenticator& request, const std::string& secret,
                   const std::string& nas_identifier, Bytes* packet);

// What is wrong with a reply, in the order the checks run.
enum class Fault {
  kNone,
  kShort,                     // less than a header
  kBadLength,                 // its Length under 20, over 4096 or past the datagram
  kBadAttribute,              // an attribute under 2 bytes or past the end, a second
                              // Message-Authenticator or one not of 18 bytes
  kUnknownCode,               // none of Access-Accept, -Reject, -Challenge
  kWrongIdentifier,           // not the request's
  kBadResponseAuthenticator,  // not MD5 of the reply, the request's and the secret
  kNoMessageAuthenticator,
  kBadMessageAuthenticator,
};

const char* fault_text(Fault fault);

// The reply to the request of identifier id and Request Authenticator
// request; kNone, with its code in *code, when it passes every check. Bytes
// past its Length are padding (RFC 2865) and ignored.
Fault check_reply(const uint8_t* data, size_t size, uint8_t id, const Authenticator& request,
                  const std::string& secret, uint8_t* code);

}  // namespace radius
}  // namespace dezuveriva

#endif
