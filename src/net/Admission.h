// The handshake: a client's request, the server's admission (the local-network rule,
// the clients admitted before, then the user's answer), acceptance and refusal, and
// the goodbye either side sends before it disconnects.
//
// The admission question is modal: the network keeps being serviced under it, so the
// handler copies the request and the requesting peer first and, when the box closes, acts
// only if that peer is still the one being served. At most one question is open at a
// time, and a connection is asked at most once: requests that arrive meanwhile, from
// anyone, open nothing. Requests reach only servers; a client acts on nothing but the
// answer to its own.
//
// A refusal holds nothing: a peer from outside the local network is refused and its slot
// freed before the notice about it shows, so the real client gets in while the notice is
// open (the question may then open above it). One notice is open at a time, and an address
// refused is not noticed again for ten minutes; each refusal is logged. A client that its
// user refused is refused again without asking for ten minutes, so that one that tries
// again (a Tandrel with Auto Connect does, once a minute) does not have the user asked
// every time.
//
// The question about a stranger keeps no known client out: one whose identity was admitted
// before is admitted while the question is open, and the question stays about the
// stranger (who is sent away after it, whatever the answer, as a client is served). When
// the stranger leaves, its question closes as if answered No, and it is not remembered as
// refused.
//
// A peer's label is shown and logged only as ShownLabel() makes it: one line of text.
//
// Between two Tandrels that both announced the secure link, the request is followed by its
// key exchange (net/SecureHandshake.h) on the handshake channel, the server speaking first,
// and only then decided: by the client's public key, never by the ConnectID it claims. A
// client met for the first time is asked about with the pairing code, which the client's
// panel shows too; a known key is admitted silently. From the exchange on, everything on
// the connection is sealed. A client that was paired with a key is never admitted over the
// plain wire (its ConnectID alone is refused), a client refuses a server it paired with
// that answers in plaintext or with another key, and with "Encrypted connections only"
// set either side refuses the plain wire altogether.

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/RunState.h"
#include "net/SecureHandshake.h"
#include "net/Transport.h"
#include "platform/Platform.h"
#include "wire/HandshakeRecord.h"

namespace tandrel::net {

// What admission asks of the connection lifecycle and the panel. Unset hooks do nothing.
struct AdmissionHooks {
  std::function<void()> DisconnectAll;
  std::function<void()> SaveSettings;
  std::function<void()> ShowConnected;
  std::function<void(const std::string& caption)> SetConnectCaption;
  std::function<void(const std::string& address)> OpenTcpLink;
  // Server: the options both computers keep in step, to the client just admitted.
  std::function<void()> SendSharedOptions;
  std::function<void()> Denied;  // client: the server refused the request
  // Client: the pairing code to show while the server's user is asked ("483 921"), or
  // an empty text once the answer came or the connection ended.
  std::function<void(const std::string& code)> ShowPairingCode;
  // Both sides: the connection's secure link is up, with these keys (the data link's
  // among them).
  std::function<void(const SessionKeys& keys)> SecureLinkUp;
};

class Admission {
 public:
  Admission(core::RunState& state, core::Log& log, Transport& transport,
            platform::EventLoop& loop, platform::Dialogs& dialogs);

  void SetHooks(AdmissionHooks hooks) { hooks_ = std::move(hooks); }

  // Handler of every ChannelHandshake packet.
  void OnHandshakePacket(ReceivedPacket& packet);
  // Server: a connection ended or was dropped; a question about it closes, a key exchange
  // with it ends.
  void OnConnectionEnded(const ENetPeer* peer);
  // Client: the connection ended: a key exchange under way ends, the pairing code goes.
  void OnDisconnected();

  // A client's request, sent once its ENet connection is up.
  void SendRequest();
  // The goodbye to CurrentPeer before a disconnection.
  void SendGoodbye();

  // Whether the first two octets of the address (network byte order) match one of the
  // server's own address pairs.
  static bool IsLocalAddress(const core::RunState& state, std::uint32_t hostNetworkOrder);
  // Enters an identity into the admitted list; the oldest entry drops out when full.
  static void EnterKnownPeer(core::KnownPeerList& peers, std::uint32_t connectId);
  static bool IsKnownPeer(const core::KnownPeerList& peers, std::uint32_t connectId);

