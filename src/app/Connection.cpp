// Roles, connecting, reconnecting and closing connections politely.
#include "app/Connection.h"

#include <arpa/inet.h>

#include <chrono>

#include "app/PanelPresenter.h"
#include "core/Hook.h"

namespace tandrel::app {

using core::Call;

namespace {
constexpr int ConnectIntervalMs = 3000;
constexpr int ConnectTries = 100;
constexpr std::uint32_t ConnectTryMs = 20;
constexpr std::uint32_t DisconnectWaitMs = 1000;
constexpr auto GoodbyeAckWait = std::chrono::milliseconds(500);
constexpr std::uint32_t FirstServiceWaitMs = 10;
constexpr const char* NoAddress = "0.0.0.0";
constexpr const char* CaptionAbortConnecting = "Abort connecting";
// An answer later than this is the server's user's: a known client is admitted at once.
constexpr int AnswerWaitMs = 1000;
// After a denial, automatic attempts are this far apart instead of 3 s.
constexpr std::uint64_t DeniedRetryMs = 60000;
// How long a client tries in vain before the log says what to check.
constexpr std::uint64_t UnreachableHintMs = 30000;

std::string PortsText(std::uint16_t port) { return "UDP and TCP port " + std::to_string(port); }
}  // namespace

Connection::Connection(core::RunState& state, core::Log& log, net::Transport& transport,
                       net::Admission& admission, PanelPresenter& panel,
                       platform::Platform& platform)
    : state_(state),
      log_(log),
      transport_(transport),
      admission_(admission),
      panel_(panel),
      platform_(platform),
      timerConnect_(platform.Loop().CreateTimer(ConnectIntervalMs, false,
                                                [this] { TimerConnectTimer(); })),
      lookup_(platform.Loop()),
      dialDeadline_(platform.Loop().CreateTimer(ConnectTries * static_cast<int>(ConnectTryMs), false,
                                                [this] { RunAsEntryPoint([this] { OnDialDeadline(); }); })),
      answerWait_(platform.Loop().CreateTimer(AnswerWaitMs, false,
                                              [this] { RunAsEntryPoint([this] { OnAnswerSlow(); }); })) {}

// The lookup's answer and the connect deadline come in through here, so the EntryPoint hook can
// wrap both alike.
void Connection::RunAsEntryPoint(const std::function<void()>& work) {
  core::RunAsEntryPoint(hooks_.EntryPoint, work);
}

bool Connection::InitNetwork() {
  state_.NetworkReady = transport_.Initialize();
  // The hosts are closed directly, without the goodbyes of DestroyServerHost and
  // DestroyClientHost, and the peer pointers are cleared with them because ENet peers belong to
  // their host.
  transport_.CloseServerHost();
  transport_.CloseClientHost();
  transport_.CurrentPeer = transport_.ServerPeer = nullptr;
  transport_.LeftPeer = transport_.RightPeer = nullptr;
  state_.SwitchHoldoff = 0;
  return state_.NetworkReady;
}

void Connection::ShutdownNetwork() {
  DestroyServerHost();
  DestroyClientHost();
  // ENet may end only after both hosts are closed. The NetworkReady test keeps a second call from
  // ending it twice.
  if (state_.NetworkReady) transport_.Deinitialize();
  state_.NetworkReady = false;
}

bool Connection::CreateServerHost() {
  // While StartingUp is set there is no earlier role to take down, so the goodbyes and their waits
  // are skipped.
  if (!state_.StartingUp) {
    DestroyClientHost();
    DestroyServerHost();
  }
  const bool created = transport_.OpenServerHost(state_.Port);
  if (created) Call(hooks_.StartTcpListener);
  return created;
}

void Connection::DestroyServerHost() {
  // The goodbyes need the host, so the peers are parted with before it is closed.
  DisconnectAll();
  transport_.CloseServerHost();
  Call(hooks_.StopTcpListener);
}

bool Connection::CreateClientHost() {
  if (!state_.StartingUp) {
    DestroyServerHost();
    DestroyClientHost();
  }
  return transport_.OpenClientHost();
}

void Connection::DestroyClientHost() {
  DisconnectAll();
  // Without its host, a client awaits no answer any more.
  state_.Connecting = false;
  transport_.CloseClientHost();
}

std::string Connection::AttemptTarget() const {
  const std::string port = " port " + std::to_string(state_.Port);
  if (attemptAddress_.empty() || attemptAddress_ == attemptName_) return attemptName_ + port;
  return attemptName_ + " (" + attemptAddress_ + ")" + port;
}

void Connection::ConnectToServer(const std::string& address) {
  CancelAttempt();
  // Set by the first attempt of a series only. Later failures leave it alone, so the time for the
  // hint runs from the start of the series.
  if (!unreachableSince_) unreachableSince_ = platform_.Loop().TickCount();
  attemptName_ = address;
  attemptAddress_.clear();
  if (transport_.ClientHost() == nullptr) {
    FailAttempt("Cannot connect to " + AttemptTarget());
    return;
  }
  // Set before the lookup starts, since OnNameResolved drops an answer that comes in any other
  // state.
  attempt_ = Attempt::Resolving;
  panel_.SetConnectCaption(CaptionAbortConnecting);
  if (const auto host = net::NameLookup::ReadNumeric(address)) {
    Dial(*host);
    return;
  }
  lookup_.Start(address, [this](std::optional<std::uint32_t> host) {
    RunAsEntryPoint([this, host] { OnNameResolved(host); });
  });
}

void Connection::OnNameResolved(std::optional<std::uint32_t> host) {
  // An answer that arrives after the attempt was cancelled or has moved on is ignored.
  if (attempt_ != Attempt::Resolving) return;
  if (!host) {
    FailAttempt("Cannot resolve name: " + attemptName_);
    return;
  }
  Dial(*host);
}

void Connection::Dial(std::uint32_t host) {
  in_addr dotted{};
  dotted.s_addr = host;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &dotted, text, sizeof text) != nullptr) attemptAddress_ = text;
  ENetHost* clientHost = transport_.ClientHost();
  // The host is tested again, because a lookup may have taken a while since ConnectToServer tested
  // it.
  if (clientHost == nullptr) {
    FailAttempt("Cannot connect to " + AttemptTarget());
    return;
  }
  ENetAddress server{};
  // The address goes in as it came, in network byte order as ENet wants it, while ENet takes the
  // port in host byte order.
  server.host = host;
  server.port = state_.Port;
  transport_.ServerPeer = enet_host_connect(clientHost, &server, net::ChannelCount, 0);
  transport_.CurrentPeer = nullptr;
  if (transport_.ServerPeer == nullptr) {
    FailAttempt("Cannot connect to " + AttemptTarget());
    return;
  }
  // The request leaves now; its repeats and the answer come with the host's service.
  enet_host_flush(clientHost);
  attempt_ = Attempt::Dialling;
  // The deadline is 100 x 20 = 2000 ms. Switching it off first makes the enable a fresh start, so
  // the time for the name lookup does not count against it.
  dialDeadline_->SetEnabled(false);
  dialDeadline_->SetEnabled(true);
}

