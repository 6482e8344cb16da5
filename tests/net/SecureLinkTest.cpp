// The secure link: its handshake between two sides and under faults and a man in the
// middle, the message codec, the identity helpers, and the packet and frame ciphers.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "net/NoiseXX.h"
#include "net/SecureChannel.h"
#include "net/SecureHandshake.h"
#include "wire/SecureHandshakeMessage.h"

namespace tandrel::net {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Role = SecureHandshake::Role;
using wire::SecureHandshakeMessage;

Bytes AsBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

const Bytes Prologue = AsBytes("a handshake request as sent");

// Runs the three steps between the two, `change` applied to each message on the way.
void Exchange(SecureHandshake& client, SecureHandshake& server,
              const std::function<void(SecureHandshakeMessage&)>& change = {}) {
  auto pass = [&](SecureHandshake& from, SecureHandshake& to) {
    std::optional<SecureHandshakeMessage> message = from.Next();
    if (!message) return false;
    if (change) change(*message);
    return to.Read(*message);
  };
  pass(client, server) && pass(server, client) && pass(client, server);
}

bool SameKeys(const SessionKeys& a, const SessionKeys& b) {
  return a.PacketSend == b.PacketSend && a.PacketReceive == b.PacketReceive && a.LinkSend == b.LinkSend &&
         a.LinkReceive == b.LinkReceive;
}

bool Mirrored(const SessionKeys& a, const SessionKeys& b) {
  return a.PacketSend == b.PacketReceive && a.PacketReceive == b.PacketSend && a.LinkSend == b.LinkReceive &&
         a.LinkReceive == b.LinkSend;
}

class SecureHandshakeTest : public ::testing::Test {
 protected:
  IdentityKeyPair clientIdentity = NewIdentityKeyPair();
  IdentityKeyPair serverIdentity = NewIdentityKeyPair();
  SecureHandshake client{Role::Initiator, clientIdentity, Prologue};
  SecureHandshake server{Role::Responder, serverIdentity, Prologue};
};

TEST_F(SecureHandshakeTest, BothSidesAgreeOnCodeKeysAndEachOthersIdentity) {
  EXPECT_EQ(server.Next(), std::nullopt) << "the client starts";
  std::optional<SecureHandshakeMessage> step1 = client.Next();
  ASSERT_TRUE(step1);
  EXPECT_EQ(client.Next(), std::nullopt) << "one step 1 only";
  ASSERT_TRUE(server.Read(*step1));
  std::optional<SecureHandshakeMessage> step2 = server.Next();
  ASSERT_TRUE(step2);
  EXPECT_EQ(client.PeerIdentity(), PublicKey{});
  ASSERT_TRUE(client.Read(*step2));
  EXPECT_EQ(client.PeerIdentity(), serverIdentity.Public) << "known to the client once step 2 was read";
  EXPECT_EQ(server.PeerIdentity(), PublicKey{});
  std::optional<SecureHandshakeMessage> step3 = client.Next();
  ASSERT_TRUE(step3);
  ASSERT_TRUE(server.Read(*step3));

  for (const auto& message : {*step1, *step2, *step3})
    EXPECT_EQ(message.Body.size(), wire::SecureHandshakeBodySize(message.Step)) << int(message.Step);
  ASSERT_TRUE(client.Done() && server.Done());
  EXPECT_FALSE(client.Failed() || server.Failed());
  EXPECT_EQ(server.PeerIdentity(), clientIdentity.Public);
  EXPECT_EQ(client.PairingCode(), server.PairingCode());
  EXPECT_LE(client.PairingCode(), 999999u);
  const SessionKeys keys = client.Keys();
  EXPECT_TRUE(Mirrored(keys, server.Keys()));
  const std::vector<SymmetricKey> all{keys.PacketSend, keys.PacketReceive, keys.LinkSend, keys.LinkReceive};
  for (std::size_t i = 0; i < all.size(); ++i)
    for (std::size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]) << i << " " << j;
  // The server's identity crosses sealed: its public key is not in step 2 as it stands.
  const auto& body = step2->Body;
  EXPECT_EQ(std::search(body.begin(), body.end(), serverIdentity.Public.begin(), serverIdentity.Public.end()),
            body.end());
}

