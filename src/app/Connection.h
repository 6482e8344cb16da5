// The life of the connections: the two roles and their hosts, a client's connection to
// its server with automatic retries, and closing every connection politely (a goodbye,
// a graceful disconnect, and a wait for the peer to confirm). Also ENet's start and end.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/Log.h"
#include "core/RunState.h"
#include "net/Admission.h"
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
  // An ENet connection to the server, waiting at most 100 x 20 ms.
  bool ConnectToServer(const std::string& address);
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
};

}  // namespace tandrel::app
