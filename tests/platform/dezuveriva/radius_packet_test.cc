// The RADIUS packets against vectors computed apart from this code (Python's
// hashlib and hmac, and RFC 2865's own example), and every malformed reply
// refused.
#include "radius_packet.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using dezuveriva::radius::Authenticator;
using dezuveriva::radius::Bytes;
using dezuveriva::radius::Fault;

// Takes two digits a byte, so "0dbe" gives 0x0d and 0xbe. An odd last digit is left out, and the
// bound i + 1 keeps an empty string from wrapping round.
Bytes from_hex(const std::string& hex) {
  Bytes bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The copy has no bound of its own, so the text must not be longer than the authenticator: 32
// digits for 16 bytes. Fewer would leave zeros at the end.
Authenticator authenticator_of(const std::string& hex) {
  Bytes bytes = from_hex(hex);
  Authenticator a{};
  std::copy(bytes.begin(), bytes.end(), a.begin());
  return a;
}

// The expected bytes in this file were computed with this secret and the two authenticators below,
// so changing one of them spoils the vectors.
const std::string kSecret = "s3cr3t-for-tests";
const Authenticator kCounting = authenticator_of("000102030405060708090a0b0c0d0e0f");
const Authenticator kRequest = authenticator_of("a1b2c3d4e5f60718293a4b5c6d7e8f90");

TEST(RadiusPacket, UserPasswordIsHiddenAsRfc2865Says) {
  struct Case {
    std::string password;
    std::string secret;
    Authenticator request;
    std::string hidden;
  };
  // The password is padded with zeros to blocks of 16 bytes, and each block after the first
  // depends on the hidden block before it. The lengths test the edges: 1 and 10 bytes fill one
  // block, 16 fill it exactly with no extra block, 17 need two, and 128 make the full eight.
  const Case cases[] = {
      // RFC 2865 7.1's Access-Request.
      {"arctangent", "xyzzy5461", authenticator_of("0f403f9473978057bd83d5cb98f4227a"),
       "0dbe708d93d413ce3196e43f782a0aee"},
      {"a", kSecret, kCounting, "ba923f368becaa6ff3a129a1551de8b1"},
      {std::string(16, 'b'), kSecret, kCounting, "b927d8e26de0116440744ec36c1e392a"},
      {std::string(17, 'c'), kSecret, kCounting,
       "b8965d362d936f79bdc3eb5700b57930bc87f2116d1d2318fb2c815b4bb0d7f1"},
      {[] {
         // Eight rounds of 16 characters give the 128 bytes that are the limit.
         std::string p;
         for (int i = 0; i < 8; ++i) p += "0123456789abcdef";
         return p;
       }(),
       kSecret, kCounting,
       "ebc40c667ac53a2de699e95600b27f35ae20a2e9637e6878e7fc3039b342932fd3a5ef49d0868a39c8ad6359e5"
       "dab5202c7217254b18d30212b7f80897d64cb11a2bb60e4a0a9e2cb6aaffcb98ade5b11cf21887e4dbb5b09006"
       "e464aeb6fe605bd188b82280a6fe1e5acbe662df1bcb658eb56f3b9473b74c66248bd99122ae"},
  };
  for (const Case& c : cases) {
    Bytes hidden;
    ASSERT_TRUE(dezuveriva::radius::hide_password(c.password, c.secret, c.request, &hidden))
        << c.password.size() << " bytes";
    EXPECT_EQ(hidden, from_hex(c.hidden)) << c.password.size() << " bytes";
  }
}

TEST(RadiusPacket, PasswordsThatRadiusCannotCarryAreRefused) {
  // 129 is the first length over the limit. 192 is a whole number of blocks, which shows that the
  // limit counts and not the block size.
  for (size_t size : {size_t{0}, size_t{129}, size_t{192}}) {
    // Filled beforehand, so that the check for emptiness proves that a refusal clears the output.
    Bytes hidden = {1, 2, 3};
    EXPECT_FALSE(
        dezuveriva::radius::hide_password(std::string(size, 'p'), kSecret, kCounting, &hidden))
        << size;
    EXPECT_TRUE(hidden.empty()) << size;
  }
}

TEST(RadiusPacket, AccessRequestAndStatusServerCarryTheirMessageAuthenticatorFirst) {
  Bytes packet;
  ASSERT_TRUE(dezuveriva::radius::access_request(0x2a, kRequest, kSecret, "alice", "open sesame",
                                                 "nas-1", &packet));
  // The length field 0x0046 is 70 bytes: header 20, Message-Authenticator 18, User-Name 7, hidden
  // password 18 and NAS-Identifier 7. The Message-Authenticator, type 0x50, comes straight after
  // the header.
  EXPECT_EQ(packet, from_hex("012a0046a1b2c3d4e5f60718293a4b5c6d7e8f9050124af9db2224a861f05f45f47"
                             "072644a5e0107616c696365021295215cf5ffdbf3a932edbb800e15be6020076e61"
                             "732d31"));
  // The vector still holds the first packet, so the comparison also shows that old content is
  // replaced and not added to.
  ASSERT_TRUE(dezuveriva::radius::status_server(7, kRequest, kSecret, "nas-1", &packet));
  // With no user and no password the length is 20 + 18 + 7 = 45, or 0x002d.
  EXPECT_EQ(packet, from_hex("0c07002da1b2c3d4e5f60718293a4b5c6d7e8f905012498c19ea0ccf208a117f143"
                             "16d3213d620076e61732d31"));
}

// An attribute's length byte also counts the type and itself, so 255 - 2 = 253 bytes is the most a
// value can have. The password has its own limit of 128.
TEST(RadiusPacket, AccessRequestRefusesValuesThatAnAttributeCannotHold) {
  struct Case {
    std::string user, password, nas;
    bool made;
  };
  const Case cases[] = {
      {"alice", "pw", "nas", true},
      {std::string(253, 'u'), std::string(128, 'p'), std::string(253, 'n'), true},
      {"", "pw", "nas", false},
      {std::string(254, 'u'), "pw", "nas", false},
      {"alice", "", "nas", false},
      {"alice", std::string(129, 'p'), "nas", false},
      {"alice", "pw", "", false},
      {"alice", "pw", std::string(254, 'n'), false},
  };
  for (const Case& c : cases) {
    Bytes packet;
    EXPECT_EQ(dezuveriva::radius::access_request(1, kRequest, kSecret, c.user, c.password, c.nas,
                                                 &packet),
              c.made)
        << c.user.size() << "/" << c.password.size() << "/" << c.nas.size();
  }
}

// Replies to the Access-Request of identifier 0x2a and kRequest, computed
// with Python: the good ones, then ones that are well formed but wrong.
const char kAccept[] =
    "022a002f4a816a71df406adfd2327b0e81a9433f5012ffb2720aa53cb8cd1ab6ed4838113e51120977656c636f6d6"
    "5";

// Changes one byte and leaves both authenticators as they were, so a reply edited this way must
// fail one check or another.
Bytes edited(const std::string& hex, size_t at, uint8_t value) {
  Bytes bytes = from_hex(hex);
  bytes[at] = value;
  return bytes;
}

Bytes first_bytes(const std::string& hex, size_t count) {
  Bytes bytes = from_hex(hex);
  bytes.resize(count);
  return bytes;
}

// Only the low byte of Length is written, which is enough while the reply stays under 256 bytes,
// as here: 47 + 18 = 65. The authenticators are not made anew, since a bad attribute is reported
// before they are checked.
Bytes with_attribute(const std::string& hex, const Bytes& attribute) {
  Bytes bytes = from_hex(hex);
  bytes.insert(bytes.end(), attribute.begin(), attribute.end());
  bytes[3] = static_cast<uint8_t>(bytes.size());
  return bytes;
}

// Many of these replies break more than one rule, so the expected fault also fixes the order of
// the checks: layout and code come before the Response Authenticator, and that comes before the
// Message-Authenticator.
TEST(RadiusPacket, EveryReplyThatFailsACheckIsRefused) {
  struct Case {
    const char* name;
    Bytes reply;
    Fault fault;
    uint8_t code;  // when the reply passes
    // The identifier and the authenticator of the request default to those the vectors were made
    // for; only the two cases about another request set them.
    uint8_t id = 0x2a;
    Authenticator request = kRequest;
  };
  // The datagram is longer than the Length it states, so the refusal comes from the limit of 4096
  // and not from a Length past the end.
  Bytes longest = from_hex(kAccept);
  longest.resize(4200, 0);
  longest[2] = 0x10;
  longest[3] = 0x01;  // Length 4097
  // Length still says 47 while 50 bytes arrive. The extra bytes must be left out of the hashes
  // too, or the good reply would fail.
  Bytes padded = from_hex(kAccept);
  padded.insert(padded.end(), {0, 0, 0});
  // The offsets refer to the 47 bytes of kAccept: header 0 to 19, Message-Authenticator from 20
  // with its length at 21, Reply-Message from 38 with its length, 9, at 39. A 10 there ends at 38
  // + 10 = 48, one byte past the end. The last case has a valid Response Authenticator around a
  // wrong Message-Authenticator, so only the second check can catch it.
  const Case cases[] = {
      {"Access-Accept", from_hex(kAccept), Fault::kNone, 2},
      {"Access-Accept, Message-Authenticator last",
       from_hex("022a002f8d631ebe6348c5f80b0da2708e768ab2120977656c636f6d655012586e691e7b7baf86b3af"
                "f5529cd880bd"),
       Fault::kNone, 2},
      {"Access-Reject",
       from_hex("032a0026cc62b09fc7094de990dd7601bee4339850123635e926e4bace73c7cc9cee0c81c9c1"),
       Fault::kNone, 3},
      {"Access-Challenge",
       from_hex("0b2a002dc1ace18a85bea8e8f4b975b67eb1bd4e5012ff71b64bd9f0bf8b778944e240ef6d2a180773"
                "74617465"),
       Fault::kNone, 11},
      {"padding past Length", padded, Fault::kNone, 2},
      {"19 bytes", first_bytes(kAccept, 19), Fault::kShort, 0},
      {"Length under a header", edited(kAccept, 3, 19), Fault::kBadLength, 0},
      {"Length past the datagram", edited(kAccept, 3, 48), Fault::kBadLength, 0},
      {"Length over 4096", longest, Fault::kBadLength, 0},
      {"attribute past the end", edited(kAccept, 39, 10), Fault::kBadAttribute, 0},
      {"attribute of 1 byte", edited(kAccept, 39, 1), Fault::kBadAttribute, 0},
      {"attribute of 0 bytes", edited(kAccept, 39, 0), Fault::kBadAttribute, 0},
      {"Message-Authenticator of 17 bytes", edited(kAccept, 21, 17), Fault::kBadAttribute, 0},
      {"two Message-Authenticators",
       with_attribute(kAccept, Bytes{80, 18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       Fault::kBadAttribute, 0},
      {"half an attribute header", with_attribute(kAccept, Bytes{18}), Fault::kBadAttribute, 0},
      {"unknown code",
       from_hex(
           "052a002f496e694f52fc05c6f96a54e3ed1d798350127712b08208bfe712baf5fae79680f95412097765"
           "6c636f6d65"),
       Fault::kUnknownCode, 0},
      {"Access-Request as a reply", edited(kAccept, 0, 1), Fault::kUnknownCode, 0},
      {"another identifier", from_hex(kAccept), Fault::kWrongIdentifier, 0, 0x2b},
      {"another request's authenticator", from_hex(kAccept), Fault::kBadResponseAuthenticator, 0,
       0x2a, kCounting},
      {"a changed Response Authenticator", edited(kAccept, 4, 0x4b),
       Fault::kBadResponseAuthenticator, 0},
      {"a changed attribute", edited(kAccept, 42, 'L'), Fault::kBadResponseAuthenticator, 0},
      {"made with another secret",
       from_hex("022a002fe35d4752de1155ab1980abaf4e20396c5012e4175ca30d52c4a0011ec4fb68f72df0120977"
                "656c636f6d65"),
       Fault::kBadResponseAuthenticator, 0},
      {"no Message-Authenticator",
       from_hex("022a001de4e2adbe90d935d8ec26ddce800a6e13120977656c636f6d65"),
       Fault::kNoMessageAuthenticator, 0},
      {"Message-Authenticator with another secret",
       from_hex(
           "022a002f59ce740ee5fe2ea81be88f62dd7b8e5c5012e4175ca30d52c4a0011ec4fb68f72df012097765"
           "6c636f6d65"),
       Fault::kBadMessageAuthenticator, 0},
  };
  for (const Case& c : cases) {
    // Starts at 0, which each refused case also expects afterwards: a code must not be handed out
    // for a reply that failed.
    uint8_t code = 0;
    EXPECT_EQ(dezuveriva::radius::check_reply(c.reply.data(), c.reply.size(), c.id, c.request,
                                              kSecret, &code),
              c.fault)
        << c.name << ": " << dezuveriva::radius::fault_text(c.fault);
    EXPECT_EQ(code, c.code) << c.name;
  }
}

// The same bytes pass in the table above, so the secret alone makes the difference. It goes into
// both authenticators, and the Response Authenticator is the one reported.
TEST(RadiusPacket, TheSameReplyFailsWithAnotherSecret) {
  Bytes reply = from_hex(kAccept);
  uint8_t code = 0;
  EXPECT_EQ(dezuveriva::radius::check_reply(reply.data(), reply.size(), 0x2a, kRequest,
                                            kSecret + "x", &code),
            Fault::kBadResponseAuthenticator);
  EXPECT_EQ(code, 0);
}

}  // namespace