TEST_F(SecureHandshakeTest, SecondHandshakeOfTheSamePairHasItsOwnKeys) {
  Exchange(client, server);
  SecureHandshake again{Role::Initiator, clientIdentity, Prologue};
  SecureHandshake againServer{Role::Responder, serverIdentity, Prologue};
  Exchange(again, againServer);
  ASSERT_TRUE(client.Done() && again.Done() && againServer.Done());
  EXPECT_FALSE(SameKeys(client.Keys(), again.Keys()));
}

// A byte changed at an offset of one step's body: nothing completes on the server.
TEST_F(SecureHandshakeTest, TamperedByteInAnyStepFails) {
  struct Case {
    std::uint8_t step;
    std::size_t offset;
  };
  const Case cases[] = {
      {1, 0}, {1, 31}, {1, 40},                       // ephemeral key, commitment
      {2, 0}, {2, 40}, {2, 79}, {2, 100}, {2, 127},   // ephemeral, sealed identity, sealed nonce, tag
      {3, 0}, {3, 47}, {3, 60}, {3, 95},              // sealed identity, its tag, sealed nonce, tag
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "step " << int(c.step) << " offset " << c.offset);
    SecureHandshake a{Role::Initiator, clientIdentity, Prologue};
    SecureHandshake b{Role::Responder, serverIdentity, Prologue};
    Exchange(a, b, [&](SecureHandshakeMessage& m) {
      if (m.Step == c.step) m.Body[c.offset] ^= 0x01;
    });
    EXPECT_FALSE(b.Done());
    EXPECT_TRUE(a.Failed() || b.Failed());
    EXPECT_EQ(b.PeerIdentity(), PublicKey{});
    EXPECT_EQ(b.Keys().PacketSend, SymmetricKey{});
  }
}

TEST_F(SecureHandshakeTest, ChangedPrologueFailsAtTheClient) {
  Bytes other = Prologue;
  other.back() ^= 0x20;
  SecureHandshake b{Role::Responder, serverIdentity, other};
  Exchange(client, b);
  EXPECT_TRUE(client.Failed());
  EXPECT_FALSE(b.Done());
}

// Messages out of turn: each script of (reader, message) pairs, the last one refused; the
// side that refused takes nothing more, not even the message that was due.
TEST_F(SecureHandshakeTest, StepsOutOfOrderFail) {
  struct Case {
    const char* name;
    std::function<bool(SecureHandshake& client, SecureHandshake& server)> run;
  };
  const Case cases[] = {
      {"step 3 first to the server",
       [](SecureHandshake& c, SecureHandshake& s) {
         SecureHandshakeMessage forged{3, Bytes(96, 7)};
         return !s.Read(forged) && s.Failed() && !s.Read(*c.Next());
       }},
      {"step 2 to the server",
       [](SecureHandshake& c, SecureHandshake& s) {
         SecureHandshakeMessage m = *c.Next();
         return s.Read(m) && !s.Read(*s.Next()) && s.Failed();
       }},
      {"step 1 twice",
       [](SecureHandshake& c, SecureHandshake& s) {
         SecureHandshakeMessage m = *c.Next();
         return s.Read(m) && !s.Read(m) && s.Failed() && !s.Next();
       }},
      {"step 1 again after step 2",
       [](SecureHandshake& c, SecureHandshake& s) {
         SecureHandshakeMessage m = *c.Next();
         return s.Read(m) && s.Next() && !s.Read(m) && s.Failed();
       }},
      {"step 2 to a client that sent nothing",
       [this](SecureHandshake& c, SecureHandshake& s) {
         SecureHandshake other{Role::Initiator, clientIdentity, Prologue};
         s.Read(*other.Next());
         return !c.Read(*s.Next()) && c.Failed() && !c.Next();
       }},
      {"step 1 to a client",
       [](SecureHandshake& c, SecureHandshake&) {
         SecureHandshakeMessage m = *c.Next();
         return !c.Read(m) && c.Failed() && !c.Next();
       }},
      {"a step with another step's body",
       [](SecureHandshake& c, SecureHandshake& s) {
         SecureHandshakeMessage m = *c.Next();
         m.Step = 3;
         return !s.Read(m) && s.Failed();
       }},
  };
  for (const Case& c : cases) {
    SecureHandshake a{Role::Initiator, clientIdentity, Prologue};
    SecureHandshake b{Role::Responder, serverIdentity, Prologue};
    EXPECT_TRUE(c.run(a, b)) << c.name;
    EXPECT_FALSE(a.Done() && b.Done()) << c.name;
  }
}

