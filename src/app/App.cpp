// Start-up, the loop's handlers and the end of a run.
#include "app/App.h"

#include <algorithm>

namespace tandrel::app {

namespace {
constexpr int KeepAliveIntervalMs = 40;
constexpr int ConnectIntervalMs = 3000;
// The idle pass: at most this long between two passes while a peer is connected. A
// packet that arrives is serviced at once through the socket watch, not at the next
// pass; with no peer the pass has nothing to do and rests, and the keep-alive timer
// alone keeps the host serviced.
constexpr int IdleIntervalMs = 10;
// Events handled in a row before the loop gets its turn again.
constexpr int MaxEventsPerTurn = 64;
constexpr std::size_t MaxUserLabelBytes = 255;
}  // namespace

App::App(platform::Platform& platform, std::ostream* logEcho, CommandLine options)
    : platform_(platform),
      options_(std::move(options)),
      log_(logEcho),
      transport_(state_, log_),
      panel_(state_, platform.Panel()),
      connection_(state_, log_, transport_, panel_),
      settings_(state_, platform.System(), platform.Loop()) {
  for (const std::string& line : log_.Lines()) platform_.Panel().AppendLogLine(line, false);
  log_.SetObserver([this](const std::string& line, bool droppedOldest) {
    platform_.Panel().AppendLogLine(line, droppedOldest);
  });
  platform::PanelHandlers handlers;
  handlers.CloseRequested = [this] { CloseRequested(); };
  handlers.ExitCommand = [this] { ActionExitExecute(); };
  platform_.Panel().SetHandlers(std::move(handlers));
  platform_.SetTerminateRequestHandler([this] { ActionExitExecute(); });

  net::TransportHooks hooks;
  hooks.ShowNotConnected = [this] { panel_.ShowNotConnected(); };
  hooks.ShowConnectCaption = [this] { panel_.SetConnectCaption(CaptionConnectToServer); };
  hooks.ArmReconnect = [this] { timerConnect_->SetEnabled(true); };
  hooks.ActiveHostChanged = [this] { WatchActiveHost(); };
  transport_.SetHooks(std::move(hooks));
}

App::~App() {
  if (!destroyed_) FormDestroy();
}

void App::Start() {
  state_.ProgramFolder = platform_.System().ProgramFolder();
  FormCreate();
  // The capture overlay's creation: the grey-out amount into its spin box, and a
  // client's first automatic connection attempt.
  state_.Panel.SpinEditGreyOut = std::clamp(state_.GreyOut, 0, 100);
  if (!state_.IsServer) TimerConnectTimer();
  platform_.Panel().Show();
  state_.Panel.Visible = true;
}

void App::FormCreate() {
  auto& loop = platform_.Loop();
  timerKeepAlife_ = loop.CreateTimer(KeepAliveIntervalMs, true, [this] { TimerKeepAlifeTimer(); });
  timerConnect_ = loop.CreateTimer(ConnectIntervalMs, false, [this] { TimerConnectTimer(); });

  const platform::Size monitor = platform_.System().PrimaryMonitor();
  state_.ScreenDiagonal = core::ComputeScreenDiagonal(monitor.width, monitor.height);
  state_.FocusLocal = true;

  std::string label = platform_.System().LoginName() + "@" + platform_.System().UserDomain();
  if (label.size() > MaxUserLabelBytes) label.resize(MaxUserLabelBytes);
  state_.UserLabel = label;
  state_.OutgoingHandshake.SetLabel(label);
  log_.LogLine(state_.UserLabel);

  panel_.ShowNotConnected();
  settings_.LoadSettings();
  ApplyCommandLine();

  if (!connection_.InitNetwork()) platform_.Dialog().ShowMessage("Network initialization error!");

  idleTimer_ = loop.CreateTimer(IdleIntervalMs, false, [this] { idleactions(); });
  state_.StartingUp = true;
  PutSettingsIntoControls();
  // The saved role is set up by the connection lifecycle; until then no host exists.
  if (!state_.IsServer) timerConnect_->SetEnabled(true);
}

void App::ApplyCommandLine() {
  // Each option is stored like the change the matching control would make.
  auto set = [this](auto& variable, auto value) {
    if (variable == value) return;
    variable = value;
    state_.SettingsChanged = true;
  };
  if (options_.server) set(state_.IsServer, true);
  if (options_.clientAddress) {
    set(state_.IsServer, false);
    set(state_.Connectto, *options_.clientAddress);
  }
  if (options_.onLeft) {
    set(state_.OnLeft, *options_.onLeft);
    set(state_.OnRight, !*options_.onLeft);
  }
  if (options_.autoConnect) set(state_.AutoConnect, true);
  if (options_.allowNonlocal) set(state_.Panel.CheckBoxNonLocal, true);
  if (options_.port) state_.Port = *options_.port;
}

void App::PutSettingsIntoControls() {
  state_.Panel.CheckBoxAuto = state_.AutoConnect;
  state_.Panel.EditServerIP = state_.Connectto;
}

bool App::HostNeedsService() const {
  return transport_.ServerHost() != nullptr ||
         (transport_.ClientHost() != nullptr && transport_.CurrentPeer != nullptr);
}

void App::ServicePending() {
  for (int handled = 0; handled < MaxEventsPerTurn && transport_.ServiceNetwork(0); ++handled) {
  }
  UpdateIdlePass();
}

void App::UpdateIdlePass() {
  if (idleTimer_ != nullptr) idleTimer_->SetEnabled(transport_.CurrentPeer != nullptr);
}

void App::WatchActiveHost() {
  hostWatch_.reset();
  const int socket = transport_.ActiveSocket();
  if (socket >= 0) hostWatch_ = platform_.Loop().WatchSocket(socket, [this] { ServicePending(); });
}

void App::idleactions() {
  // Under a modal box the keep-alive timer alone services the network.
  if (platform_.Loop().ModalOpen()) return;
  if (HostNeedsService()) ServicePending();
  UpdateIdlePass();
}

void App::TimerKeepAlifeTimer() {
  if (HostNeedsService()) {
    for (int poll = 0; poll < 3 && transport_.ServiceNetwork(1); ++poll) {
    }
  }
  state_.SwitchHoldoff >>= 1;
  UpdateIdlePass();
}

void App::TimerConnectTimer() {
  if ((!state_.ClientLeft && !state_.ClientRight) || !state_.AutoConnect) {
    timerConnect_->SetEnabled(false);
    return;
  }
}

void App::FormHide() { settings_.SaveSettings(); }

void App::HidePanel() {
  platform_.Panel().Hide();
  state_.Panel.Visible = false;
  FormHide();
}

void App::CloseRequested() {
  if (!state_.ExitRequested) HidePanel();
}

void App::ActionExitExecute() {
  if (state_.ExitRequested) return;
  state_.ExitRequested = true;
  HidePanel();
  connection_.DisconnectAll();
  platform_.Loop().Terminate();
}

void App::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  settings_.SaveSettings();
  connection_.ShutdownNetwork();
  hostWatch_.reset();
  idleTimer_.reset();
  timerConnect_.reset();
  timerKeepAlife_.reset();
}

}  // namespace tandrel::app
