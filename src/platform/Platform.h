// The platform seam: what Tandrel needs from the operating system and the window
// toolkit, said in the system's own terms. Each concern is a small interface; a
// platform composes them. src/platform/linux/ holds the real one (Qt, X11, POSIX),
// src/platform/fake/ the scripted one the tests drive.
//
// Ownership: the platform outlives the application object that uses it. Everything
// runs on one thread. Callbacks given to a platform may be called from inside any
// blocking call of it that runs a nested loop (ShowMessage, AskYesNo, ProcessMessages),
// so a caller must have copied what it needs before it makes such a call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/PanelModel.h"
#include "wire/KeyRecord.h"
#include "wire/MouseRecord.h"

namespace tandrel::platform {

// A repeating timer of the event loop. Destroying it stops it.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void SetInterval(int milliseconds) = 0;
  virtual int Interval() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
};

// A watch on a socket: the callback runs when the socket has data to read (or, for a
// watch on writing, room to write), and again at every turn of the loop while it has.
// Destroying the watch ends it; a callback may destroy its own watch.
class SocketWatch {
 public:
  virtual ~SocketWatch() = default;
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;
  virtual std::unique_ptr<Timer> CreateTimer(int intervalMs, bool enabled,
                                             std::function<void()> onTimer) = 0;
  virtual std::unique_ptr<SocketWatch> WatchSocket(int fd, std::function<void()> onReadable) = 0;
  // For a socket with output waiting: the callback runs while the socket takes more. Also
  // how a connection being made says it is up (or failed). Null from a loop that cannot
  // watch for writing; a caller then tries again at its own pace.
  virtual std::unique_ptr<SocketWatch> WatchSocketWritable(int /*fd*/, std::function<void()> /*onWritable*/) {
    return nullptr;
  }
  // For the socket that input arrives on: the loop may let quieter sockets share a wait
  // (one more call when one of them fires), never this one.
  virtual std::unique_ptr<SocketWatch> WatchInputSocket(int fd, std::function<void()> onReadable) {
    return WatchSocket(fd, std::move(onReadable));
  }
  // Milliseconds since an arbitrary start; never goes back.
  virtual std::uint64_t TickCount() = 0;
  virtual void Sleep(std::uint32_t milliseconds) = 0;
  // Handles the pending window and timer events once, then returns.
  virtual void ProcessMessages() = 0;
  // True while a modal box or dialog runs its nested loop.
  virtual bool ModalOpen() const = 0;
  // Ends the event loop; the program then tears down and exits.
  virtual void Terminate() = 0;
  // Runs `work` on the loop's thread at its next turn. The one call that may be made from
  // any thread: workers (name lookups, disk) hand their results back through it. Work
  // posted after the loop has ended is dropped.
  virtual void Post(std::function<void()> work) = 0;
};

struct Size {
  int width = 0;
  int height = 0;
};

struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};

class SystemFacts {
 public:
  virtual ~SystemFacts() = default;
  virtual std::string LoginName() = 0;
  // The user's domain where the system names one, otherwise the computer's host name.
  virtual std::string UserDomain() = 0;
  virtual Size PrimaryMonitor() = 0;
  // The desktop all monitors form together, in screen pixels, read afresh each time.
  virtual Rect VirtualDesktop() = 0;
  // The folder holding the executable, ending in a path separator.
  virtual std::string ProgramFolder() = 0;
  // The per-user folder that holds the settings file.
  virtual std::string SettingsFolder() = 0;
  // One entry per network interface in the order the system lists them, loopback left
  // out: the interface's first IPv4 address as dotted text, "0.0.0.0" when it has none.
  virtual std::vector<std::string> NetworkAddresses() = 0;
  // The value of one variable of the process's environment; empty when it is not set.
  virtual std::string EnvironmentVariable(const std::string& name) = 0;
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // A modal box with the text and an OK button; returns when the user closes it.
  virtual void ShowMessage(std::string_view text) = 0;
  // A modal question with Yes and No; true for Yes. Closing it otherwise means No.
  virtual bool AskYesNo(std::string_view text) = 0;
  // Closes the question AskYesNo shows now as answered No (that call then returns false);
  // nothing when none is open. May be called from the question's own nested loop.
  virtual void CloseQuestion() = 0;
  // A modal list of the servers this client knows (one line each, ready to show), of which
  // the user picks those to forget; their positions in `servers`, none when the user
  // cancelled or picked nothing.
  virtual std::vector<std::size_t> ChooseKnownServersToRemove(const std::vector<std::string>& servers) = 0;
};

