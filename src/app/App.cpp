// Start-up, the loop's handlers and the end of a run.
#include "app/App.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/SessionCheck.h"

namespace tandrel::app {

namespace {
// The idle pass, while a wheel hold runs down: it ages the holds. Nothing else needs a
// pace of its own: a packet that arrives is serviced at once through the socket watch,
// the edge is checked whenever the pointer moves and on every keep-alive tick, and the
// keep-alive timer keeps the host serviced. So an idle computer, connected or not, wakes
// only for the keep-alive.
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
      admission_(state_, log_, transport_, platform.Loop(), platform.Dialog()),
      control_(state_, transport_, platform.Loop()),
      presenter_(state_, platform.Panel()),
      settings_(state_, platform.System(), platform.Loop(), log_),
      connection_(state_, log_, transport_, admission_, presenter_, platform),
      controlPanel_(state_, presenter_, control_, settings_, platform),
      injection_(state_, log_, platform.Input(), platform.Loop()),
      capture_(state_, transport_, platform),
      focus_(state_, transport_, platform, capture_, injection_),
      clipboardCapture_(state_, log_, transport_, platform),
      clipboardReceive_(state_, log_, platform) {
  link_ = std::make_unique<files::FileLink>(log_, platform.Loop());
  if (platform.Files() != nullptr && platform.TransferDialog() != nullptr)
    files_ = std::make_unique<files::FileTransfer>(
        state_, log_,
        [this](std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper) {
          transport_.SendReliableHeld(net::ChannelFile, message, std::move(keeper));
        },
        platform.Loop(), *platform.Files(), *platform.TransferDialog(), platform.Progress());
  for (const std::string& line : log_.Lines()) platform_.Panel().AppendLogLine(line, false);
  log_.SetObserver([this](const std::string& line, bool droppedOldest) {
    platform_.Panel().AppendLogLine(line, droppedOldest);
  });
  log_.SetRewriteObserver([this](std::size_t count, const std::vector<std::string>& lines) {
    platform_.Panel().ReplaceLastLogLines(count, lines);
  });
  platform_.SetTerminateRequestHandler([this] { Handle([this] { ActionExitExecute(); }); });
  platform_.SetSuspendHandler([this] { Handle([this] { connection_.MenuDisconnectClick(); }); });
  platform_.SetSecondStartHandler([this](const std::vector<std::string>& arguments) { ApplySecondStart(arguments); });
  WireTransport();
  WirePanel();
  WireInput();
  WireClipboard();
  WireFiles();
  WireLink();
}

App::~App() {
  if (!destroyed_) FormDestroy();
}

void App::WireTransport() {
  net::TransportHooks hooks;
  hooks.ShowNotConnected = [this] { presenter_.ShowNotConnected(); };
  hooks.ShowConnectCaption = [this] { presenter_.SetConnectCaption(CaptionConnectToServer); };
  hooks.ArmReconnect = [this] { connection_.TimerConnect().SetEnabled(true); };
  hooks.ActiveHostChanged = [this] { WatchActiveHost(); };
  hooks.SwitchFocus = [this](bool sendNotice) { focus_.SwitchFocus(sendNotice); };
  hooks.PeerLost = [this] {
    injection_.PeerInputEnded();
    clipboardReceive_.ConnectionEnded();
    if (!state_.IsServer) admission_.OnDisconnected();
  };
  hooks.ServerConnected = [this] { connection_.OnServerConnected(); };
  hooks.ConnectionEnded = [this](const ENetPeer* peer) {
    admission_.OnConnectionEnded(peer);
    link_->Unseal(peer);
  };
  hooks.TickCount = [this] { return platform_.Loop().TickCount(); };
  hooks.ClipboardRequest = [this] { clipboardCapture_.ClipboardRequest(); };
  hooks.ResetFileTransfer = [this] {
    if (files_ != nullptr) files_->ResetFileTransfer();
  };
  hooks.TcpLinkConnected = [this] { return link_->Connected(); };
  hooks.ForceCloseTcpLink = [this] { link_->ForceCloseAll(); };
  transport_.SetHooks(std::move(hooks));
  transport_.SetChannelHandler(net::ChannelHandshake,
                               [this](net::ReceivedPacket& packet) { admission_.OnHandshakePacket(packet); });
  transport_.SetChannelHandler(net::ChannelControl,
                               [this](net::ReceivedPacket& packet) { control_.OnControlPacket(packet); });

  net::AdmissionHooks admission;
  admission.DisconnectAll = [this] { connection_.DisconnectAll(); };
  // An admission is on disk before it is answered: a server that dies a moment after its
  // user said Yes must not ask again for the same client when it comes back.
  admission.SaveSettings = [this] {
    settings_.SaveSettings();
    settings_.WaitForSaves();
  };
  admission.ShowConnected = [this] { presenter_.ShowConnected(); };
  admission.SendSharedOptions = [this] { control_.SendSharedOptions(); };
  admission.SetConnectCaption = [this](const std::string& caption) { presenter_.SetConnectCaption(caption); };
  admission.Denied = [this] { connection_.OnDenied(); };
  // The data link's keys, before the client opens it: on the server for the client admitted
  // now, on the client for its server.
  admission.SecureLinkUp = [this](const net::SessionKeys& keys) {
    link_->SealFor(state_.IsServer ? transport_.CurrentPeer : transport_.ServerPeer, keys.LinkSend, keys.LinkReceive);
  };
  admission.ShowPairingCode = [this](const std::string& code) {
    if (code.empty())
      presenter_.ClearPairingCode();
    else
      presenter_.ShowPairingCode(code);
  };
  // To the address the ENet connection was made to: the name typed is resolved already.
  admission.OpenTcpLink = [this](const std::string&) {
    if (transport_.ServerPeer != nullptr) link_->Connect(transport_.ServerPeer->address.host, state_.Port);
  };
  admission_.SetHooks(std::move(admission));

  net::ControlTargets targets;
  targets.SetSpinEditBorder = [this](std::int32_t value) { controlPanel_.SetSpinEditBorder(value); };
  targets.SetSpinEditClip = [this](std::int32_t value) { controlPanel_.SetSpinEditClip(value); };
  targets.SetSpinEditGreyOut = [this](std::int32_t value) { controlPanel_.SetSpinEditGreyOut(value); };
  targets.SetRadioGroupOverwrite = [this](std::int32_t index) { controlPanel_.SetRadioGroupOverwrite(index); };
  // Nothing would have been taken here with sharing off, too big or not.
  targets.ClipboardTooBig = [this](std::uint64_t size, bool atLeast) {
    if (state_.ShareClip) clipboardReceive_.ShowTooBig(size, atLeast);
  };
  control_.SetTargets(std::move(targets));

  ConnectionHooks connection;
  connection.ConnectionStarted = [this] { UpdateIdlePass(); };
  connection.SwitchFocus = [this](bool sendNotice) { focus_.SwitchFocus(sendNotice); };
  connection.ConnectionsClosed = [this] {
    injection_.PeerInputEnded();
    clipboardReceive_.ConnectionEnded();
  };
  connection.EntryPoint = [this](const std::function<void()>& work) { Handle(work); };
  connection.ResetFileTransfer = [this] {
    if (files_ != nullptr) files_->ResetFileTransfer();
  };
  connection.StartTcpListener = [this] { link_->Listen(state_.Port); };
  connection.StopTcpListener = [this] { link_->StopListening(); };
  connection.ForceCloseTcpConnections = [this] { link_->ForceCloseAll(); };
  connection_.SetHooks(std::move(connection));
}

void App::WireInput() {
  transport_.SetChannelHandler(net::ChannelPointer,
                               [this](net::ReceivedPacket& packet) { focus_.OnPointerPacket(packet); });
  transport_.SetChannelHandler(net::ChannelKey,
                               [this](net::ReceivedPacket& packet) { injection_.OnKeyPacket(packet); });
  transport_.SetChannelHandler(net::ChannelMouse,
                               [this](net::ReceivedPacket& packet) { injection_.OnMousePacket(packet); });
  // Raw input arrives straight from the platform, so a switch it causes is handled as an
  // entry point of its own.
  capture_.SetWheelHeld([this] {
    if (idleTimer_ != nullptr) idleTimer_->SetEnabled(true);
  });
  capture_.SetSwitchFocus([this](bool sendNotice) { Handle([&] { focus_.SwitchFocus(sendNotice); }); });
  controlPanel_.SetSharingStopped([this](bool keys, bool buttons) {
    if (keys) injection_.ReleaseHeldKeys();
    if (buttons) injection_.ReleaseHeldButtons();
  });

  platform::OverlayHandlers on;
  auto handle = [this](auto handler) {
    return [this, handler](auto... value) { Handle([&] { handler(value...); }); };
  };
  on.KeyDown = handle([this] { capture_.FormKeyDown(); });
  on.MouseDown = handle([this] { capture_.FormMouseDown(); });
  on.MouseMove = handle([this] { capture_.FormMouseMove(); });
  on.MouseWheel = handle([this](int delta) { capture_.FormMouseWheel(delta); });
  on.MouseWheelHorz = handle([this](int delta) { capture_.FormMouseWheelHorz(delta); });
  on.DropFiles = [this](const std::vector<std::string>& paths) {
    Handle([&] {
      if (files_ != nullptr) files_->FormDropFiles(paths);
    });
  };
  platform_.CaptureOverlay().SetHandlers(std::move(on));
}

void App::WireClipboard() {
  input::FocusHooks focus;
  focus.SendClipboardIfChanged = [this] { clipboardCapture_.SendClipboardIfChanged(); };
  focus.EntryPoint = [this](const std::function<void()>& work) { Handle(work); };
  focus.InputReturned = [this] { clipboardCapture_.InputReturned(); };
  if (files_ != nullptr) {
    focus.TargetFolderDialogOpen = [this] { return files_->TargetFolderDialogOpen(); };
    focus.OutgoingFilesRemain = [this] { return files_->OutgoingFilesRemain(); };
    focus.IncomingTransferRunning = [this] { return files_->IncomingTransferRunning(); };
  }
  focus_.SetHooks(std::move(focus));
  transport_.SetChannelHandler(net::ChannelClipboard,
                               [this](net::ReceivedPacket& packet) { clipboardReceive_.OnClipboardPacket(packet); });
  // The clipboard's owner answers later, from the platform: each answer is an entry point.
  clipboard::CaptureHooks capture;
  capture.EntryPoint = [this](const std::function<void()>& work) { Handle(work); };
  if (files_ != nullptr)
    capture.TakeCopiedFiles = [this](const std::vector<std::string>& paths) { files_->TakeCopiedFiles(paths); };
  clipboardCapture_.SetHooks(std::move(capture));
}

void App::WireFiles() {
  if (files_ == nullptr) return;
  transport_.SetChannelHandler(net::ChannelFile, [this](net::ReceivedPacket& packet) { files_->OnFilePacket(packet); });
  if (platform::ProgressWindow* progress = platform_.Progress())
    progress->SetAbortHandler([this] { Handle([this] { files_->ButtonAbortClick(); }); });
}

void App::WireLink() {
  files::FileLinkHooks hooks;
  hooks.EntryPoint = [this](const std::function<void()>& work) { Handle(work); };
  hooks.Peers = [this] { return files::LinkPeers{transport_.LeftPeer, transport_.RightPeer, transport_.CurrentPeer}; };
  hooks.ReceivingFiles = [this] { return state_.Transfer.ReceivingFiles; };
  hooks.ResetFileTransfer = [this] {
    if (files_ != nullptr) files_->ResetFileTransfer();
  };
  hooks.ReceiveFilePiece = [this](std::span<const std::uint8_t> message, std::int64_t frameLength,
                                   std::shared_ptr<const void> buffer) {
    if (files_ != nullptr) files_->OnDataFrame(message, frameLength, std::move(buffer));
  };
  link_->SetHooks(std::move(hooks));
  if (files_ != nullptr)
    files_->SetDataLink([this](std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper) {
      return link_->SendFrame(message, std::move(keeper));
    });
}

void App::WirePanel() {
  ControlPanel& panel = controlPanel_;
  Connection& link = connection_;
  platform::PanelHandlers on;
  auto handle = [this](auto handler) {
    return [this, handler](auto... value) {
      presenter_.Invalidate();
      Handle([&] { handler(value...); });
    };
  };
  on.CloseRequested = handle([this] { CloseRequested(); });
  on.ExitCommand = handle([this] { ActionExitExecute(); });
  on.HideCommand = handle([&panel] { panel.ButtonCloseClick(); });
  on.HelpCommand = handle([&panel] { panel.ButtonInfoClick(); });
  on.ShowCommand = handle([&panel] { panel.ActionShowExecute(); });
  on.ServerChosen = handle([this, &link] {
    state_.Panel.RadioButtonServer = true;
    link.RadioButtonServerChange();
  });
  on.ClientChosen = handle([this, &link] {
    state_.Panel.RadioButtonClient = true;
    link.RadioButtonClientChange();
  });
  on.ServerAddressEdited = handle([&link](const std::string& text) { link.EditServerIPEditingDone(text); });
  on.ServerAddressEntered = handle([&link](const std::string& text) { link.EditServerIPKeyDown(text); });
  on.ServerAddressFocus = handle([this](bool focused) { state_.Panel.EditServerIPFocused = focused; });
  on.ConnectCommand = handle([&link] { link.ActionConnectExecute(); });
  on.DisconnectCommand = handle([&link] { link.MenuDisconnectClick(); });
  on.AutoConnectChanged = handle([&link](bool checked) { link.CheckBoxAutoChange(checked); });
  on.LeftClicked = handle([&panel] { panel.RadioButtonLeftClick(); });
  on.RightClicked = handle([&panel] { panel.RadioButtonRightClick(); });
  on.SwapSidesCommand = handle([&panel] { panel.ActionSwapSidesExecute(); });
  on.ShareMouseToggled = handle([&panel](bool checked) { panel.ActionShareMouseExecute(checked); });
  on.ShareKeyboardToggled = handle([&panel](bool checked) { panel.ActionShareKeyboardExecute(checked); });
  on.ShareClipboardToggled = handle([&panel](bool checked) { panel.ActionShareClipboardExecute(checked); });
  on.VideoShareToggled = handle([&panel](bool checked) { panel.ActionVideoShareExecute(checked); });
  on.StartAtLoginToggled = handle([&panel](bool checked) { panel.ActionStartAtLoginExecute(checked); });
  on.GreyOutChanged = handle([&panel](int value) { panel.SetSpinEditGreyOut(value); });
  on.BorderChanged = handle([&panel](int value) { panel.SetSpinEditBorder(value); });
  on.ClipChanged = handle([&panel](int value) { panel.SetSpinEditClip(value); });
  on.OverwriteChanged = handle([&panel](int index) { panel.SetRadioGroupOverwrite(index); });
  on.NonLocalClicked = handle([&panel](bool checked) { panel.CheckBoxNonLocalClick(checked); });
  on.NoWaitClicked = handle([&panel](bool checked) { panel.CheckBoxNoWaitClick(checked); });
  on.EncryptedOnlyClicked = handle([&panel](bool checked) { panel.CheckBoxEncryptedOnlyClick(checked); });
  on.KnownServersCommand = handle([&panel] { panel.ButtonKnownServersClick(); });
  platform_.Panel().SetHandlers(std::move(on));
}

void App::Start() {
  Handle([this] {
    state_.ProgramFolder = platform_.System().ProgramFolder();
    FormCreate();
    // The capture overlay's creation: the grey-out amount into its spin box (whose
    // handler sets the overlay's opacity), and a client's first automatic connection.
    controlPanel_.SetSpinEditGreyOut(state_.GreyOut);
    if (!state_.IsServer) connection_.TimerConnectTimer();
    // An address given on the command line connects, with automatic connection or without.
    if (options_.clientAddress) connection_.ConnectIfIdle();
    SayInputBackend();
    if (ShowsPanel(options_)) controlPanel_.ActionShowExecute();
  });
}

bool App::ShowsPanel(const CommandLine& options) {
  // --hidden leaves the panel closed only where the icon can bring it back.
  return !options.hidden || !platform_.Panel().HasNotificationArea();
}

void App::LogNotice(const std::string& line) { log_.LogLine(line); }

void App::SayInputBackend() {
  if (!backendChoice_) return;
  log_.LogLine(backendChoice_->logLine);
  if (!backendChoice_->notice.empty()) platform_.Dialog().ShowMessage(backendChoice_->notice);
}

void App::FormCreate() {
  timerKeepAlife_ = std::make_unique<KeepAlivePace>(platform_.Loop(),
                                                    [this] { Handle([this] { TimerKeepAlifeTimer(); }); });
  controlPanel_.SetKeepAlivePace(timerKeepAlife_.get());

  const platform::Size monitor = platform_.System().PrimaryMonitor();
  state_.ScreenDiagonal = core::ComputeScreenDiagonal(monitor.width, monitor.height);
  state_.FocusLocal = true;

  std::string label = platform_.System().LoginName() + "@" + platform_.System().UserDomain();
  if (label.size() > MaxUserLabelBytes) label.resize(MaxUserLabelBytes);
  state_.UserLabel = label;
  state_.OutgoingHandshake.SetLabel(label);
  log_.LogLine(state_.UserLabel);

  presenter_.ShowNotConnected();
  settings_.LoadSettings(/*withIdentity=*/!options_.plainWire);
  ApplyCommandLine();

  if (!connection_.InitNetwork()) platform_.Dialog().ShowMessage("Network initialization error!");

  idleTimer_ = platform_.Loop().CreateTimer(IdleIntervalMs, false,
                                            [this] { Handle([this] { idleactions(); }); });
  state_.StartingUp = true;
  controlPanel_.PutSettingsIntoControls();
  SelectSavedRole();
  if (!state_.IsServer) connection_.TimerConnect().SetEnabled(true);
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

void App::ApplySecondStart(const std::vector<std::string>& arguments) {
  const ParsedCommandLine parsed = ParseCommandLine(arguments);
  const CommandLine& options = parsed.options;
  // Each option is an entry point of its own, as the user's action in the panel would be.
  if (!parsed.error.empty()) {
    Handle([&] { log_.LogLine("Options of a second start not applied: " + parsed.error); });
  } else {
    if (options.server) {
      Handle([this] {
        state_.Panel.RadioButtonServer = true;
        connection_.RadioButtonServerChange();
      });
    }
    if (options.clientAddress) {
      Handle([&] { connection_.EditServerIPEditingDone(*options.clientAddress); });
      Handle([this] {
        state_.Panel.RadioButtonClient = true;
        connection_.RadioButtonClientChange();
      });
    }
    if (options.onLeft) {
      Handle([&] {
        if (*options.onLeft)
          controlPanel_.RadioButtonLeftClick();
        else
          controlPanel_.RadioButtonRightClick();
      });
    }
    if (options.autoConnect) Handle([this] { connection_.CheckBoxAutoChange(true); });
    if (options.allowNonlocal) Handle([this] { controlPanel_.CheckBoxNonLocalClick(true); });
    if (options.clientAddress) Handle([this] { connection_.ConnectIfIdle(); });
    if (options.port) {
      Handle([&] {
        log_.LogLine("--port " + std::to_string(*options.port) +
                     " not applied: the port cannot change while Tandrel runs");
      });
    }
    if (options.plainWire)
      Handle([this] { log_.LogLine("--plain-wire not applied: encryption cannot be turned off while Tandrel runs"); });
  }
  if (ShowsPanel(options)) Handle([this] { controlPanel_.ActionShowExecute(); });
}

void App::SelectSavedRole() {
  if (state_.IsServer) {
    state_.Panel.RadioButtonServer = true;
    connection_.RadioButtonServerChange();
  } else {
    state_.Panel.RadioButtonClient = true;
    connection_.RadioButtonClientChange();
  }
}

bool App::HostNeedsService() const {
  // A client dialling its server needs the service too: it repeats the connection
  // request and brings the connect event.
  return transport_.ServerHost() != nullptr ||
         (transport_.ClientHost() != nullptr &&
          (transport_.CurrentPeer != nullptr || transport_.ServerPeer != nullptr));
}

void App::ServicePending() {
  // One read of the socket takes in every datagram waiting there; what came with the
  // first event is then handled from ENet's queue, without reading the socket again.
  if (!transport_.ServiceNetwork(0)) return;
  for (int handled = 1; handled < MaxEventsPerTurn && transport_.DispatchQueued(); ++handled) {
  }
}

void App::UpdateIdlePass() {
  const bool connected = transport_.CurrentPeer != nullptr;
  // While this computer's input goes to the peer, the idle pass only ages the wheel
  // holds: it runs while one is held, and the computer otherwise sleeps between events.
  const bool wheelHeld = state_.RawWheelHold != 0 || state_.RawHWheelHold != 0;
  if (idleTimer_ != nullptr) idleTimer_->SetEnabled(connected && !state_.FocusLocal && wheelHeld);
  const bool watch = connected && state_.FocusLocal;
  if (platform_.Input().ReportsEdges()) {
    WatchEdges(watch);
    return;
  }
  if (watch != watchingPointer_) {
    watchingPointer_ = watch;
    if (watch)
      platform_.Input().WatchPointer([this] {
        // Under a modal box the edge is not checked, as the idle pass does not run there.
        if (!platform_.Loop().ModalOpen()) Handle([this] { focus_.EdgeCheck(); });
      });
    else
      platform_.Input().WatchPointer({});
  }
}

void App::WatchEdges(bool watch) {
  platform::EdgeWatch edges;
  if (watch) {
    if (state_.IsServer) {
      edges.left = transport_.LeftPeer != nullptr;
      edges.right = transport_.RightPeer != nullptr;
    } else {
      // A client's server stands on the side opposite to the client's own.
      edges.left = state_.OnRight;
      edges.right = state_.OnLeft;
    }
    if (edges.left || edges.right) edges.margin = state_.BorderMargin;
  }
  if (edges == edgeWatch_) return;
  edgeWatch_ = edges;
  if (!edges.left && !edges.right) {
    platform_.Input().WatchEdges(edges, {});
    return;
  }
  platform_.Input().WatchEdges(edges, [this](platform::Edge edge, int y) {
    // Under a modal box the edge is not taken, as the idle pass does not run there.
    if (platform_.Loop().ModalOpen()) return false;
    bool switched = false;
    Handle([&] { switched = focus_.EdgeReached(edge, y); });
    return switched;
  });
}

void App::WatchActiveHost() {
  hostWatch_.reset();
  const int socket = transport_.ActiveSocket();
  if (socket >= 0)
    hostWatch_ = platform_.Loop().WatchInputSocket(socket, [this] { Handle([this] { ServicePending(); }); });
}

void App::idleactions() {
  // Under a modal box the keep-alive timer alone services the network.
  if (platform_.Loop().ModalOpen()) return;
  if (HostNeedsService()) ServicePending();
  focus_.EdgeCheck();
  capture_.AgeWheelHolds();
}

void App::TimerKeepAlifeTimer() {
  link_->SettleTick();
  // No waiting here: the socket watch wakes the loop for a packet, and a wait would
  // hold up captured input that is ready to go.
  if (HostNeedsService()) {
    for (int poll = 0; poll < 3 && transport_.ServiceNetwork(0); ++poll) {
    }
  }
  const bool holdingOff = state_.SwitchHoldoff != 0;
  state_.SwitchHoldoff >>= 1;
  // A pointer resting on the edge switches once the hold-off has run out; every other
  // time the edge is checked as the pointer moves.
  if (holdingOff && state_.SwitchHoldoff == 0 && !platform_.Loop().ModalOpen()) focus_.EdgeCheck();
  // Under a box the ticks keep the pace its opener gave them.
  if (!TicksWanted() && !platform_.Loop().ModalOpen()) timerKeepAlife_->NothingToDo();
}

bool App::TicksWanted() const {
  return state_.SwitchHoldoff != 0 || link_->LinkSettleTicks() > 0 || files_->Busy() || !transport_.Quiet();
}

void App::CloseRequested() {
  if (!state_.ExitRequested) controlPanel_.ButtonCloseClick();
}

void App::ActionExitExecute() {
  if (state_.ExitRequested) return;
  state_.ExitRequested = true;
  if (state_.Panel.Visible) {
    controlPanel_.ButtonCloseClick();
  } else {
    controlPanel_.FormHide();
  }
  connection_.DisconnectAll();
  platform_.Loop().Terminate();
}

void App::FormDestroy() {
  if (destroyed_) return;
  destroyed_ = true;
  // The loop has ended: waiting for the disk here holds up no input.
  settings_.SaveSettings();
  settings_.WaitForSaves();
  connection_.ShutdownNetwork();
  hostWatch_.reset();
  idleTimer_.reset();
  timerKeepAlife_.reset();
  controlPanel_.SetKeepAlivePace(nullptr);
}

}  // namespace tandrel::app