// An eavesdropper's capture of a whole handshake, played into a server of the same
// identity: step 1 is taken (it proves nothing yet), the captured step 3 is not.
TEST_F(SecureHandshakeTest, ReplayedHandshakeIntoASecondServerFails) {
  std::vector<SecureHandshakeMessage> capture;
  Exchange(client, server, [&](SecureHandshakeMessage& m) { capture.push_back(m); });
  ASSERT_TRUE(server.Done());
  ASSERT_EQ(capture.size(), 3u);
  SecureHandshake second{Role::Responder, serverIdentity, Prologue};
  EXPECT_TRUE(second.Read(capture[0]));
  ASSERT_TRUE(second.Next());
  EXPECT_FALSE(second.Read(capture[2]));
  EXPECT_TRUE(second.Failed());
  EXPECT_EQ(second.PeerIdentity(), PublicKey{});
}

// A relay that answers each side with its own keys completes both handshakes, but it
// cannot make the two codes match, and what one side seals does not open on the other.
TEST_F(SecureHandshakeTest, ManInTheMiddleGetsTwoDifferentCodes) {
  const IdentityKeyPair middle = NewIdentityKeyPair();
  SecureHandshake towardClient{Role::Responder, middle, Prologue};
  SecureHandshake towardServer{Role::Initiator, middle, Prologue};
  Exchange(client, towardClient);
  Exchange(towardServer, server);
  ASSERT_TRUE(client.Done() && server.Done());
  EXPECT_EQ(client.PeerIdentity(), middle.Public);
  EXPECT_EQ(server.PeerIdentity(), middle.Public);
  EXPECT_NE(client.PairingCode(), server.PairingCode()) << "one time in a million, by chance";

  PacketCipher atClient(client.Keys()), atServer(server.Keys());
  const Bytes move = AsBytes("a mouse move....");
  Bytes sealed(move.size() + PacketCipher::Overhead);
  atClient.Seal(3, false, move, sealed);
  EXPECT_FALSE(atServer.Open(3, false, sealed));
  EXPECT_EQ(atServer.Failures(), 1u);
}

// The client driven by hand through the bare exchange, to reveal another nonce than the
// one it committed to: with an honest client the same steps complete, which also pins the
// prologue's label, the commitment, the pairing code and the key schedule.
TEST_F(SecureHandshakeTest, ServerRefusesANonceThatDoesNotMatchTheCommitment) {
  const Bytes committed(32, 0x11), other(32, 0x22);
  for (bool honest : {true, false}) {
    SCOPED_TRACE(honest ? "honest" : "lying");
    SecureHandshake b{Role::Responder, serverIdentity, Prologue};
    const Bytes prologue = AsBytes("Tandrel secure link 1" + std::string(Prologue.begin(), Prologue.end()));
    noise::NoiseXX core(true, clientIdentity, prologue);
    const noise::Hash commitment = noise::Sha256(AsBytes("Tandrel pairing commitment"), committed);
    ASSERT_TRUE(b.Read({1, *core.WriteMessage(commitment)}));
    const std::optional<Bytes> nonce = core.ReadMessage(b.Next()->Body);
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->size(), 32u);
    const Bytes& revealed = honest ? committed : other;
    EXPECT_EQ(b.Read({3, *core.WriteMessage(revealed)}), honest);
    EXPECT_EQ(b.Done(), honest);
    if (!honest) {
      EXPECT_EQ(b.PeerIdentity(), PublicKey{});
      continue;
    }
    const noise::Hash mac = noise::HmacSha256(core.HandshakeHash(), AsBytes("Tandrel pairing code"));
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= std::uint64_t{mac[i]} << (8 * i);
    EXPECT_EQ(b.PairingCode(), value % 1000000);
    noise::Hash c2s, s2c, linkC2s, linkS2c;
    core.Split(c2s, s2c);
    core.SplitLabelled(AsBytes("Tandrel data link"), linkC2s, linkS2c);
    const SessionKeys keys = b.Keys();
    EXPECT_EQ(keys.PacketReceive, c2s);
    EXPECT_EQ(keys.PacketSend, s2c);
    EXPECT_EQ(keys.LinkReceive, linkC2s);
    EXPECT_EQ(keys.LinkSend, linkS2c);
  }
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