// What the control panel window and its notification icon report to the application:
// the user's actions, each with the value the control now shows. The application
// compares it with the model and decides whether anything changed.
struct PanelHandlers {
  std::function<void()> CloseRequested;  // the desktop's close request
  std::function<void()> ExitCommand;     // ActionExit: the exit image or the menu entry
  std::function<void()> HideCommand;     // the hide image (ButtonCloseClick)
  std::function<void()> HelpCommand;     // the help image (ButtonInfoClick)
  std::function<void()> ShowCommand;     // ActionShow: the icon clicked or its menu entry

  std::function<void()> ServerChosen;    // RadioButtonServer clicked
  std::function<void()> ClientChosen;    // RadioButtonClient clicked
  std::function<void(const std::string& text)> ServerAddressEdited;   // editing finished
  std::function<void(const std::string& text)> ServerAddressEntered;  // Enter in the box
  std::function<void(bool focused)> ServerAddressFocus;
  std::function<void()> ConnectCommand;     // ActionConnect: the button or the menu entry
  std::function<void()> DisconnectCommand;  // the menu's "&Disconnect"
  std::function<void(bool checked)> AutoConnectChanged;

  std::function<void()> LeftClicked;
  std::function<void()> RightClicked;
  std::function<void()> SwapSidesCommand;
  // Checkable actions report the check state they flipped to.
  std::function<void(bool checked)> ShareMouseToggled;
  std::function<void(bool checked)> ShareKeyboardToggled;
  std::function<void(bool checked)> ShareClipboardToggled;
  std::function<void(bool checked)> VideoShareToggled;
  std::function<void(bool checked)> StartAtLoginToggled;  // the icon menu's "Start at Login"
  std::function<void(int value)> GreyOutChanged;
  std::function<void(int value)> BorderChanged;
  std::function<void(int value)> ClipChanged;
  std::function<void(int index)> OverwriteChanged;
  std::function<void(bool checked)> NonLocalClicked;
  std::function<void(bool checked)> NoWaitClicked;
  std::function<void(bool checked)> EncryptedOnlyClicked;
  std::function<void()> KnownServersCommand;  // the "Known Servers..." button
};

// The control panel window `TFormTandrel` with the notification icon and its menu. The
// application decides what showing and hiding mean; the window shows the model it is
// given (without reporting those changes back as user actions) and forwards the user's
// actions.
class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  virtual void SetHandlers(PanelHandlers handlers) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual bool IsVisible() const = 0;
  virtual void AppendLogLine(const std::string& line, bool dropOldest) = 0;
  // The last `count` lines of the log give way to `lines` (a repeat folded into them).
  virtual void ReplaceLastLogLines(std::size_t count, const std::vector<std::string>& lines) = 0;
  // Shows every value of the model: controls, captions, visibility, icon and menu.
  virtual void Refresh(const core::PanelModel& model) = 0;
  // The icon's balloon: title, text, shown for `milliseconds`.
  virtual void ShowBalloon(const std::string& title, const std::string& text, int milliseconds) = 0;
  // Whether the desktop has a notification area that shows the icon. Where it has none,
  // a hidden panel could not be brought back, so the panel is minimized instead.
  virtual bool HasNotificationArea() const = 0;
  virtual void Minimize() = 0;
};