void Connection::OnServerConnected() {
  if (attempt_ != Attempt::Dialling) return;
  attempt_ = Attempt::None;
  dialDeadline_->SetEnabled(false);
  // The server was reached: a later series of failures earns its own hint.
  unreachableSince_.reset();
  unreachableHinted_ = false;
  Call(hooks_.ConnectionStarted);
  // A new connection: nothing is announced on it yet (a denial or an abort before it left
  // the flag set, and its loss would not have been retried).
  state_.DisconnectExpected = false;
  state_.GoodbyeReceived = false;
  timerConnect_->SetEnabled(false);
  admission_.SendRequest();
  state_.Connecting = true;  // the caption already reads "Abort connecting"
  answerWait_->SetEnabled(false);
  answerWait_->SetEnabled(true);
}

void Connection::OnDenied() {
  if (!state_.AutoConnect || (!state_.ClientLeft && !state_.ClientRight)) return;
  retryNotBefore_ = platform_.Loop().TickCount() + DeniedRetryMs;
  timerConnect_->SetEnabled(true);
  log_.LogLine("Trying again in " + std::to_string(DeniedRetryMs / 1000) + " s");
}

void Connection::OnAnswerSlow() {
  answerWait_->SetEnabled(false);
  if (state_.Connecting) log_.LogLine("Waiting for the server's user to answer");
}

void Connection::ConnectIfIdle() {
  if (transport_.ClientHost() == nullptr || state_.Connecting || Dialling() || transport_.CurrentPeer != nullptr)
    return;
  ActionConnectExecute();
}

void Connection::OnDialDeadline() {
  // Makes the deadline fire once for each attempt, even when the attempt is already over.
  dialDeadline_->SetEnabled(false);
  if (attempt_ != Attempt::Dialling) return;
  FailAttempt("No answer from " + AttemptTarget());
}

