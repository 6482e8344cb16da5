// The handshake and the admission of clients.
#include "net/Admission.h"

#include <arpa/inet.h>

#include <algorithm>

#include "core/Hook.h"
#include "wire/PeerExtension.h"

namespace tandrel::net {

using core::Call;

namespace {
// How long Pause() sleeps. In Refuse() it falls between sending the denial and disconnecting
// everyone.
constexpr std::uint32_t RefusalPauseMs = 1000;
// 600000 ms. RefusedLately() forgets an entry once its age reaches this, so at 599999 ms a client
// is still refused without asking, and at 600000 ms the user is asked again. The log line in
// OnRequest() spells out "10 minutes" and has to change with it.
constexpr std::uint64_t RefusalMemoryMs = 10 * 60 * 1000;
// Refusals remembered at once; a flood of strangers only pushes the oldest out.
constexpr std::size_t MaxRefusals = 32;

// Takes the address in network byte order, as ENet keeps it and in_addr wants it, so nothing is
// swapped here. Gives an empty text if the conversion fails.
std::string AddressText(std::uint32_t hostNetworkOrder) {
  in_addr address{};
  address.s_addr = hostNetworkOrder;
  char text[INET_ADDRSTRLEN] = {};
  return inet_ntop(AF_INET, &address, text, sizeof text) != nullptr ? text : "";
}
}  // namespace

// Keeps references only, so all five objects must outlive this one.
Admission::Admission(core::RunState& state, core::Log& log, Transport& transport,
                     platform::EventLoop& loop, platform::Dialogs& dialogs)
    : state_(state), log_(log), transport_(transport), loop_(loop), dialogs_(dialogs) {}

bool Admission::IsLocalAddress(const core::RunState& state, std::uint32_t hostNetworkOrder) {
  const std::uint32_t host = ntohl(hostNetworkOrder);
  const auto first = static_cast<std::uint8_t>(host >> 24);
  const auto second = static_cast<std::uint8_t>(host >> 16);
  // A negative or oversized count must not index outside the array. A count of 0 makes every
  // address non-local.
  const int count = std::clamp(state.LocalPrefixCount, 0, static_cast<int>(state.LocalPrefixes.size()));
  for (int i = 0; i < count; ++i)
    if (state.LocalPrefixes[i][0] == first && state.LocalPrefixes[i][1] == second) return true;
  return false;
}

// Does not look for duplicates. Within this class it is reached only after IsKnown() failed for
// the same ConnectID.
void Admission::EnterKnownPeer(core::KnownPeerList& peers, std::uint32_t connectId) {
  // Full: everything moves down one place, which overwrites entry 0, the oldest, and the new
  // identity takes the last place. A count above the maximum is brought back to it here.
  if (peers.count >= core::KnownPeerList::MaxEntries) {
    std::copy(peers.entries.begin() + 1, peers.entries.begin() + core::KnownPeerList::MaxEntries,
              peers.entries.begin());
    peers.entries[core::KnownPeerList::MaxEntries - 1] = connectId;
    peers.count = core::KnownPeerList::MaxEntries;
    return;
  }
  // A negative count is treated as an empty list: the identity goes to index 0 and the count
  // becomes 1.
  peers.entries[std::max(peers.count, 0)] = connectId;
  peers.count = std::max(peers.count, 0) + 1;
}

bool Admission::IsKnownPeer(const core::KnownPeerList& peers, std::uint32_t connectId) {
  // Clamped for the same reason as the prefix count: the search must stay inside the array
  // whatever count was loaded.
  const int count = std::clamp(peers.count, 0, core::KnownPeerList::MaxEntries);
  return std::find(peers.entries.begin(), peers.entries.begin() + count, connectId) !=
         peers.entries.begin() + count;
}

// Announcing 0b11 against our 0b01 leaves 0b01. `ours` has to be the record as it was last sent,
// so callers run this after Send() has filled it.
std::uint32_t Admission::SharedCapabilities(const wire::HandshakeRecord& theirs, const wire::HandshakeRecord& ours) {
  const auto announced = wire::ReadAnnouncement(theirs);
  const auto own = wire::ReadAnnouncement(ours);
  return announced && own ? announced->Capabilities & own->Capabilities : 0;
}

// Needs an identity of our own as well: without one, a client that announces the secure link is
// handled as a plain one.
bool Admission::OffersSecureLink(const wire::HandshakeRecord& record) const {
  const auto announced = wire::ReadAnnouncement(record);
  return state_.HaveIdentity && announced && (announced->Capabilities & wire::CapabilitySecureLink) != 0;
}

// The two lists do not vouch for each other: a client admitted earlier over the plain wire is
// asked about again the first time it comes with a key.
bool Admission::IsKnown(const Claim& claim) const {
  if (!claim.sealed) return IsKnownPeer(state_.KnownPeers, claim.request.ConnectID);
  return std::any_of(state_.KnownClientKeys.begin(), state_.KnownClientKeys.end(),
                     [&](const core::KnownClientKey& known) { return known.Key == claim.key; });
}

void Admission::EnterKnown(const Claim& claim) {
  if (!claim.sealed) {
    EnterKnownPeer(state_.KnownPeers, claim.request.ConnectID);
    return;
  }
  auto& keys = state_.KnownClientKeys;
  // Removing the old entry first lets a client that changed its label or ConnectID be entered anew
  // as the newest. It also has to come before the size check, or updating a client in a full list
  // would push out an unrelated one.
  std::erase_if(keys, [&](const core::KnownClientKey& known) { return known.Key == claim.key; });
  while (keys.size() >= core::MaxKnownKeys) keys.erase(keys.begin());
  keys.push_back(core::KnownClientKey{claim.key, claim.request.ConnectID, claim.request.ShownLabel()});
}

// Matches the address text exactly as typed in the panel, so the same server under another
// spelling counts as a different one. The pointer goes into the vector and is good only until
// KnownServerKeys changes.
const core::KnownServerKey* Admission::KnownServer() const {
  for (const core::KnownServerKey& known : state_.KnownServerKeys)
    if (known.Address == state_.Panel.EditServerIP) return &known;
  return nullptr;
}

void Admission::Send(std::int32_t kind, bool answerAnnouncement) {
  // This record is kept and reused: a field that a case below does not set still holds what an
  // earlier Send() put there. It is also read back afterwards, by SendRequest() for the prologue
  // and by Accept() and OnAnswer() for the shared capabilities.
  wire::HandshakeRecord& outgoing = state_.OutgoingHandshake;
  outgoing.Kind = kind;
  // A client announces itself; a server only in answer to a client that did. Everyone else
  // gets the record as a peer that does not announce itself sends it.
  wire::EraseAnnouncement(outgoing);
  const bool fromClient = kind == wire::HandshakeRequest || (kind == wire::HandshakeGoodbye && !state_.IsServer);
  // The secure link is offered only with an identity to prove, since the key exchange is built
  // from IdentitySecret.
  const std::uint32_t capabilities = wire::OwnCapabilities | (state_.HaveIdentity ? wire::CapabilitySecureLink : 0);
  if (fromClient || answerAnnouncement) wire::WriteAnnouncement(outgoing, {1, capabilities});
  switch (kind) {
    case wire::HandshakeRequest:
      outgoing.ConnectID = state_.ConnectID;
      outgoing.Side = state_.OnLeft ? wire::HandshakeSideLeft : wire::HandshakeSideRight;
      outgoing.Metric = state_.ScreenMetric;
      break;
    // Cleared explicitly, because the reused record may still carry our ConnectID from an earlier
    // message.
    case wire::HandshakeDenied:
      outgoing.ConnectID = 0;
      break;
    case wire::HandshakeAccepted:
      outgoing.ConnectID = state_.ConnectID;
      outgoing.Metric = state_.ScreenMetric;
      break;
    default:  // goodbye
      outgoing.ConnectID = state_.ConnectID;
      break;
  }
  transport_.SendReliable(ChannelHandshake, wire::Encode(outgoing));
}

void Admission::SendRequest() {
  // Whatever an earlier attempt proved must not count for this one: OnAnswer() takes a present
  // serverKey_ as part of the evidence that the link is encrypted.
  clientExchange_.reset();
  serverKey_.reset();
  Send(wire::HandshakeRequest);
  // Both ends hand the encoded request to SecureHandshake as its prologue, the server by encoding
  // the record it received. The copy is therefore taken right after Send(), before anything else
  // can change the outgoing record.
  const auto sent = wire::Encode(state_.OutgoingHandshake);
  sentRequest_.assign(sent.begin(), sent.end());
}

void Admission::OnDisconnected() {
  clientExchange_.reset();
  Call(hooks_.ShowPairingCode, std::string());
}
void Admission::SendGoodbye() { Send(wire::HandshakeGoodbye); }

// The null check is more than a guard: an empty slot is null too, so a null sender would otherwise
// match it.
bool Admission::KnownSender(ENetPeer* peer) const {
  return peer != nullptr && (peer == transport_.CurrentPeer || peer == transport_.ServerPeer ||
                             peer == transport_.LeftPeer || peer == transport_.RightPeer);
}

void Admission::OnHandshakePacket(ReceivedPacket& packet) {
  wire::HandshakeRecord record;
  ENetPeer* sender = packet.Peer();
  // Key exchange messages share this channel with the handshake records, so they are sorted out
  // before the bytes are decoded as a record.
  if (wire::IsSecureHandshakeMessage(packet.Bytes())) {
    // Copied so that the packet can be released first: the message may lead to the admission
    // question, which stays open as long as the user takes.
    const std::vector<std::uint8_t> bytes(packet.Bytes().begin(), packet.Bytes().end());
    packet.Release();
    if (sender != nullptr) OnSecureMessage(bytes, sender);
    return;
  }
  const bool complete = wire::Decode(packet.Bytes(), record);
  const bool isLocal = sender != nullptr && IsLocalAddress(state_, sender->address.host);
  packet.Release();
  if (!complete || sender == nullptr) return;  // a short record is dropped

  // While a client waits, the first complete record from a known sender is its answer, whatever
  // its kind. Connecting is cleared before OnAnswer(), so any later record goes to the switch
  // below. A record from anyone else leaves the wait going.
  if (state_.Connecting) {
    if (!KnownSender(sender)) return;
    state_.IncomingHandshake = record;
    state_.Connecting = false;
    OnAnswer(record);
    return;
  }
  switch (record.Kind) {
    case wire::HandshakeRequest:
      // Requests reach only servers; a client ignores them.
      if (state_.IsServer) OnRequestRecord(record, sender, isLocal);
      break;
    case wire::HandshakeGoodbye:
      if (!KnownSender(sender)) return;
      state_.IncomingHandshake = record;
      state_.DisconnectExpected = true;
      if (!state_.IsServer) state_.GoodbyeReceived = true;
      break;
    default:  // answers with no request outstanding
      break;
  }
}

// Sorts a request onto one of two paths. One that offers the secure link starts a key exchange and
// reaches OnRequestPacket() only from OnServerSecureMessage(); a plain one is either refused here
// or passed on at once.
void Admission::OnRequestRecord(const wire::HandshakeRecord& request, ENetPeer* sender, bool isLocal) {
  if (OffersSecureLink(request)) {
    // Decided once the key exchange proved who asks. The server speaks first; one
    // exchange per connection.
    if (AskedBefore(sender)) return;
    // Exchanges whose connection is gone are swept out first. After that a match on the peer alone
    // is enough below, although ENet reuses peer records.
    std::erase_if(exchanges_, [](const Exchange& exchange) {
      return exchange.peer->connectID != exchange.connection || exchange.peer->state != ENET_PEER_STATE_CONNECTED;
    });
    const bool underWay = std::any_of(exchanges_.begin(), exchanges_.end(), [&](const Exchange& exchange) {
      return exchange.peer == sender;
    });
    // A repeated request is ignored rather than restarted: a second exchange would replace the
    // state that the client's reply belongs to.
    if (underWay || transport_.IsAdmitted(sender) || transport_.IsSealed(sender)) return;
    Exchange exchange{sender, sender->connectID, request, isLocal, nullptr};
    const auto prologue = wire::Encode(request);
    exchange.handshake = std::make_unique<SecureHandshake>(SecureHandshake::Role::Initiator,
                                                           IdentityFromSecret(state_.IdentitySecret), prologue);
    const auto first = exchange.handshake->Next();
    if (!first) return;
    exchanges_.push_back(std::move(exchange));
    transport_.SendReliableTo(sender, ChannelHandshake, wire::Encode(*first));
    return;
  }
  // The plain wire, as every peer that does not announce the secure link speaks it.
  const std::string label = request.ShownLabel();
  // The plain wire proves no key, so the ConnectID is all there is to compare. Here a match counts
  // against the client.
  const bool pairedWithAKey =
      std::any_of(state_.KnownClientKeys.begin(), state_.KnownClientKeys.end(),
                  [&](const core::KnownClientKey& known) { return known.ConnectID == request.ConnectID; });
  if (state_.EncryptedOnly || pairedWithAKey) {
    // The connection the open box is about may repeat its request; it is left alone instead of
    // being dropped.
    if (boxOpen_ && AskedBefore(sender)) return;
    const std::string line =
        state_.EncryptedOnly
            ? "Rejected connection to: " + label + ", which does not encrypt (\"Encrypted connections only\" is set)"
            : "Rejected connection to: " + label + ", without encryption though it was paired with a key";
    // With a box open only this peer is dropped. Refuse() would pause and disconnect everyone,
    // including the connection the box is about.
    if (boxOpen_) {
      transport_.DropUnserved(sender, line);
      return;
    }
    if (transport_.TakeRequest(sender) != RequestVerdict::Serve) return;
    log_.LogLine(line);
    Refuse(sender, sender->connectID);
    return;
  }
  // The claim's other fields keep their defaults: not sealed, so it is judged by its ConnectID and
  // its key is never looked at.
  OnRequestPacket(Claim{request}, sender, isLocal);
}

void Admission::OnSecureMessage(std::span<const std::uint8_t> bytes, ENetPeer* sender) {
  wire::SecureHandshakeMessage message;
  if (!wire::Decode(bytes, message)) return;
  // A server takes these from any sender, since a client in the middle of its exchange is not
  // admitted yet; OnServerSecureMessage() looks for the matching exchange. A client listens only
  // to the peers it is connected to.
  if (state_.IsServer)
    OnServerSecureMessage(message, sender);
  else if (KnownSender(sender))
    OnClientSecureMessage(message);
}

void Admission::OnServerSecureMessage(const wire::SecureHandshakeMessage& message, ENetPeer* sender) {
  const auto found = std::find_if(exchanges_.begin(), exchanges_.end(), [&](const Exchange& exchange) {
    return exchange.peer == sender && exchange.connection == sender->connectID;
  });
  if (found == exchanges_.end()) {
    // No exchange asked for: from a connection not admitted, that is data before the
    // handshake, which ends it as anything else would.
    if (!transport_.IsAdmitted(sender))
      transport_.DropUnserved(sender, "Data before the handshake from " + AddressText(sender->address.host) +
                                          ", disconnected");
    return;
  }
  // Taken out of the list before it is used. One reply decides the exchange, so a failure leaves
  // nothing behind, and OnRequestPacket() below can run a nested loop that changes exchanges_ and
  // would invalidate the iterator.
  Exchange exchange = std::move(*found);
  exchanges_.erase(found);
  const std::string address = AddressText(sender->address.host);
  std::optional<wire::SecureHandshakeMessage> last;
  if (exchange.handshake->Read(message)) last = exchange.handshake->Next();
  if (!last || !exchange.handshake->Done()) {
    transport_.DropUnserved(sender, "The key exchange with " + address + " failed, disconnected");
    return;
  }
  // The last message goes out before the peer is sealed: the client gets its keys only by reading
  // it, and seals its own side after that.
  transport_.SendReliableTo(sender, ChannelHandshake, wire::Encode(*last));
  const SessionKeys keys = exchange.handshake->Keys();
  transport_.SealPeer(sender, keys);
  Claim claim{exchange.request, true, exchange.handshake->PeerIdentity(), exchange.handshake->PairingCode(), keys};
  OnRequestPacket(claim, sender, exchange.isLocal);
}

void Admission::OnClientSecureMessage(const wire::SecureHandshakeMessage& message) {
  // Key exchange messages count only between sending the request and getting its answer.
  if (!state_.Connecting || !state_.HaveIdentity || sentRequest_.empty()) return;
  const auto failed = [&] {
    clientExchange_.reset();
    log_.LogLine("The key exchange with the server failed");
    Call(hooks_.DisconnectAll);
  };
  // Step 1 is the server's opening message: it creates the exchange and is answered. Any other
  // step is taken as the closing one, which must find an unfinished exchange and complete it. A
  // repeated opening message during an exchange is ignored.
  if (message.Step == 1) {
    if (clientExchange_ != nullptr) return;
    clientExchange_ = std::make_unique<SecureHandshake>(SecureHandshake::Role::Responder,
                                                        IdentityFromSecret(state_.IdentitySecret), sentRequest_);
    std::optional<wire::SecureHandshakeMessage> reply;
    if (clientExchange_->Read(message)) reply = clientExchange_->Next();
    if (!reply) {
      failed();
      return;
    }
    transport_.SendReliable(ChannelHandshake, wire::Encode(*reply));
    return;
  }
  if (clientExchange_ == nullptr || clientExchange_->Done() || !clientExchange_->Read(message) ||
      !clientExchange_->Done()) {
    failed();
    return;
  }
  // Everything needed later is copied out before the exchange is destroyed. clientKeys_ waits for
  // OnAnswer(), which hands it on only once the server has accepted.
  serverKey_ = clientExchange_->PeerIdentity();
  clientKeys_ = clientExchange_->Keys();
  const std::uint32_t code = clientExchange_->PairingCode();
  clientExchange_.reset();
  // A server with no entry passes here and is remembered in OnAnswer(), after it accepts. One with
  // a different key is turned away before the link is sealed or a pairing code is shown.
  if (const core::KnownServerKey* known = KnownServer(); known != nullptr && known->Key != *serverKey_) {
    const std::string text =
        "The server's identity changed since the last connection. If it was reinstalled, remove it from the known "
        "servers and connect again";
    log_.LogLine(text);
    state_.Connecting = false;
    Call(hooks_.DisconnectAll);
    Call(hooks_.SetConnectCaption, std::string("Connect to Server"));
    // The box appears once in the lifetime of this object; later mismatches are only logged, so
    // repeated connection attempts do not stack up messages.
    if (!identityNoticeShown_) {
      identityNoticeShown_ = true;
      dialogs_.ShowMessage(text);
    }
    return;
  }
  transport_.SealPeer(transport_.ServerPeer, clientKeys_);
  // Shown until the answer comes: the server's user may be comparing it.
  Call(hooks_.ShowPairingCode, PairingCodeText(code));
}

// Clears the pairing code first, whatever the outcome, as the server's user has decided by now. A
// sealed link passes; a plain one passes only if encryption is not demanded and no key is stored
// for this address.
bool Admission::AnswerAllowed() {
  Call(hooks_.ShowPairingCode, std::string());
  if (transport_.IsSealed(transport_.ServerPeer)) return true;
  std::string line;
  if (state_.EncryptedOnly)
    line = "Refused the server's answer: it does not encrypt (\"Encrypted connections only\" is set)";
  else if (KnownServer() != nullptr)
    line = "Refused the server's answer: it came without encryption, though the server was paired with a key";
  else
    return true;
  log_.LogLine(line);
  Call(hooks_.DisconnectAll);
  Call(hooks_.Denied);
  Call(hooks_.SetConnectCaption, std::string("Connect to Server"));
  return false;
}

// The peer pointer alone would confuse a new connection in a reused ENet record with the one asked
// about. `peer` must not be null.
bool Admission::AskedBefore(ENetPeer* peer) const {
  return peer == asked_.peer && peer->connectID == asked_.connection;
}

void Admission::OnRequestPacket(const Claim& claim, ENetPeer* sender, bool isLocal) {
  const wire::HandshakeRecord& request = claim.request;
  if (boxOpen_) {
    // One box at a time. The connection it is about waits for it; a client admitted
    // before comes in beside a question (not beside a refusal, which is on its way out of
    // a DisconnectAll); anyone else is sent away.
    if (AskedBefore(sender)) return;
    // Only the question lets a second client in, and the local-network rule applies to it just as
    // in OnRequest(). All of this is settled before TakeRequest() is called, so a stranger does
    // not get that far.
    const bool known = questionOpen_ && (state_.Panel.CheckBoxNonLocal || isLocal) && IsKnown(claim);
    if (known && transport_.TakeRequest(sender, true) == RequestVerdict::Serve) {
      state_.IncomingHandshake = request;
      Accept(claim);
      state_.DisconnectExpected = false;
      return;
    }
    transport_.RefuseRequest(sender);
    return;
  }
  if (transport_.TakeRequest(sender) != RequestVerdict::Serve) return;
  state_.IncomingHandshake = request;
  // With no box open, this is a connection already asked about or refused, and its repeats change
  // nothing. A client admitted without a question is not recorded in asked_, so its repeated
  // request goes on to Accept(), which can move it to the other side.
  if (AskedBefore(sender)) return;  // asked once per connection
  OnRequest(claim, sender, isLocal);
}

void Admission::OnConnectionEnded(const ENetPeer* peer) {
  std::erase_if(exchanges_, [&](const Exchange& exchange) { return exchange.peer == peer; });
  if (!questionOpen_ || askedLeft_ || peer == nullptr || peer != asked_.peer) return;
  // Set before the question is closed: OnRequest() reads it when the dialog returns, to tell a
  // client that left from a user who said No.
  askedLeft_ = true;
  dialogs_.CloseQuestion();
}

void Admission::OnAnswer(const wire::HandshakeRecord& answer) {
  switch (answer.Kind) {
    case wire::HandshakeAccepted:
      // On failure AnswerAllowed() has already disconnected and reset the panel, so nothing more
      // is done here.
      if (!AnswerAllowed()) return;
      state_.DisconnectExpected = false;
      // The data link proves the session's key from its first bytes: the keys come first.
      if (transport_.IsSealed(transport_.ServerPeer) && serverKey_) Call(hooks_.SecureLinkUp, clientKeys_);
      Call(hooks_.OpenTcpLink, state_.Panel.EditServerIP);
      log_.LogLine("Handshake with: " + answer.ShownLabel());
      state_.HandshakeDone = true;
      // The outgoing record still holds our request, so this compares what each side really
      // announced.
      state_.PeerCapabilities = SharedCapabilities(answer, state_.OutgoingHandshake);
      state_.LinkEncrypted = transport_.IsSealed(transport_.ServerPeer) && serverKey_.has_value();
      if (state_.LinkEncrypted) {
        // An existing entry needs no update: OnClientSecureMessage() already turned away a server
        // whose key differs from it.
        if (KnownServer() == nullptr) {
          auto& servers = state_.KnownServerKeys;
          while (servers.size() >= core::MaxKnownKeys) servers.erase(servers.begin());
          servers.push_back(core::KnownServerKey{state_.Panel.EditServerIP, *serverKey_});
          state_.SettingsChanged = true;
        }
        log_.LogLine("The connection is encrypted; the server's key: " + ShortFingerprint(*serverKey_));
      } else {
        log_.LogLine("This connection is not encrypted: the server does not offer encryption");
      }
      Call(hooks_.ShowConnected);
      // From here on OnHandshakePacket() ignores requests from others.
      state_.IsServer = false;
      Call(hooks_.SetConnectCaption, std::string("Disconnect from Server"));
      if (state_.Panel.EditServerIP != state_.Connectto) {
        state_.Connectto = state_.Panel.EditServerIP;
        state_.SettingsChanged = true;
      }
      (state_.OnLeft ? state_.RightScreenMetric : state_.LeftScreenMetric) = answer.Metric;
      Call(hooks_.SaveSettings);
      break;
    case wire::HandshakeDenied:
      Call(hooks_.ShowPairingCode, std::string());
      log_.LogLine("Handshake denied");
      Call(hooks_.DisconnectAll);
      Call(hooks_.Denied);
      // The connect control offers connecting again, not aborting an attempt that ended.
      Call(hooks_.SetConnectCaption, std::string("Connect to Server"));
      Pause();
      break;
    // A request in place of an answer gets no reply; it only marks the coming disconnection as
    // expected.
    case wire::HandshakeRequest:
      state_.DisconnectExpected = true;
      break;
    default:
      break;
  }
}

void Admission::OnRequest(const Claim& claim, ENetPeer* requester, bool isLocal) {
  const wire::HandshakeRecord& request = claim.request;
  // The box below runs a nested loop; only the peer that asked may be acted on after it.
  // ENet reuses a peer record for a later connection, so the connection's own identity
  // tells whether it is still the same one.
  const std::uint32_t connection = requester->connectID;
  auto stillServing = [&] {
    return transport_.CurrentPeer == requester && requester->connectID == connection &&
           requester->state == ENET_PEER_STATE_CONNECTED;
  };

  // Marks the box open for as long as it is, and this connection as asked.
  auto box = [&](auto&& show) {
    // Both are set before the box is shown, because packets handled in its nested loop reach
    // OnRequestPacket(), which decides by them.
    asked_ = Asked{requester, connection};
    boxOpen_ = true;
    const auto answer = show();
    boxOpen_ = false;
    return answer;
  };
  // Whether a known client took the slot while the question was open: the one asked about
  // is then sent away as a second client is.
  auto sendAwayIfStillThere = [&] {
    if (requester->connectID == connection && !stillServing()) transport_.RefuseRequest(requester);
  };

  // Checked before IsKnown(), so being admitted earlier does not let a client in from outside the
  // local network.
  if (!state_.Panel.CheckBoxNonLocal && !isLocal) {
    RefuseNonLocal(requester, connection);
    return;
  }
  if (IsKnown(claim)) {
    Accept(claim);
    state_.DisconnectExpected = false;
    return;
  }
  // Label and address are copied before the question: once it closes, the peer record may belong
  // to another connection.
  const std::string label = request.ShownLabel();
  const std::uint32_t address = requester->address.host;
  // Both address and ConnectID must match, so the same client from another address is asked about
  // again. A refusal here is not noted anew: the ten minutes run from the user's No, however often
  // the client tries.
  if (RefusedLately(RefusalKind::UserSaidNo, address, request.ConnectID)) {
    log_.LogLine("Rejected connection to: " + label + ", without asking: refused less than 10 minutes ago");
    Refuse(requester, connection);
    return;
  }
  askedLeft_ = false;
  const bool yes = box([&] {
    questionOpen_ = true;
    transport_.SetAsking(requester, true);
    std::string question = "Do you allow this user to connect: " + label;
    if (claim.sealed)
      question += "\nCode " + PairingCodeText(claim.code) + ": connect only if the other computer shows the same code";
    const bool answer = dialogs_.AskYesNo(question);
    questionOpen_ = false;
    if (requester->connectID == connection) transport_.SetAsking(requester, false);
    return answer;
  });
  if (yes && !askedLeft_) {
    if (stillServing()) {
      // Entered before Accept(), which then finds the key with the same label and ConnectID and
      // has no need to enter it again.
      EnterKnown(claim);
      state_.SettingsChanged = true;
      Call(hooks_.SaveSettings);
      Accept(claim);
    }
    state_.DisconnectExpected = false;
    sendAwayIfStillThere();
  } else if (askedLeft_) {
    // Nobody answered: the question closed because the one asking left.
    log_.LogLine("Rejected connection to: " + label + ", which left before the answer");
  } else {
    log_.LogLine("Rejected connection to: " + label);
    // Noted before Refuse(), whose pause services the network: a new connection from the same
    // client arriving in that time is already refused without a question.
    NoteRefusal(RefusalKind::UserSaidNo, address, request.ConnectID);
    if (stillServing())
      Refuse(requester, connection);
    else
      sendAwayIfStillThere();
  }
}

// Works on transport_.CurrentPeer, so the caller must have had the request served first. The
// acceptance is sent before anything else because sending fills the outgoing record that the
// capabilities are then worked out from.
void Admission::Accept(const Claim& claim) {
  const wire::HandshakeRecord& request = claim.request;
  log_.LogLine("UDP Connection accepted from: " + request.ShownLabel());
  Send(wire::HandshakeAccepted, wire::ReadAnnouncement(request).has_value());
  state_.HandshakeDone = true;
  state_.PeerCapabilities = SharedCapabilities(request, state_.OutgoingHandshake);
  // Over the plain wire the secure link is never counted as shared, whatever the two records say.
  if (!claim.sealed) state_.PeerCapabilities &= ~wire::CapabilitySecureLink;
  if (wire::ReadAnnouncement(request) && wire::ReadAnnouncement(state_.OutgoingHandshake))
    log_.LogLine("The client runs Tandrel too");
  state_.LinkEncrypted = claim.sealed && transport_.IsSealed(transport_.CurrentPeer);
  if (state_.LinkEncrypted) {
    // The label and ConnectID it claims now go with its key.
    const auto known = std::find_if(state_.KnownClientKeys.begin(), state_.KnownClientKeys.end(),
                                    [&](const core::KnownClientKey& entry) { return entry.Key == claim.key; });
    if (known != state_.KnownClientKeys.end() &&
        (known->ConnectID != request.ConnectID || known->Label != request.ShownLabel())) {
      EnterKnown(claim);
      state_.SettingsChanged = true;
    }
    log_.LogLine("The connection is encrypted; the client's key: " + ShortFingerprint(claim.key));
    Call(hooks_.SecureLinkUp, claim.keys);
  } else {
    log_.LogLine("This connection is not encrypted: the client does not offer encryption");
  }
  Call(hooks_.ShowConnected);
  ENetPeer* client = transport_.CurrentPeer;
  // A client asking again while it holds a slot moves; it never holds both.
  if (transport_.LeftPeer == client) transport_.LeftPeer = nullptr;
  if (transport_.RightPeer == client) transport_.RightPeer = nullptr;
  // Any side other than left is placed on the right.
  if (request.Side == wire::HandshakeSideLeft) {
    transport_.LeftPeer = client;
    state_.LeftScreenMetric = request.Metric;
  } else {
    transport_.RightPeer = client;
    state_.RightScreenMetric = request.Metric;
  }
  Call(hooks_.SendSharedOptions);
}

// The order matters: the denial is sent, Pause() gives it time to go out, and only then is
// everyone disconnected. `connection` is the caller's copy of the connection's identity, compared
// after the pause because the peer record may have been reused by then.
void Admission::Refuse(ENetPeer* requester, std::uint32_t connection) {
  // Answered: more requests on this connection (the pause below services the network)
  // change nothing.
  asked_ = Asked{requester, connection};
  Send(wire::HandshakeDenied);
  state_.HandshakeDone = false;
  state_.PeerCapabilities = 0;
  Pause();
  Call(hooks_.DisconnectAll);
  // The refused client holds no slot, so the disconnection above passed it by; it is
  // expected to leave on reading the denial, and is shown the door if it does not.
  if (requester->connectID == connection && requester->state == ENET_PEER_STATE_CONNECTED &&
      transport_.LeftPeer != requester && transport_.RightPeer != requester)
    enet_peer_disconnect_later(requester, 0);
}

void Admission::RefuseNonLocal(ENetPeer* requester, std::uint32_t connection) {
  // Copied first: the refusal services the network, and ENet may reuse the peer.
  const std::uint32_t address = requester->address.host;
  log_.LogLine("Refused a connection from outside the local network: " + AddressText(address));
  Refuse(requester, connection);
  // The slot is free now; the notice holds nothing. One at a time, and not again soon for
  // the same address (it may be a client that tries again).
  const bool shown = noticeOpen_ || RefusedLately(RefusalKind::NonLocal, address, 0);
  // Noted only after the check above, which would otherwise find this very refusal. Noting renews
  // the time, so an address that tries once a minute keeps the notice quiet for as long as it goes
  // on.
  NoteRefusal(RefusalKind::NonLocal, address, 0);
  if (shown) return;
  noticeOpen_ = true;
  dialogs_.ShowMessage("Non local network connection is refused and disconnecting all connections!");
  noticeOpen_ = false;
}

bool Admission::RefusedLately(RefusalKind kind, std::uint32_t address, std::uint32_t connectId) {
  const std::uint64_t now = loop_.TickCount();
  // Expired entries are removed on every lookup, so the search below needs no age check.
  std::erase_if(refusals_, [&](const Refusal& refusal) { return now - refusal.at >= RefusalMemoryMs; });
  return std::any_of(refusals_.begin(), refusals_.end(), [&](const Refusal& refusal) {
    return refusal.kind == kind && refusal.address == address && refusal.connectId == connectId;
  });
}

void Admission::NoteRefusal(RefusalKind kind, std::uint32_t address, std::uint32_t connectId) {
  // At most one entry per kind, address and identity. Replacing the old one puts it at the end, so
  // the front is the refusal noted longest ago and is the one dropped when the list is full.
  std::erase_if(refusals_, [&](const Refusal& refusal) {
    return refusal.kind == kind && refusal.address == address && refusal.connectId == connectId;
  });
  if (refusals_.size() >= MaxRefusals) refusals_.erase(refusals_.begin());
  refusals_.push_back(Refusal{kind, address, connectId, loop_.TickCount()});
}

// Messages are processed on both sides of the sleep, so connections can end or be replaced in
// here. Callers must check a peer again before they touch it afterwards.
void Admission::Pause() {
  loop_.ProcessMessages();
  loop_.Sleep(RefusalPauseMs);
  loop_.ProcessMessages();
}

}  // namespace tandrel::net