// One raw input event of this computer's own devices, as the capture hands it over, in
// the terms the records are built from.
struct RawMouse {
  static constexpr std::uint16_t LeftDown = 0x0001, LeftUp = 0x0002, RightDown = 0x0004,
                                 RightUp = 0x0008, MiddleDown = 0x0010, MiddleUp = 0x0020,
                                 Button4Down = 0x0040, Button4Up = 0x0080, Button5Down = 0x0100,
                                 Button5Up = 0x0200, Wheel = 0x0400, HWheel = 0x0800;
  bool absolute = false;        // the device reports positions, not movements
  std::int32_t lastX = 0;       // movement in device units (rightwards positive)
  std::int32_t lastY = 0;       // (downwards positive)
  std::uint16_t buttonFlags = 0;
  std::int16_t buttonData = 0;  // wheel delta, 120 a notch; positive away from the user / rightwards
};

struct RawKeyboard {
  static constexpr std::uint16_t Break = 0x1, E0 = 0x2, E1 = 0x4;
  std::uint16_t makeCode = 0;    // set-1 scan code of the key's position
  std::uint16_t flags = 0;       // Break: released; E0: an extended key
  std::uint16_t virtualKey = 0;  // the key's virtual-key code in the active layout
  // What a key without a position of its own types (a spare key code that a tool typing
  // text gave a character for a moment); 0 for every other key.
  char32_t character = 0;
};

struct RawInput {
  enum class Kind { Mouse, Keyboard, Other };
  Kind kind = Kind::Other;
  RawMouse mouse;
  RawKeyboard keyboard;
};

// An edge of the virtual desktop that may face a peer.
enum class Edge { Left, Right };

// Which edges of the virtual desktop face a peer now, and the band along them: a crossing
// counts only more than `margin` pixels from the top and the bottom.
struct EdgeWatch {
  bool left = false;
  bool right = false;
  int margin = 0;
  bool operator==(const EdgeWatch&) const = default;
};

// The screen, the pointer, the keyboard state, injection and raw capture.
class InputDesk {
 public:
  virtual ~InputDesk() = default;
  // Positions are screen pixels of the virtual desktop (SystemFacts::VirtualDesktop).
  // False when the position cannot be read.
  virtual bool PointerPosition(int& x, int& y) = 0;
  virtual void SetPointerPosition(int x, int y) = 0;
  // Which of the keys with these virtual-key codes are held down now: one look at the
  // keyboard for all of them.
  virtual std::vector<bool> KeysDown(const std::vector<std::uint8_t>& virtualKeys) = 0;
  // Replays a peer's key or mouse event into this computer's input: the key found by its
  // scan code (by its virtual-key code where that is 0 or unknown); mouse flags, moves,
  // buttons and wheel as a KeyRecord / MouseRecord state them. Absolute moves span the
  // virtual desktop with 0..65535.
  virtual void InjectKey(const wire::KeyRecord& key) = 0;
  // Types one character (a typable one, wire::IsTypableCharacter): through the key that has
  // it in the active layout, with its level's modifiers, or through a spare key given it
  // for a moment. Nothing stays pressed and the keyboard map is left as it was.
  virtual void InjectCharacter(char32_t character) = 0;
  virtual void InjectMouse(const wire::MouseRecord& mouse) = 0;
  // Raw capture of every mouse and keyboard event of this computer, delivered even while
  // another client grabs the devices. False when it cannot start.
  virtual bool StartCapture(std::function<void(const RawInput&)> onInput) = 0;
  virtual void StopCapture() = 0;
  // How this computer's keyboard repeats a held key: the delay before the first repeat
  // and the time between repeats; false when keys do not repeat.
  virtual bool KeyRepeat(int& delayMs, int& intervalMs) = 0;
  // Calls `onMoved` whenever this computer's pointer may have moved (its own devices or
  // injected input), while no capture runs; an empty function ends the watch.
  virtual void WatchPointer(std::function<void()> onMoved) = 0;