void Connection::FailAttempt(const std::string& line) {
  CancelAttempt();  // a peer still dialling is dropped at once: nothing is left half open
  // Set here as well, because CancelAttempt returns early when the attempt failed before it got
  // under way, as it does without a client host.
  panel_.SetConnectCaption(CaptionConnectToServer);
  log_.LogLine(line);
  // The running reconnect timer is what marks an attempt as automatic. Such a failure is only
  // logged, or a box would come up with each retry.
  const bool automatic = timerConnect_->Enabled();
  if (automatic) log_.LogLine("Autoconnect failed");
  HintIfLongUnreachable();
  if (!automatic) platform_.Dialog().ShowMessage("Unable to connect!");
}

void Connection::HintIfLongUnreachable() {
  // For a series begun at tick 5000, a failure at 34000 is 29000 ms in and stays silent, while one
  // at 37000 is 32000 ms in and gives the hint. OnServerConnected clears both fields for the next
  // series.
  if (unreachableHinted_ || !unreachableSince_ ||
      platform_.Loop().TickCount() - *unreachableSince_ < UnreachableHintMs)
    return;
  unreachableHinted_ = true;
  log_.LogLine("No server reached for 30 s. Check that the address is the server's, that both "
               "computers are on the same network, that Tandrel runs there as the server, and "
               "that its firewall lets " + PortsText(state_.Port) + " in");
}

void Connection::CancelAttempt() {
  if (attempt_ == Attempt::None) return;
  // Remembered before attempt_ is cleared, since only a dialling attempt has a peer to drop.
  const bool connecting = attempt_ == Attempt::Dialling;
  attempt_ = Attempt::None;
  lookup_.Cancel();
  dialDeadline_->SetEnabled(false);
  if (connecting && transport_.ClientHost() != nullptr && transport_.ServerPeer != nullptr) {
    // ENet resets the peer at once and raises no disconnect event for it, so the pointer has to be
    // cleared here.
    enet_peer_disconnect_now(transport_.ServerPeer, 0);
    transport_.ServerPeer = nullptr;
  }
  panel_.SetConnectCaption(CaptionConnectToServer);
}

// Only for use while parting: received data is released unread and a connect event is passed over.
// peer is a reference to the transport's own pointer, so clearing it here also tells the transport
// that the peer is gone. A service error counts as no event.
bool Connection::TakeEvent(ENetPeer*& peer, std::uint32_t waitMs) {
  ENetEvent& event = transport_.EventRecord();
  if (transport_.ActiveHost() == nullptr ||
      enet_host_service(transport_.ActiveHost(), &event, waitMs) <= 0)
    return false;
  if (event.type == ENET_EVENT_TYPE_RECEIVE) {
    net::ReceivedPacket packet(event.packet, event.peer, event.channelID, transport_.Counts());
  } else if (event.type == ENET_EVENT_TYPE_DISCONNECT && event.peer == peer) {
    peer = nullptr;
  }
  return true;
}

void Connection::SayGoodbyeAndDisconnect(ENetPeer*& peer) {
  admission_.SendGoodbye();
  // A disconnection drops whatever the peer has not yet acknowledged, on both sides:
  // let the goodbye arrive first, or the peer takes the parting for a lost connection.
  // Real time, as ENet's own: the wait is on the network.
  const auto giveUp = std::chrono::steady_clock::now() + GoodbyeAckWait;
  // Ends as soon as both queues are empty, meaning that the goodbye is sent and acknowledged, and
  // after 500 ms at the latest. A peer that leaves meanwhile is set to null by TakeEvent.
  while (peer != nullptr && peer->state == ENET_PEER_STATE_CONNECTED &&
         !(enet_list_empty(&peer->outgoingCommands) && enet_list_empty(&peer->sentReliableCommands)) &&
         std::chrono::steady_clock::now() < giveUp) {
    TakeEvent(peer, 1);
  }
  if (peer != nullptr) enet_peer_disconnect(peer, 0);
  // Take every event off the host until it has been quiet for a whole wait.
  while (TakeEvent(peer, DisconnectWaitMs)) {
  }
  // A peer still set here never confirmed. The reset frees its slot without telling the other
  // side.
  if (peer != nullptr) enet_peer_reset(peer);
  peer = nullptr;
}