IdentityKeyPair KeyPairFrom(std::uint8_t first) {
  SecretKey secret;
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(first + i);
  return IdentityFromSecret(secret);
}

// The bare exchange with fixed keys and payloads against a transcript worked out apart, by
// another implementation of the same pattern over another library's primitives: which key
// each DH takes, the HKDF's order, the nonces and what is hashed all show in these bytes.
TEST(NoiseXXTest, MatchesATranscriptWorkedOutApart) {
  const Bytes prologue = AsBytes("John Galt");
  noise::NoiseXX initiator(true, KeyPairFrom(1), prologue), responder(false, KeyPairFrom(33), prologue);
  initiator.SetEphemeral(KeyPairFrom(65));
  responder.SetEphemeral(KeyPairFrom(97));
  const Bytes payloads[] = {AsBytes("payload one"), AsBytes("payload two, a little longer"), {}};
  const Bytes expected[] = {
      FromHex("64b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d484667061796c6f6164206f6e65"),
      FromHex("244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad4931f73f6fb0656769049bb4556ef463bb"
              "2a4933a137d9d2942bd4196ded364da1fdf608b62d6c8226440f11d8edca07905fa8006e1b4ec8732b8e690dcc9ff81b"
              "fa57d8680e9b83f7dcc078be1992c078a4d43413568e3a9648111fbd"),
      FromHex("2fcd2fdb56619ec476f1f39331712b0d32602cba3ce8de8816c04cb649fba7f29ff4c9c9df0f641c7e22a898613d9a2d"
              "c71147af31a0e2e2018100e6a86949b8"),
  };
  for (int i = 0; i < 3; ++i) {
    noise::NoiseXX& writer = i == 1 ? responder : initiator;
    noise::NoiseXX& reader = i == 1 ? initiator : responder;
    const std::optional<Bytes> message = writer.WriteMessage(payloads[i]);
    ASSERT_TRUE(message) << i;
    EXPECT_EQ(*message, expected[i]) << i;
    EXPECT_EQ(reader.ReadMessage(*message), payloads[i]) << i;
  }
  ASSERT_TRUE(initiator.Finished() && responder.Finished());
  EXPECT_EQ(initiator.RemoteStatic(), KeyPairFrom(33).Public);
  EXPECT_EQ(responder.RemoteStatic(), KeyPairFrom(1).Public);
  const Bytes h = FromHex("01b1d7af1d2dc8f2d1002c4fa23f1f0d1ae981e71260cc4fb95afd68a72e29c8");
  for (const noise::NoiseXX* side : {&initiator, &responder}) {
    EXPECT_EQ(Bytes(side->HandshakeHash().begin(), side->HandshakeHash().end()), h);
    noise::Hash k1, k2;
    side->Split(k1, k2);
    EXPECT_EQ(Bytes(k1.begin(), k1.end()), FromHex("ee05e5aac96445eb0d71074f183a33a50013a9cdff076247baa1e3e0a6d4669f"));
    EXPECT_EQ(Bytes(k2.begin(), k2.end()), FromHex("07065167c079c64f6582bda6a061d3c2786c2d9eb488dd2712809dd96eb95e06"));
  }
}

// A peer's ephemeral key of small order makes every key exchange with it all zeros.
TEST_F(SecureHandshakeTest, EphemeralKeyOfSmallOrderFails) {
  SecureHandshakeMessage step1 = *client.Next();
  std::fill(step1.Body.begin(), step1.Body.begin() + 32, 0);
  EXPECT_TRUE(server.Read(step1));
  EXPECT_FALSE(server.Next());
  EXPECT_TRUE(server.Failed());
}