  // How the edge that faces a peer is found. False (a desktop that lets a program read the
  // pointer): the application reads PointerPosition whenever the pointer may have moved
  // (WatchPointer) and at each idle pass. True (a desktop that keeps the pointer's position
  // to itself and reports its edges instead): the platform reports the edge through
  // WatchEdges, and PointerPosition fails.
  virtual bool ReportsEdges() const { return false; }
  // Reporting platforms: from now on `reached(edge, y)` runs when the pointer, moved by
  // this computer's devices or by injected input, is pushed against a watched edge within
  // the band (y in virtual-desktop pixels). It returns true when this computer switched
  // there (the overlay is shown by then: the platform keeps capturing until the overlay
  // hides), false when it did not (the platform lets the pointer go on here at once).
  // Called again with the new watch whenever the edges or the margin change, also from
  // inside `reached`; an empty watch (no edge, `reached` empty) ends it.
  virtual void WatchEdges(const EdgeWatch& /*edges*/, std::function<bool(Edge edge, int y)> /*reached*/) {}
  // The input arrives from the peer at `edge` (the edge that faces the sender), height `y`
  // (0..65535 of the virtual desktop's height, or wire::NoHeight: the pointer keeps its
  // height, just inside the edge). Reporting platforms only (polling ones are placed with
  // InjectMouse and SetPointerPosition): places the pointer there or, while this computer
  // captures, makes it the position the pointer takes when the capture ends.
  virtual void EnterAt(Edge /*edge*/, std::int32_t /*y*/) {}
};

// What the capture overlay reports: local activity on it, files dropped on it, and a
// request to close it.
struct OverlayHandlers {
  std::function<void()> KeyDown;
  std::function<void()> MouseDown;
  std::function<void()> MouseMove;
  std::function<void(int delta)> MouseWheel;      // vertical, 120 a notch
  std::function<void(int delta)> MouseWheelHorz;  // horizontal
  std::function<void(const std::vector<std::string>& paths)> DropFiles;
  std::function<void()> CloseRequested;
};

// The capture overlay `TFormMouseCapture`: a frameless, topmost window over the whole
// virtual desktop that the taskbar never shows, shading it, hiding the pointer, and taking
// dropped files.
class Overlay {
 public:
  virtual ~Overlay() = default;
  virtual void SetHandlers(OverlayHandlers handlers) = 0;
  // Covers `bounds`, raises itself above everything and takes the foreground; the window
  // that had it is remembered. With `grabInput` it also holds the pointer and keyboard so
  // that no local window receives input.
  virtual void Show(const Rect& bounds, bool grabInput) = 0;
  // Goes away (releasing any grab) and gives the foreground back to the remembered window.
  virtual void Hide() = 0;
  virtual bool IsShown() const = 0;
  // 0..255.
  virtual void SetOpacity(int alpha) = 0;
  // Called after Show as a shade while a button the peer pressed is still down here: that
  // button may hold a drag from a program of this computer, whose source reports only
  // moves. The overlay shows itself to such a drag and calls `done(true)` once it has
  // taken it, so that the button's release drops it here; `done(false)` when no drag is
  // under way, when what is dragged cannot be dropped here, when no drag came to the
  // overlay within `comeMs` or it was not taken within `takeMs`. Either way the caller
  // then lets the button go. `done` may run before this returns; Hide ends the wait
  // without calling it.
  virtual void TakeHeldDrag(int comeMs, int takeMs, std::function<void(bool taken)> done) = 0;
};

// A clipboard format in the terms the clipboard payload uses: a standard number (1 to
// 511), or a registered format, known by its name and numbered above 1023 on this
// computer (the number only marks it as registered; peers number their names otherwise).
struct ClipboardFormat {
  std::uint32_t id = 0;
  std::string name;  // registered formats only
  bool operator==(const ClipboardFormat&) const = default;
};

struct ClipboardData {
  ClipboardFormat format;
  std::vector<std::uint8_t> bytes;  // exactly as the format's data travels
};

// What the clipboard offers, in the platform's order.
struct ClipboardOffer {
  std::vector<ClipboardFormat> formats;
  // The clipboard holds a copied list of files (a file manager's copy): their paths. Such
  // a clipboard is not shared as data; the files are offered for transfer instead.
  bool isFileList = false;
  std::vector<std::string> files;
};

struct ClipboardRead {
  bool answered = false;  // false: the owner did not answer in time (or went away)
  bool tooBig = false;    // more than the limit was read; `data` is then incomplete
  std::vector<ClipboardData> data;  // in the order asked; a format that failed is left out
};