 private:
  // What a request claims, and for a sealed one what its key exchange proved: the client's
  // public key and the pairing code both computers show.
  struct Claim {
    wire::HandshakeRecord request;
    bool sealed = false;
    PublicKey key{};
    std::uint32_t code = 0;
    SessionKeys keys{};
  };
  // A server's key exchange with a client that has not been decided about yet.
  struct Exchange {
    ENetPeer* peer = nullptr;
    std::uint32_t connection = 0;
    wire::HandshakeRecord request;
    bool isLocal = false;
    std::unique_ptr<SecureHandshake> handshake;
  };
  void OnRequestRecord(const wire::HandshakeRecord& request, ENetPeer* sender, bool isLocal);
  void OnSecureMessage(std::span<const std::uint8_t> bytes, ENetPeer* sender);
  void OnServerSecureMessage(const wire::SecureHandshakeMessage& message, ENetPeer* sender);
  void OnClientSecureMessage(const wire::SecureHandshakeMessage& message);
  // Client: whether an acceptance may stand as it came (sealed, or plain where the plain
  // wire is allowed); refuses the connection otherwise.
  bool AnswerAllowed();
  bool OffersSecureLink(const wire::HandshakeRecord& record) const;
  bool IsKnown(const Claim& claim) const;
  void EnterKnown(const Claim& claim);
  const core::KnownServerKey* KnownServer() const;
  void OnAnswer(const wire::HandshakeRecord& answer);
  void OnRequest(const Claim& claim, ENetPeer* requester, bool isLocal);
  void Accept(const Claim& claim);
  void Refuse(ENetPeer* requester, std::uint32_t connection);
  // answerAnnouncement: an acceptance to a client that announced itself carries this
  // computer's announcement too.
  void Send(std::int32_t kind, bool answerAnnouncement = false);
  // The extensions both records announced, as the peer's `theirs` and this computer's
  // `ours` went; 0 when either announced nothing.
  static std::uint32_t SharedCapabilities(const wire::HandshakeRecord& theirs, const wire::HandshakeRecord& ours);
  void RefuseNonLocal(ENetPeer* requester, std::uint32_t connection);

  // Refusals remembered for a while: a peer outside the local network by its address, a
  // client the user refused by its address and identity.
  enum class RefusalKind { NonLocal, UserSaidNo };
  struct Refusal {
    RefusalKind kind = RefusalKind::NonLocal;
    std::uint32_t address = 0;
    std::uint32_t connectId = 0;
    std::uint64_t at = 0;
  };
  bool RefusedLately(RefusalKind kind, std::uint32_t address, std::uint32_t connectId);
  void NoteRefusal(RefusalKind kind, std::uint32_t address, std::uint32_t connectId);
  void OnRequestPacket(const Claim& claim, ENetPeer* sender, bool isLocal);
  void Pause();
  bool KnownSender(ENetPeer* peer) const;
  bool AskedBefore(ENetPeer* peer) const;

  // The connection asked last (its peer and ENet's identity of the connection), and
  // whether a question or refusal box is open now.
  struct Asked {
    ENetPeer* peer = nullptr;
    std::uint32_t connection = 0;
  };
  Asked asked_;
  bool boxOpen_ = false;
  bool questionOpen_ = false;   // the box open is the question about asked_
  bool askedLeft_ = false;      // the peer asked about left while its question was open
  bool noticeOpen_ = false;
  std::vector<Refusal> refusals_;
  std::vector<Exchange> exchanges_;  // server
  // Client: the request as sent (the key exchange's prologue), the exchange, and the
  // server's key it proved.
  std::vector<std::uint8_t> sentRequest_;
  std::unique_ptr<SecureHandshake> clientExchange_;
  std::optional<PublicKey> serverKey_;
  SessionKeys clientKeys_{};
  bool identityNoticeShown_ = false;

  core::RunState& state_;
  core::Log& log_;
  Transport& transport_;
  platform::EventLoop& loop_;
  platform::Dialogs& dialogs_;
  AdmissionHooks hooks_;
};

}  // namespace tandrel::net