void Connection::DisconnectAll() {
  CancelAttempt();
  state_.DisconnectExpected = true;
  transport_.ServiceNetwork(FirstServiceWaitMs);
  if (transport_.ServerPeer != nullptr) SayGoodbyeAndDisconnect(transport_.ServerPeer);
  if (transport_.LeftPeer != nullptr) {
    transport_.CurrentPeer = transport_.LeftPeer;
    SayGoodbyeAndDisconnect(transport_.LeftPeer);
  }
  if (transport_.RightPeer != nullptr) {
    transport_.CurrentPeer = transport_.RightPeer;
    SayGoodbyeAndDisconnect(transport_.RightPeer);
  }
  transport_.CurrentPeer = nullptr;
  state_.PeerCapabilities = 0;
  panel_.ShowNotConnected();
  Call(hooks_.ForceCloseTcpConnections);
  Call(hooks_.ConnectionsClosed);
}

std::uint8_t Connection::ParseOctet(const std::string& text, std::size_t& position) {
  auto digit = [&](std::size_t at) {
    const char c = text[at];
    return c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0') : 0u;
  };
  if (position >= text.size()) return 0;
  unsigned value = digit(position++);
  while (position < text.size() && text[position] != '.') {
    // Reducing at each step keeps value small however many digits follow.
    value = (value * 10 + digit(position++)) % 256;
  }
  if (position < text.size()) ++position;  // the "."
  return static_cast<std::uint8_t>(value % 256);
}

void Connection::FillServerAddresses() {
  state_.AddressList = platform_.System().NetworkAddresses();
  state_.LocalPrefixCount = 0;
  std::string caption = state_.AddressList.size() == 1 ? "This server has this IP: "
                                                       : "This server has these IPs: ";
  for (auto entry = state_.AddressList.rbegin(); entry != state_.AddressList.rend(); ++entry) {
    if (*entry == NoAddress) continue;
    caption += *entry + "  ";
    // Every address is shown; the first sixteen pairs are kept for the local rule.
    if (state_.LocalPrefixCount >= static_cast<int>(state_.LocalPrefixes.size())) continue;
    std::size_t position = 0;
    const std::uint8_t first = ParseOctet(*entry, position);
    const std::uint8_t second = ParseOctet(*entry, position);
    state_.LocalPrefixes[state_.LocalPrefixCount++] = {first, second};
  }
  state_.Panel.LabelServerIPs = caption;
}

// A server shows its addresses; a client the address box, the connect control, automatic
// connection and the sides.
void Connection::ShowClientControls(bool client) {
  core::PanelModel& panel = state_.Panel;
  panel.LabelServerIPsVisible = !client;
  panel.LabelTypeIPVisible = panel.EditServerIPVisible = panel.ButtonConnectVisible = client;
  panel.CheckBoxAutoVisible = panel.RadioButtonLeftVisible = panel.RadioButtonRightVisible = client;
  panel.ActionSwapSides.Visible = client;
}

void Connection::RadioButtonServerChange() {
  core::PanelModel& panel = state_.Panel;
  // An open server host means the role is already running, so a repeated click does nothing. After
  // a failed start there is no host, and the next click tries again.
  if (!panel.RadioButtonServer || transport_.ServerHost() != nullptr) return;
  panel.MenuDisconnectVisible = true;
  panel.MenuConnectVisible = false;
  Call(hooks_.ResetFileTransfer);
  const bool created = CreateServerHost();
  if (!created) platform_.Dialog().ShowMessage("Network error setting up server!");
  // Cleared only after the host was created, because CreateServerHost reads it; later role changes
  // then take the old hosts down.
  state_.StartingUp = false;
  panel.ButtonConnectCaption = CaptionConnectToServer;
  panel.RadioButtonClient = false;
  ShowClientControls(false);
  // With both sides cleared, TimerConnectTimer switches itself off at its next tick, so a server
  // does not dial out.
  state_.ClientRight = state_.ClientLeft = false;
  state_.IsServer = true;
  FillServerAddresses();
  // Only a server that listens says so.
  if (created) {
    log_.LogLine("Accepting connections");
    log_.LogLine("Clients reach this server on " + PortsText(state_.Port) +
                 ": a firewall on this computer must let both in");
  }
  state_.SettingsChanged = true;
}