// This computer's clipboard. Reading it takes round trips to the program that owns it,
// which may be slow or never answer: reads are asked for here and answered later, on the
// loop's thread, never from inside the call that asked (a caller may rely on that). An
// owner that does not answer within a few seconds gives an unanswered result. A new read
// does not cancel an older one; each gets its answer.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Changes whenever the clipboard's contents change, by any program. This program's own
  // Write changes it before Write returns, and the later notice that this program owns
  // the clipboard does not change it again, so a caller can store the number after a
  // Write and know its own contents by it.
  virtual std::uint32_t SequenceNumber() = 0;
  virtual void ReadOffer(std::function<void(bool answered, ClipboardOffer offer)> done) = 0;
  // Reads the data of the given formats (taken from an offer). Stops as soon as more than
  // `limit` bytes have been read in all, and says so.
  virtual void ReadData(std::vector<ClipboardFormat> formats, std::uint64_t limit,
                        std::function<void(ClipboardRead read)> done) = 0;
  // Replaces the clipboard as a whole with exactly these formats: this program owns it and
  // serves them to any program that asks, large ones without holding up the loop, until
  // another program takes the clipboard.
  virtual void Write(std::vector<ClipboardData> formats) = 0;
  // `changed` runs on the loop's thread, a moment after another program took the clipboard
  // (this program's own Write does not count). Empty: nothing runs.
  virtual void SetChangeHandler(std::function<void()> changed) = 0;
  // This computer's number for a registered format's name, above 1023; the same name
  // always gives the same number.
  virtual std::uint32_t RegisterFormat(const std::string& name) = 0;
};

// The desktop's shell.
class Shell {
 public:
  virtual ~Shell() = default;
  // Opens the file with the application the desktop associates with it; the result is
  // not reported.
  virtual void OpenDocument(const std::string& path) = 0;
};

// A file opened for reading by the sender. Used on the file worker's thread only.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  virtual std::int64_t Size() const = 0;
  // The last write as a DOS date-time in local time (date in bits 31..16, time in 15..0,
  // seconds in 2-second steps), -1 when it cannot be read.
  virtual std::int64_t Date() = 0;
  // Reads on from the current position; the bytes read (fewer at the end or on an error).
  virtual std::size_t Read(std::span<std::uint8_t> out) = 0;
};

// A file being received: written under a temporary name beside its final name, so that
// nothing under the final name is touched until the file is complete. Destroying it
// before Commit removes the temporary file. Used on the file worker's thread only.
class PartFile {
 public:
  virtual ~PartFile() = default;
  virtual bool Write(std::span<const std::uint8_t> bytes) = 0;
  // Applies the date (DOS form, -1: none) and the attribute word (all ones: none), then
  // puts the file under its final name: replacing what is there when `replace`, else
  // only when nothing is there. False when it could not; the temporary file is gone then.
  virtual bool Commit(std::int64_t dosDate, std::uint32_t attributes, bool replace) = 0;
};

// What is at a name below a target folder.
enum class EntryKind { Missing, File, ReadOnlyFile, Other };

// The folder the receiving user chose. Every name below it is given as its components
// (already checked to be plain names: no separators, no "." or ".."), and is resolved
// inside this folder without following a symbolic link anywhere below it, so nothing
// here can reach outside the folder. Used on the file worker's thread only.
class TargetFolder {
 public:
  virtual ~TargetFolder() = default;
  // Creates every missing folder along `components`; false when one cannot be made.
  virtual bool MakeFolders(const std::vector<std::string>& components) = 0;
  // What is at `components`; for a file its date (DOS form, -1 when unreadable).
  virtual EntryKind Look(const std::vector<std::string>& components, std::int64_t& date) = 0;
  // Bytes free for this user on the file system that holds the folder of `components`
  // (its last component is a file name); -1 when unknown.
  virtual std::int64_t FreeSpace(const std::vector<std::string>& components) = 0;
  // Starts the file `components` in its folder, which must exist; null when it cannot be
  // made, with the reason in `error`. Temporary files that an earlier run left in that
  // folder are removed first.
  virtual std::unique_ptr<PartFile> CreatePart(const std::vector<std::string>& components,
                                               std::string& error) = 0;
};

// An entry below a dropped folder that is not sent, and why (as the log says it).
struct PassedOver {
  std::string path;
  std::string why;
};

