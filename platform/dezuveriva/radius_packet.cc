/*
 * Builds the requests the client sends and checks the replies to them, with OpenSSL for the
 * digests. A request grows in one Bytes buffer: start_packet lays down the header and a zeroed
 * Message-Authenticator, the other attributes follow, and sign must come last because it covers
 * them all. The Request Authenticator and the secret tie both directions together, so check_reply
 * has to get the same pair that built the request. When a digest cannot be computed, a request
 * fails to build and a reply counts as not matching.
 */
#include "radius_packet.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string.h>

#include <initializer_list>

namespace dezuveriva {
namespace radius {

namespace {

const size_t kDigest = 16;
const size_t kAuthenticatorAt = 4;
const size_t kMessageAuthenticatorSize = 2 + kDigest;

struct Piece {
  const void* data;
  size_t size;
};

bool md5(std::initializer_list<Piece> pieces, uint8_t out[kDigest]) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context != nullptr && EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1;
  for (const Piece& piece : pieces) {
    ok = ok && EVP_DigestUpdate(context, piece.data, piece.size) == 1;
  }
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, out, &length) == 1 && length == kDigest;
  EVP_MD_CTX_free(context);
  return ok;
}

bool hmac_md5(const std::string& secret, const uint8_t* data, size_t size, uint8_t out[kDigest]) {
  unsigned int length = 0;
  return HMAC(EVP_md5(), secret.data(), static_cast<int>(secret.size()), data, size, out,
              &length) != nullptr &&
         length == kDigest;
}

// The length byte counts the type and itself: a 5-byte value is written with 7. size must be at
// most 253, since 254 would wrap to 0.
void put_attribute(Bytes* packet, uint8_t type, const void* value, size_t size) {
  packet->push_back(type);
  packet->push_back(static_cast<uint8_t>(2 + size));
  const uint8_t* bytes = static_cast<const uint8_t*>(value);
  packet->insert(packet->end(), bytes, bytes + size);
}

// The header and a zeroed Message-Authenticator, its value filled in by
// sign() once the packet is whole.
void start_packet(Bytes* packet, uint8_t code, uint8_t id, const Authenticator& request) {
  wipe(packet);
  packet->reserve(kHeaderSize + kMessageAuthenticatorSize);
  packet->push_back(code);
  packet->push_back(id);
  packet->push_back(0);
  packet->push_back(0);
  packet->insert(packet->end(), request.begin(), request.end());
  const uint8_t zeros[kDigest] = {};
  put_attribute(packet, kMessageAuthenticator, zeros, sizeof zeros);
}

// The Length goes in before the HMAC, which covers it, high byte first: 300 becomes 1 and 44. The
// result replaces the zeros at kHeaderSize + 2, a place that holds because start_packet puts that
// attribute first. So a packet is signed once, after its last attribute.
bool sign(Bytes* packet, const std::string& secret) {
  if (packet->size() > kMaxPacket) {
    return false;
  }
  (*packet)[2] = static_cast<uint8_t>(packet->size() >> 8);
  (*packet)[3] = static_cast<uint8_t>(packet->size() & 0xff);
  return hmac_md5(secret, packet->data(), packet->size(), packet->data() + kHeaderSize + 2);
}

bool carried(const std::string& value) { return !value.empty() && value.size() <= kMaxValue; }

// Where the attributes of data[0, length) are well formed, the offset of the
// one Message-Authenticator (0 when there is none).
Fault walk_attributes(const uint8_t* data, size_t length, size_t* authenticator_at) {
  *authenticator_at = 0;
  for (size_t at = kHeaderSize; at < length;) {
    // Two bytes must be left before the length is read. A length of 0 would stall the loop, and
    // one beyond the rest would lead outside the packet.
    if (length - at < 2 || data[at + 1] < 2 || data[at + 1] > length - at) {
      return Fault::kBadAttribute;
    }
    if (data[at] == kMessageAuthenticator) {
      // The fixed size of 18 lets message_authenticator_matches clear and compare 16 bytes at this
      // offset without leaving the attribute.
      if (*authenticator_at != 0 || data[at + 1] != kMessageAuthenticatorSize) {
        return Fault::kBadAttribute;
      }
      *authenticator_at = at;
    }
    at += data[at + 1];
  }
  return Fault::kNone;
}

bool response_authenticator_matches(const uint8_t* data, size_t length,
                                    const Authenticator& request, const std::string& secret) {
  // The digest puts the request's authenticator where the reply has its own, so a reply to another
  // request fails even with the right secret. CRYPTO_memcmp takes the same time wherever the bytes
  // differ.
  uint8_t expected[kDigest];
  return md5({{data, kAuthenticatorAt},
              {request.data(), request.size()},
              {data + kHeaderSize, length - kHeaderSize},
              {secret.data(), secret.size()}},
             expected) &&
         CRYPTO_memcmp(expected, data + kAuthenticatorAt, kDigest) == 0;
}

// Computed over the reply with the Request Authenticator in its place and
// the attribute's value zeroed (RFC 3579 3.2).
bool message_authenticator_matches(const uint8_t* data, size_t length, size_t at,
                                   const Authenticator& request, const std::string& secret) {
  // Works on a copy, as the received bytes must keep the value to compare with.
  Bytes copy(data, data + length);
  memcpy(copy.data() + kAuthenticatorAt, request.data(), request.size());
  memset(copy.data() + at + 2, 0, kDigest);
  uint8_t expected[kDigest];
  return hmac_md5(secret, copy.data(), copy.size(), expected) &&
         CRYPTO_memcmp(expected, data + at + 2, kDigest) == 0;
}

}  // namespace