void Connection::RadioButtonClientChange() {
  core::PanelModel& panel = state_.Panel;
  if (!panel.RadioButtonClient || transport_.ClientHost() != nullptr) return;
  panel.MenuDisconnectVisible = false;
  panel.MenuConnectVisible = true;
  Call(hooks_.ResetFileTransfer);
  if (!CreateClientHost()) {
    platform_.Dialog().ShowMessage("Network error setting up client!");
    return;
  }
  // As for the server, this follows the creation of the host, which reads the flag.
  state_.StartingUp = false;
  panel.ButtonConnectCaption = CaptionConnectToServer;
  panel.RadioButtonServer = false;
  ShowClientControls(true);
  state_.IsServer = false;
  // A client needs a side: with the right button not chosen it stands on the left.
  if (panel.RadioButtonRight) {
    state_.ClientRight = true;
    state_.ClientLeft = false;
    state_.OnRight = true;
  } else {
    state_.ClientRight = false;
    state_.ClientLeft = true;
    state_.OnLeft = true;
    panel.RadioButtonLeft = true;
  }
  state_.SettingsChanged = true;
}

void Connection::AbortConnecting() {
  panel_.SetConnectCaption(CaptionConnectToServer);
  state_.Connecting = false;
  DisconnectAll();
  // Input must not stay directed at a computer that is no longer connected. The focus comes back
  // without a notice, as the connections are already closed.
  if (!state_.FocusLocal) Call(hooks_.SwitchFocus, false);
  log_.LogLine("Connect aborted");
}

// Enough while no connection is up: there is no peer to say goodbye to, so nothing blocks as it
// does in AbortConnecting.
void Connection::AbortAttempt() {
  CancelAttempt();
  log_.LogLine("Connect aborted");
}

void Connection::Disconnect() {
  DisconnectAll();
  if (!state_.FocusLocal) Call(hooks_.SwitchFocus, false);
  panel_.SetConnectCaption(CaptionConnectToServer);
  panel_.ShowNotConnected();
  log_.LogLine("Disconnected");
}

// One control with several meanings, tested in the order of a connection's life: abort the wait
// for admission, abort an attempt, end a connection, or else start one. The reconnect timer comes
// through here too.
void Connection::ActionConnectExecute() {
  if (state_.Connecting) {
    AbortConnecting();
    return;
  }
  if (Dialling()) {
    AbortAttempt();
    return;
  }
  state_.HandshakeDone = false;
  if (transport_.CurrentPeer != nullptr) {
    Disconnect();
    return;
  }
  ConnectToServer(state_.Panel.EditServerIP);
}

// Follows the same order as ActionConnectExecute but never starts a connection.
void Connection::MenuDisconnectClick() {
  if (state_.Connecting) {
    AbortConnecting();
    return;
  }
  if (Dialling()) {
    AbortAttempt();
    return;
  }
  state_.HandshakeDone = false;
  if (transport_.CurrentPeer != nullptr) Disconnect();
}

void Connection::CheckBoxAutoChange(bool checked) {
  // Set before the comparison, so the box shows the right state even when the setting does not
  // change.
  state_.Panel.CheckBoxAuto = checked;
  if (checked == state_.AutoConnect) return;
  state_.AutoConnect = checked;
  state_.SettingsChanged = true;
  if (!checked) {
    // An attempt already under way goes on; only further retries stop.
    timerConnect_->SetEnabled(false);
  } else if (!state_.HandshakeDone && !state_.Connecting &&
             (state_.ClientLeft || state_.ClientRight)) {
    timerConnect_->SetEnabled(true);
  }
}

void Connection::TimerConnectTimer() {
  if ((!state_.ClientLeft && !state_.ClientRight) || !state_.AutoConnect) {
    timerConnect_->SetEnabled(false);
    return;
  }
  if (state_.Panel.EditServerIPFocused && state_.Panel.Visible) {
    timerConnect_->SetEnabled(false);  // the user is typing an address
    return;
  }
  if (Dialling()) return;  // the attempt under way is given its time
  if (platform_.Loop().TickCount() < retryNotBefore_) return;  // refused a moment ago
  ActionConnectExecute();
  if (transport_.CurrentPeer != nullptr) timerConnect_->SetEnabled(false);
}

void Connection::EditServerIPEditingDone(const std::string& text) {
  state_.SettingsChanged = true;
  state_.Connectto = text;
  state_.Panel.EditServerIP = text;
  state_.Panel.EditServerIPFocused = false;  // the focus moves on to the connect button
}

void Connection::EditServerIPKeyDown(const std::string& text) {
  // Stores the text first, because ActionConnectExecute reads the address from the panel.
  EditServerIPEditingDone(text);
  // A new address entered while an attempt runs replaces that attempt.
  if (Dialling()) {
    // Called directly, since ActionConnectExecute would only abort the running attempt and not
    // dial the new address.
    ConnectToServer(text);
    return;
  }
  ActionConnectExecute();
}

}  // namespace tandrel::app