// Files and disks. Every call may wait on the disk, so the program makes them from its
// file worker's thread, never from the loop's. Calls on different objects may run on
// different threads.
class FileStore {
 public:
  virtual ~FileStore() = default;
  // Whether an existing folder is at `path` (following a link).
  virtual bool IsFolder(const std::string& path) = 0;
  // Everything below `folder`: each folder's subfolders in name order, then the scan
  // descends into them one by one (so a folder comes before its subfolders); the files
  // of a folder before those of its subfolders. A link to a file is listed as a file;
  // links to folders are not followed; what is neither a file nor a folder (a link to
  // nothing, a pipe, a device), and a folder that cannot be read, is in `passedOver`.
  virtual void ListTree(const std::string& folder, std::vector<std::string>& folders,
                        std::vector<std::string>& files, std::vector<PassedOver>& passedOver) = 0;
  virtual std::unique_ptr<ReadableFile> OpenRead(const std::string& path) = 0;
  // The size of the file at `path` (following a link), -1 when it cannot be examined.
  virtual std::int64_t FileSize(const std::string& path) {
    const std::unique_ptr<ReadableFile> file = OpenRead(path);
    return file ? file->Size() : -1;
  }
  // The attribute word of the sending side (read-only, hidden, archive), all ones when
  // the file cannot be examined.
  virtual std::uint32_t Attributes(const std::string& path) = 0;
  // Null when the folder cannot be opened.
  virtual std::unique_ptr<TargetFolder> OpenTarget(const std::string& folder) = 0;
};

// The modal questions of a file transfer. Each runs a nested loop in which timers and
// socket watches keep firing, and brings the program to the front first.
class TransferDialogs {
 public:
  virtual ~TransferDialogs() = default;
  // The folder dialog, titled `title`; true and the chosen folder when the user confirms.
  virtual bool ChooseFolder(const std::string& title, std::string& folder) = 0;
  // A box with the error icon, `caption`, `text` and the buttons Abort and Retry (the
  // default); true for Retry.
  virtual bool AskAbortRetry(const std::string& caption, const std::string& text) = 0;
};

// What the progress window `TFormProgress` shows.
struct ProgressView {
  bool visible = false;
  int filesMaximum = 0;
  int filesPosition = 0;
  bool chunksVisible = false;
  int chunksMaximum = 0;
  int chunksPosition = 0;
  std::string fileName = "File";
  std::string speed = "Transfer speed: 0 MB/s";
  bool operator==(const ProgressView&) const = default;
};

// The progress window of the receiving computer: not modal; its Abort button calls the
// handler.
class ProgressWindow {
 public:
  virtual ~ProgressWindow() = default;
  virtual void SetAbortHandler(std::function<void()> handler) = 0;
  virtual void Refresh(const ProgressView& view) = 0;
  // The decimal separator of the system's number format.
  virtual char DecimalSeparator() const = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  virtual EventLoop& Loop() = 0;
  virtual SystemFacts& System() = 0;
  virtual Dialogs& Dialog() = 0;
  virtual PanelWindow& Panel() = 0;
  virtual Shell& Desktop() = 0;
  virtual InputDesk& Input() = 0;
  virtual Overlay& CaptureOverlay() = 0;
  virtual platform::Clipboard& SystemClipboard() = 0;
  // The file transfer's pieces; null where a platform offers no file transfer.
  virtual FileStore* Files() { return nullptr; }
  virtual TransferDialogs* TransferDialog() { return nullptr; }
  virtual ProgressWindow* Progress() { return nullptr; }
  // The desktop session ends or the user pressed Ctrl+C: act as the Exit command.
  virtual void SetTerminateRequestHandler(std::function<void()> handler) = 0;
  // The computer is about to sleep.
  virtual void SetSuspendHandler(std::function<void()> handler) = 0;
  // Tandrel was started a second time by this user on this display: the arguments that
  // start was given (without the program name), for this one to apply.
  virtual void SetSecondStartHandler(std::function<void(const std::vector<std::string>& arguments)> handler) = 0;
};

}  // namespace tandrel::platform