TEST(SecureHandshakeMessageTest, EncodesAndDecodesOnlyWholeMessagesOfTheirStep) {
  for (std::uint8_t step : {1, 2, 3}) {
    SecureHandshakeMessage message{step, Bytes(wire::SecureHandshakeBodySize(step), step)};
    const Bytes bytes = wire::Encode(message);
    ASSERT_EQ(bytes.size(), 5 + message.Body.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 4, AsBytes("TNDS").begin()));
    EXPECT_EQ(bytes[4], step);
    EXPECT_TRUE(wire::IsSecureHandshakeMessage(bytes));
    SecureHandshakeMessage decoded;
    ASSERT_TRUE(wire::Decode(bytes, decoded));
    EXPECT_EQ(decoded, message);

    Bytes longer = bytes;
    longer.push_back(0);
    Bytes otherStep = bytes;
    otherStep[4] = step == 3 ? 1 : step + 1;
    Bytes badMarker = bytes;
    badMarker[3] = 'L';
    for (const Bytes& bad : {Bytes(bytes.begin(), bytes.end() - 1), longer, otherStep, badMarker}) {
      SecureHandshakeMessage untouched{9, {1}};
      EXPECT_FALSE(wire::Decode(bad, untouched));
      EXPECT_EQ(untouched, (SecureHandshakeMessage{9, {1}}));
    }
    EXPECT_TRUE(wire::Encode({step, Bytes(message.Body.size() + 1)}).empty());
  }
  for (std::uint8_t step : {0, 4, 255}) {
    EXPECT_EQ(wire::SecureHandshakeBodySize(step), 0u);
    EXPECT_TRUE(wire::Encode({step, Bytes(64)}).empty());
    Bytes bytes = AsBytes("TNDS");
    bytes.push_back(step);
    bytes.resize(5 + 64);
    SecureHandshakeMessage m;
    EXPECT_FALSE(wire::Decode(bytes, m));
  }
  SecureHandshakeMessage m;
  EXPECT_FALSE(wire::Decode(AsBytes("TNDS"), m));
  EXPECT_FALSE(wire::Decode({}, m));
  Bytes record(272, 0);  // a handshake record starts with its kind, 1 to 4
  record[0] = 1;
  EXPECT_FALSE(wire::IsSecureHandshakeMessage(record));
  EXPECT_FALSE(wire::IsSecureHandshakeMessage(AsBytes("TND")));
}

