// The life of the connections: the two roles and their hosts, a client's connection to
// its server with automatic retries, and closing every connection politely (a goodbye,
// a graceful disconnect, and a wait for the peer to confirm). Also ENet's start and end.
//
// A client's connect attempt never holds up the loop: the server's name is resolved on a
// worker (NameLookup), the ENet connection is started and its connect event arrives
// through the normal service of the host (OnServerConnected), and a deadline ends an
// attempt that got no answer. While an attempt runs, the connect control offers to abort it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Log.h"
#include "core/RunState.h"
#include "net/Admission.h"
#include "net/NameLookup.h"
#include "net/Transport.h"
#include "platform/Platform.h"

namespace tandrel::app {

class PanelPresenter;

// What the lifecycle asks of the sharing subsystems. Unset hooks do nothing.
struct ConnectionHooks {
  std::function<void()> ResetFileTransfer;
  std::function<void(bool sendNotice)> SwitchFocus;
  std::function<void()> StartTcpListener;
  std::function<void()> StopTcpListener;           // unforced, with the server host
  std::function<void()> ForceCloseTcpConnections;  // when connections are closed
  std::function<void()> ConnectionStarted;         // CurrentPeer was set outside the service
  std::function<void()> ConnectionsClosed;         // DisconnectAll has closed every connection
  // Runs work that arrives on its own (a name's answer, the connect deadline) as an entry
  // point of the loop. Unset, the work simply runs.
  std::function<void(const std::function<void()>& work)> EntryPoint;
};

class Connection {
 public:
  Connection(core::RunState& state, core::Log& log, net::Transport& transport,
             net::Admission& admission, PanelPresenter& panel, platform::Platform& platform);

  void SetHooks(ConnectionHooks hooks) { hooks_ = std::move(hooks); }
  platform::Timer& TimerConnect() { return *timerConnect_; }

  // Starts ENet and clears the transport state; false when ENet cannot start.
  bool InitNetwork();
  // Closes every connection and both hosts, then ends ENet.
  void ShutdownNetwork();

  bool CreateServerHost();
  void DestroyServerHost();
  bool CreateClientHost();
  void DestroyClientHost();
  // Starts an attempt at an ENet connection to the server: the name is resolved, then the
  // connection is given 100 x 20 ms. Success continues in OnServerConnected; a failure is
  // logged with the address and port tried, then "Unable to connect!" (a manual attempt)
  // or "Autoconnect failed" (an automatic one). An attempt already running is dropped.
  void ConnectToServer(const std::string& address);
  // The client's connection to ServerPeer is up (the transport's connect event).
  void OnServerConnected();
  // The server refused this client: with Auto Connect it asks again, but only once
  // DeniedRetryMs have passed (the server's user may have been asked, and a refusal
  // because of the network stands until its user changes the rule).
  void OnDenied();
  // Whether a connect attempt is resolving the name or waiting for the connection.
  bool Dialling() const { return attempt_ != Attempt::None; }
  // A client that neither is connected nor tries to be connects once (an address given on
  // the command line).
  void ConnectIfIdle();
  // Replaces the name resolver (tests script slow or failing lookups with it).
  void SetNameResolver(net::NameLookup::Resolver resolver) { lookup_.SetResolver(std::move(resolver)); }
  // Goodbye, disconnect and wait, for every peer. Blocks at least a second per peer
  // that was connected; takes every event off the host itself meanwhile.
  void DisconnectAll();

  // Handlers of the role buttons, the connect control, the tray's disconnect entry, the
  // automatic-connection box, the reconnect timer and the address box.
  void RadioButtonServerChange();
  void RadioButtonClientChange();
  void ActionConnectExecute();
  void MenuDisconnectClick();
  void CheckBoxAutoChange(bool checked);
  void TimerConnectTimer();
  void EditServerIPEditingDone(const std::string& text);
  void EditServerIPKeyDown(const std::string& text);  // Enter

  // Reads the leading decimal number of `text` from `position` up to the next "."
  // and steps over it; the value is taken modulo 256.
  static std::uint8_t ParseOctet(const std::string& text, std::size_t& position);

 private:
  void SayGoodbyeAndDisconnect(ENetPeer*& peer);
  // Takes one event off the host itself, releasing a packet and noting the peer's
  // departure; false when none came within the wait.
  bool TakeEvent(ENetPeer*& peer, std::uint32_t waitMs);
  void AbortConnecting();
  void AbortAttempt();
  // Ends a running attempt without a word: the lookup's answer is dropped, a connection
  // being made is dropped.
  void CancelAttempt();
  void OnNameResolved(std::optional<std::uint32_t> host);
  void Dial(std::uint32_t host);
  void OnDialDeadline();
  void OnAnswerSlow();
  void FailAttempt(const std::string& line);
  std::string AttemptTarget() const;
  // Once per series of failed attempts, when the first of them began 30 s ago or more:
  // what to check. Reconnecting goes on as before.
  void HintIfLongUnreachable();
  void RunAsEntryPoint(const std::function<void()>& work);
  void Disconnect();
  void FillServerAddresses();
  void ShowClientControls(bool client);

  core::RunState& state_;
  core::Log& log_;
  net::Transport& transport_;
  net::Admission& admission_;
  PanelPresenter& panel_;
  platform::Platform& platform_;
  ConnectionHooks hooks_;
  std::unique_ptr<platform::Timer> timerConnect_;

  enum class Attempt { None, Resolving, Dialling };
  Attempt attempt_ = Attempt::None;
  std::string attemptName_;     // as typed
  std::string attemptAddress_;  // dotted, once resolved
  net::NameLookup lookup_;
  std::unique_ptr<platform::Timer> dialDeadline_;
  // A moment after the request: no answer yet means the server's user is being asked.
  std::unique_ptr<platform::Timer> answerWait_;
  // When the current series of attempts that reached no server began; none after a success.
  std::optional<std::uint64_t> unreachableSince_;
  // No automatic attempt before this tick (after a denial).
  std::uint64_t retryNotBefore_ = 0;
  bool unreachableHinted_ = false;
};

}  // namespace tandrel::app