void wipe(Bytes* bytes) {
  if (!bytes->empty()) {
    OPENSSL_cleanse(bytes->data(), bytes->size());
  }
  bytes->clear();
}

bool random_authenticator(Authenticator* out) {
  return RAND_bytes(out->data(), static_cast<int>(out->size())) == 1;
}

bool hide_password(const std::string& password, const std::string& secret,
                   const Authenticator& request, Bytes* hidden) {
  wipe(hidden);
  if (password.empty() || password.size() > kMaxPassword) {
    return false;
  }
  // Rounds up to whole blocks, the padding staying zero: 20 bytes make (20 + 15) / 16 = 2 blocks,
  // so 32 bytes.
  const size_t blocks = (password.size() + kDigest - 1) / kDigest;
  hidden->assign(blocks * kDigest, 0);
  memcpy(hidden->data(), password.data(), password.size());
  uint8_t key[kDigest];
  bool ok = true;
  // Works in place from front to back: each block is XORed with a digest of the secret and the
  // block before it, already hidden, or the Request Authenticator for the first. Another order
  // would feed plain text into the chain.
  for (size_t block = 0; ok && block < blocks; ++block) {
    const uint8_t* before = block == 0 ? request.data() : hidden->data() + (block - 1) * kDigest;
    ok = md5({{secret.data(), secret.size()}, {before, kDigest}}, key);
    for (size_t i = 0; i < kDigest; ++i) {
      (*hidden)[block * kDigest + i] ^= key[i];
    }
  }
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) {
    wipe(hidden);
  }
  return ok;
}

bool access_request(uint8_t id, const Authenticator& request, const std::string& secret,
                    const std::string& user, const std::string& password,
                    const std::string& nas_identifier, Bytes* packet) {
  Bytes hidden;
  // These checks run before packet is touched. request goes into both the hidden password and the
  // header, as the server needs the same value to undo the hiding.
  if (!carried(user) || !carried(nas_identifier) ||
      !hide_password(password, secret, request, &hidden)) {
    return false;
  }
  start_packet(packet, kAccessRequest, id, request);
  put_attribute(packet, kUserName, user.data(), user.size());
  put_attribute(packet, kUserPassword, hidden.data(), hidden.size());
  put_attribute(packet, kNasIdentifier, nas_identifier.data(), nas_identifier.size());
  wipe(&hidden);
  return sign(packet, secret);
}

bool status_server(uint8_t id, const Authenticator& request, const std::string& secret,
                   const std::string& nas_identifier, Bytes* packet) {
  if (!carried(nas_identifier)) {
    return false;
  }
  start_packet(packet, kStatusServer, id, request);
  put_attribute(packet, kNasIdentifier, nas_identifier.data(), nas_identifier.size());
  return sign(packet, secret);
}

const char* fault_text(Fault fault) {
  switch (fault) {
    case Fault::kNone:
      return "none";
    case Fault::kShort:
      return "shorter than a header";
    case Fault::kBadLength:
      return "bad Length";
    case Fault::kBadAttribute:
      return "malformed attribute";
    case Fault::kUnknownCode:
      return "unknown code";
    case Fault::kWrongIdentifier:
      return "wrong identifier";
    case Fault::kBadResponseAuthenticator:
      return "wrong Response Authenticator";
    case Fault::kNoMessageAuthenticator:
      return "no Message-Authenticator";
    case Fault::kBadMessageAuthenticator:
      return "wrong Message-Authenticator";
  }
  return "unknown fault";
}

// Goes from structure to digests, because the digests rely on the length and the offset checked
// first. code is written for kNone alone.
Fault check_reply(const uint8_t* data, size_t size, uint8_t id, const Authenticator& request,
                  const std::string& secret, uint8_t* code) {
  if (size < kHeaderSize) {
    return Fault::kShort;
  }
  const size_t length = static_cast<size_t>(data[2]) << 8 | data[3];
  // Bytes past Length are allowed and ignored; a datagram shorter than its Length is refused.
  if (length < kHeaderSize || length > kMaxPacket || length > size) {
    return Fault::kBadLength;
  }
  size_t authenticator_at = 0;
  Fault fault = walk_attributes(data, length, &authenticator_at);
  if (fault != Fault::kNone) {
    return fault;
  }
  if (data[0] != kAccessAccept && data[0] != kAccessReject && data[0] != kAccessChallenge) {
    return Fault::kUnknownCode;
  }
  if (data[1] != id) {
    return Fault::kWrongIdentifier;
  }
  if (!response_authenticator_matches(data, length, request, secret)) {
    return Fault::kBadResponseAuthenticator;
  }
  // Tested after the Response Authenticator, so this fault means a reply whose other digest was
  // right.
  if (authenticator_at == 0) {
    return Fault::kNoMessageAuthenticator;
  }
  if (!message_authenticator_matches(data, length, authenticator_at, request, secret)) {
    return Fault::kBadMessageAuthenticator;
  }
  *code = data[0];
  return Fault::kNone;
}

}  // namespace radius
}  // namespace dezuveriva