TEST(SecureIdentityTest, KeysTextsAndFingerprints) {
  // X25519's own example key pair.
  SecretKey secret;
  const std::string secretHex = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
  for (std::size_t i = 0; i < 32; ++i) secret[i] = std::stoi(secretHex.substr(2 * i, 2), nullptr, 16);
  const IdentityKeyPair known = IdentityFromSecret(secret);
  EXPECT_EQ(PublicKeyText(known.Public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  const IdentityKeyPair a = NewIdentityKeyPair(), b = NewIdentityKeyPair();
  EXPECT_NE(a.Secret, b.Secret);
  EXPECT_EQ(IdentityFromSecret(a.Secret).Public, a.Public);

  const std::string text = PublicKeyText(a.Public);
  EXPECT_EQ(PublicKeyFromText(text), a.Public);
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(PublicKeyFromText(upper), a.Public);
  for (const std::string& bad : {std::string(), text.substr(1), text + "0", text.substr(1) + "g",
                                 " " + text.substr(1), text.substr(0, 63) + "\n"})
    EXPECT_EQ(PublicKeyFromText(bad), std::nullopt) << '"' << bad << '"';

  EXPECT_EQ(ShortFingerprint(PublicKey{}), "6668 7aad f862 bd77");  // SHA-256 of 32 zero bytes
  EXPECT_NE(ShortFingerprint(a.Public), ShortFingerprint(b.Public));

  const std::pair<std::uint32_t, const char*> codes[] = {
      {483921, "483 921"}, {7, "000 007"}, {0, "000 000"}, {999999, "999 999"}, {100000, "100 000"}};
  for (const auto& [code, shown] : codes) EXPECT_EQ(PairingCodeText(code), shown);
}

// Two ends of one session, without a handshake.
SessionKeys RandomKeys() {
  SessionKeys keys;
  for (SymmetricKey* key : {&keys.PacketSend, &keys.PacketReceive, &keys.LinkSend, &keys.LinkReceive})
    randombytes_buf(key->data(), key->size());
  return keys;
}

SessionKeys MirrorOf(const SessionKeys& keys) {
  return {keys.PacketReceive, keys.PacketSend, keys.LinkReceive, keys.LinkSend};
}

// Both ends of one connection's packets; Open takes a copy, so that a packet stays as it
// came, to be sent again.
struct PacketEnds {
  Bytes Seal(std::uint8_t channel, bool unsequenced, const Bytes& plaintext) {
    Bytes sealed(plaintext.size() + PacketCipher::Overhead);
    sender.Seal(channel, unsequenced, plaintext, sealed);
    return sealed;
  }
  std::optional<Bytes> Open(std::uint8_t channel, bool unsequenced, Bytes sealed) {
    const auto opened = receiver.Open(channel, unsequenced, sealed);
    if (!opened) return std::nullopt;
    return Bytes(opened->begin(), opened->end());
  }

  SessionKeys keys = RandomKeys();
  PacketCipher sender{keys};
  PacketCipher receiver{MirrorOf(keys)};
};

class PacketCipherTest : public ::testing::Test, protected PacketEnds {};

TEST_F(PacketCipherTest, RoundTripsOnEveryChannelAndClassEachCountingItsOwn) {
  const Bytes move = AsBytes("a 16-byte record");
  for (bool unsequenced : {false, true}) {
    for (int channel : {0, 1, 7, 255}) {
      for (std::size_t size : {0, 1, 16, 1400}) {
        Bytes plaintext(size);
        for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i * 7 + channel);
        const Bytes sealed = Seal(channel, unsequenced, plaintext);
        ASSERT_EQ(sealed.size(), size + PacketCipher::Overhead);
        EXPECT_EQ(Open(channel, unsequenced, sealed), plaintext) << channel << " " << unsequenced << " " << size;
      }
    }
  }
  // The reverse direction has its own key and counts.
  Bytes back(move.size() + PacketCipher::Overhead);
  receiver.Seal(0, false, move, back);
  EXPECT_EQ(back[0], 0) << "the first packet of its channel that way";
  EXPECT_TRUE(sender.Open(0, false, back));
  const Bytes sealed = Seal(2, false, move);
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), move.begin(), move.end()), sealed.end());
  EXPECT_EQ(receiver.Failures(), 0u);
}

TEST_F(PacketCipherTest, RefusedPacketsAreCountedAndLeaveTheChannelAsItWas) {
  const Bytes move = AsBytes("a 16-byte record");
  struct Case {
    const char* name;
    std::function<Bytes(PacketEnds&)> packet;  // sealed and spoiled; opened on channel 4 reliable
  };
  const Case cases[] = {
      {"count changed", [&](PacketEnds& t) { Bytes p = t.Seal(4, false, move); p[0] ^= 1; return p; }},
      {"ciphertext changed", [&](PacketEnds& t) { Bytes p = t.Seal(4, false, move); p[10] ^= 1; return p; }},
      {"tag changed", [&](PacketEnds& t) { Bytes p = t.Seal(4, false, move); p.back() ^= 1; return p; }},
      {"too short", [&](PacketEnds& t) { Bytes p = t.Seal(4, false, {}); p.pop_back(); return p; }},
      {"another channel's", [&](PacketEnds& t) { return t.Seal(5, false, move); }},
      {"unsequenced", [&](PacketEnds& t) { return t.Seal(4, true, move); }},
      {"sealed by this side", [&](PacketEnds& t) {
         Bytes p(move.size() + PacketCipher::Overhead);
         t.receiver.Seal(4, false, move, p);
         return p;
       }},
      {"the second before the first", [&](PacketEnds& t) {
         t.Seal(4, false, move);  // lost here; sent again later by the test
         return t.Seal(4, false, move);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketEnds ends;
    const Bytes bad = c.packet(ends);
    EXPECT_FALSE(ends.Open(4, false, bad));
    EXPECT_FALSE(ends.Open(4, false, bad));
    EXPECT_EQ(ends.receiver.Failures(), 2u);
    EXPECT_EQ(ends.receiver.FailuresInARow(), 2u);
  }
  // Reliable: the next one opens after the refusals; a replay of it or of any earlier one
  // does not, and one that opens ends the run but not the total.
  PacketCipher a(keys), b(MirrorOf(keys));
  std::vector<Bytes> packets;
  for (int i = 0; i < 3; ++i) {
    packets.emplace_back(move.size() + PacketCipher::Overhead);
    a.Seal(9, false, move, packets.back());
  }
  auto open = [&](const Bytes& p) {
    Bytes copy = p;
    return b.Open(9, false, copy).has_value();
  };
  EXPECT_FALSE(open(packets[1]));
  EXPECT_TRUE(open(packets[0]));
  EXPECT_EQ(b.FailuresInARow(), 0u);
  EXPECT_FALSE(open(packets[0]));
  EXPECT_TRUE(open(packets[1]));
  EXPECT_FALSE(open(packets[1]));
  EXPECT_FALSE(open(packets[0]));
  EXPECT_EQ(b.FailuresInARow(), 2u);
  EXPECT_TRUE(open(packets[2]));
  EXPECT_EQ(b.Failures(), 4u);
  EXPECT_EQ(b.FailuresInARow(), 0u);
}

// ENet hands a channel's reliable packets over once and in order: a sealed one that
// authenticates past the next one expected means the one expected was changed or forged
// on the way and will not come again. Packets that merely fail (stragglers in plaintext,
// forgeries with any count) say nothing of the kind.
TEST_F(PacketCipherTest, AReliablePacketPastAChangedOneSaysTheChannelCannotGoOn) {
  const Bytes move = AsBytes("a 16-byte record");
  struct Packet {
    std::uint8_t channel;
    bool unsequenced;
    Bytes bytes;
  };
  const auto reliable = [&](PacketEnds& t) { return Packet{2, false, t.Seal(2, false, move)}; };
  struct Case {
    const char* name;
    std::function<std::vector<Packet>(PacketEnds&)> packets;  // opened in turn
    bool lost;
  };
  const Case cases[] = {
      {"in order", [&](PacketEnds& t) { return std::vector{reliable(t), reliable(t)}; }, false},
      {"the next changed, then the one after it",
       [&](PacketEnds& t) {
         Packet changed = reliable(t);
         changed.bytes[12] ^= 0x20;
         return std::vector{changed, reliable(t)};
       },
       true},
      {"plaintext and forgeries with counts ahead, then the next",
       [&](PacketEnds& t) {
         Bytes forged(40, 0x33);
         std::fill_n(forged.begin(), 8, 0);
         forged[0] = 5;
         return std::vector{Packet{2, false, Bytes(40, 0x01)}, Packet{2, false, forged}, Packet{2, false, Bytes(24, 0xFF)},
                            reliable(t)};
       },
       false},
      {"an unsequenced one ahead",
       [&](PacketEnds& t) {
         t.Seal(2, true, move);
         return std::vector{Packet{2, true, t.Seal(2, true, move)}, reliable(t)};
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PacketEnds ends;
    for (const Packet& packet : c.packets(ends)) ends.Open(packet.channel, packet.unsequenced, packet.bytes);
    EXPECT_EQ(ends.receiver.ReliableLost(), c.lost);
  }
}

TEST_F(PacketCipherTest, UnsequencedOpensEachPacketOnceWithinTheLast1024) {
  const Bytes move = AsBytes("a 16-byte record");
  std::vector<Bytes> packets;
  for (int i = 0; i <= 3200; ++i) packets.push_back(Seal(6, true, move));
  auto open = [&](int count) { return Open(6, true, packets[count]).has_value(); };
  // A forged packet with a count far ahead must not move the window.
  Bytes forged = packets[3000];
  forged.back() ^= 1;
  EXPECT_FALSE(Open(6, true, forged));

  EXPECT_TRUE(open(5));
  EXPECT_TRUE(open(2000));
  EXPECT_FALSE(open(976)) << "at the highest - 1024";
  EXPECT_TRUE(open(977)) << "the oldest within the window";
  EXPECT_FALSE(open(977)) << "only once";
  EXPECT_TRUE(open(1999));
  EXPECT_TRUE(open(1500));
  EXPECT_FALSE(open(2000));
  EXPECT_FALSE(open(5));
  // A jump of more than the window forgets everything seen: 1999's place now holds 3023.
  EXPECT_TRUE(open(3100));
  EXPECT_TRUE(open(3023));
  // A step forward of less than the window forgets only what slid out of it.
  EXPECT_TRUE(open(2100));
  EXPECT_TRUE(open(3110));
  EXPECT_FALSE(open(2100)) << "still within the window and seen";
  EXPECT_TRUE(open(3200));
  EXPECT_TRUE(open(3124)) << "in the place 2100 held before it slid out";
  EXPECT_FALSE(open(3124));
  // Another channel's window, and the reliable counts of this one, stand apart.
  EXPECT_TRUE(Open(7, true, Seal(7, true, move)));
  EXPECT_TRUE(Open(6, false, Seal(6, false, move)));
  EXPECT_EQ(receiver.Failures(), 7u);
}

TEST(StreamCipherTest, FramesOpenInOrderInPlace) {
  const SessionKeys keys = RandomKeys();
  StreamCipher a(keys.LinkSend, keys.LinkReceive), b(keys.LinkReceive, keys.LinkSend);
  for (std::size_t size : {0, 1, 100, 70000}) {
    Bytes plaintext(size);
    for (std::size_t i = 0; i < size; ++i) plaintext[i] = static_cast<std::uint8_t>(i % 251);
    Bytes frame = plaintext;
    frame.resize(size + StreamCipher::Overhead);
    a.Seal(std::span(frame).first(size), frame);
    if (size >= 16) {
      EXPECT_NE(Bytes(frame.begin(), frame.begin() + size), plaintext);
    }
    const auto opened = b.Open(frame);
    ASSERT_TRUE(opened) << size;
    EXPECT_EQ(opened->data(), frame.data());
    EXPECT_EQ(Bytes(opened->begin(), opened->end()), plaintext);
  }
  Bytes back(3 + StreamCipher::Overhead);
  b.Seal(AsBytes("ack"), back);
  EXPECT_TRUE(a.Open(back));
}

// After a frame that does not open, nothing opens, not even the frame that was due.
TEST(StreamCipherTest, DroppedRepeatedOrTamperedFrameBreaksTheLink) {
  struct Case {
    const char* name;
    std::function<Bytes(std::vector<Bytes>&)> spoil;  // of frames 0 to 3, frame 0 already opened
  };
  const Case cases[] = {
      {"dropped", [](std::vector<Bytes>& f) { return f[2]; }},
      {"repeated", [](std::vector<Bytes>& f) { return f[0]; }},
      {"tampered", [](std::vector<Bytes>& f) { Bytes x = f[1]; x[3] ^= 0x80; return x; }},
      {"cut short", [](std::vector<Bytes>& f) { return Bytes(f[1].begin(), f[1].begin() + 15); }},
      {"tag cut off", [](std::vector<Bytes>& f) { return Bytes(f[1].begin(), f[1].end() - 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SessionKeys keys = RandomKeys();
    StreamCipher a(keys.LinkSend, keys.LinkReceive), b(keys.LinkReceive, keys.LinkSend);
    std::vector<Bytes> frames;
    for (int i = 0; i < 4; ++i) {
      frames.emplace_back(8 + StreamCipher::Overhead);
      a.Seal(AsBytes("frame " + std::to_string(i) + "!"), frames.back());
    }
    std::vector<Bytes> originals = frames;
    ASSERT_TRUE(b.Open(frames[0]));
    Bytes bad = c.spoil(originals);
    EXPECT_FALSE(b.Open(bad));
    for (int i = 1; i < 4; ++i) {
      Bytes copy = originals[i];
      EXPECT_FALSE(b.Open(copy)) << i;
    }
  }
}

}  // namespace
}  // namespace tandrel::net
