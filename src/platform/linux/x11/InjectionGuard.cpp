// The guardian: forked at start, told over a socket what the injection holds, and once the
// socket closes, the release through XTest of what its devices still hold of that.
#include "platform/linux/x11/InjectionGuard.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace tandrel::platform::linux_desktop {
namespace {

InjectionGuard* current = nullptr;

// Messages, one a packet. 'D' then the display's name; 'H' then the held state:
//   1..32   the key codes down, a bit each (bit k%8 of byte k/8)
//   33..34  the buttons down, little-endian, bit n for button n
//   35      how many spare key codes are borrowed (at most MaxBorrowed)
//   36..    each: its key code (1 byte), the keysym it was given (4 bytes, little-endian)
constexpr std::uint8_t DisplayMessage = 'D';
constexpr std::uint8_t HeldMessage = 'H';
constexpr std::size_t HeldFixedSize = 36;
constexpr std::size_t BorrowedSize = 5;
constexpr std::size_t MaxBorrowed = 32;
constexpr std::size_t MaxDisplayName = 255;
constexpr std::size_t MaxMessage = std::max(HeldFixedSize + MaxBorrowed * BorrowedSize, 1 + MaxDisplayName);

std::vector<std::uint8_t> EncodeHeld(const HeldInjection& held) {
  const std::size_t borrowed = std::min(held.borrowed.size(), MaxBorrowed);
  std::vector<std::uint8_t> message(HeldFixedSize + borrowed * BorrowedSize, 0);
  message[0] = HeldMessage;
  for (std::size_t k = 0; k < held.keys.size(); ++k)
    if (held.keys[k]) message[1 + k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
  message[33] = static_cast<std::uint8_t>(held.buttons);
  message[34] = static_cast<std::uint8_t>(held.buttons >> 8);
  message[35] = static_cast<std::uint8_t>(borrowed);
  for (std::size_t i = 0; i < borrowed; ++i) {
    std::uint8_t* at = &message[HeldFixedSize + i * BorrowedSize];
    at[0] = static_cast<std::uint8_t>(held.borrowed[i].keycode);
    for (int b = 0; b < 4; ++b) at[1 + b] = static_cast<std::uint8_t>(held.borrowed[i].keysym >> (8 * b));
  }
  return message;
}

// False when the message is not a held state of the right size.
bool DecodeHeld(const std::uint8_t* message, std::size_t size, HeldInjection& held) {
  if (size < HeldFixedSize || message[0] != HeldMessage) return false;
  const std::size_t borrowed = message[35];
  if (borrowed > MaxBorrowed || size != HeldFixedSize + borrowed * BorrowedSize) return false;
  held = {};
  for (std::size_t k = 0; k < held.keys.size(); ++k) held.keys[k] = (message[1 + k / 8] >> (k % 8)) & 1;
  held.buttons = static_cast<std::uint16_t>(message[33] | (message[34] << 8));
  for (std::size_t i = 0; i < borrowed; ++i) {
    const std::uint8_t* at = message + HeldFixedSize + i * BorrowedSize;
    unsigned long keysym = 0;
    for (int b = 0; b < 4; ++b) keysym |= static_cast<unsigned long>(at[1 + b]) << (8 * b);
    held.borrowed.push_back({at[0], keysym});
  }
  return true;
}

bool Down(const char* bits, unsigned index) { return (bits[index / 8] >> (index % 8)) & 1; }

// The slave devices XTest fakes through for this client: the XTEST pointer and keyboard
// attached to its client pointer's master and that master's keyboard.
struct XTestDevices {
  int pointer = -1;
  int keyboard = -1;
};
XTestDevices FindXTestDevices(Display* display) {
  XTestDevices found;
  int opcode = 0, event = 0, error = 0, major = 2, minor = 0;
  if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(display, &major, &minor) != Success)
    return found;
  int masterPointer = 0;
  if (!XIGetClientPointer(display, None, &masterPointer)) return found;
  int count = 0;
  XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
  int masterKeyboard = -1;
  for (int i = 0; i < count; ++i)
    if (devices[i].deviceid == masterPointer) masterKeyboard = devices[i].attachment;
  const auto endsWith = [](const char* name, const char* end) {
    const std::size_t n = std::strlen(name), e = std::strlen(end);
    return n >= e && std::strcmp(name + n - e, end) == 0;
  };
  for (int i = 0; i < count; ++i) {
    const XIDeviceInfo& device = devices[i];
    if (device.use == XISlavePointer && device.attachment == masterPointer && endsWith(device.name, " XTEST pointer"))
      found.pointer = device.deviceid;
    if (device.use == XISlaveKeyboard && device.attachment == masterKeyboard &&
        endsWith(device.name, " XTEST keyboard"))
      found.keyboard = device.deviceid;
  }
  if (devices != nullptr) XIFreeDeviceInfo(devices);
  return found;
}

// The keys (keyClass) or buttons of one device that are down, a bit each; false when the
// device could not be asked.
bool DeviceDown(Display* display, int deviceId, bool keyClass, std::array<char, 32>& down) {
  if (deviceId < 0) return false;
  XDevice* device = XOpenDevice(display, static_cast<XID>(deviceId));
  if (device == nullptr) return false;
  bool found = false;
  if (XDeviceState* state = XQueryDeviceState(display, device)) {
    const auto* item = reinterpret_cast<const char*>(state->data);
    for (int i = 0; i < state->num_classes; ++i) {
      const auto* any = reinterpret_cast<const XInputClass*>(item);
      if (keyClass && any->c_class == KeyClass) {
        std::memcpy(down.data(), reinterpret_cast<const XKeyState*>(item)->keys, down.size());
        found = true;
      } else if (!keyClass && any->c_class == ButtonClass) {
        std::memcpy(down.data(), reinterpret_cast<const XButtonState*>(item)->buttons, down.size());
        found = true;
      }
      if (any->length <= 0) break;
      item += any->length;
    }
    XFreeDeviceState(state);
  }
  XCloseDevice(display, device);
  return found;
}

// The program is gone: what it told as held and what the XTest devices still hold is let
// go, and the spare key codes it borrowed are emptied. A key the user holds on a keyboard
// of their own is on another device and stays down.
void LetGo(const std::string& displayName, const HeldInjection& held) {
  if (held.keys.none() && held.buttons == 0 && held.borrowed.empty()) return;
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (display == nullptr) return;
  int event = 0, error = 0, major = 0, minor = 0;
  if (XTestQueryExtension(display, &event, &error, &major, &minor)) {
    const XTestDevices devices = FindXTestDevices(display);
    std::array<char, 32> keys{}, buttons{};
    // Where the device cannot be asked, the whole display's state stands in for it.
    if (!DeviceDown(display, devices.keyboard, true, keys)) XQueryKeymap(display, keys.data());
    const bool buttonsKnown = DeviceDown(display, devices.pointer, false, buttons);
    for (unsigned keycode = 8; keycode < held.keys.size(); ++keycode)
      if (held.keys[keycode] && Down(keys.data(), keycode)) XTestFakeKeyEvent(display, keycode, False, CurrentTime);
    for (unsigned button = 1; button < 16; ++button)
      if (((held.buttons >> button) & 1) != 0 && (!buttonsKnown || Down(buttons.data(), button)))
        XTestFakeButtonEvent(display, button, False, CurrentTime);
  }
  int minKeycode = 8, maxKeycode = 255;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  for (const HeldInjection::Borrowed& spare : held.borrowed) {
    if (spare.keycode < unsigned(minKeycode) || spare.keycode > unsigned(maxKeycode)) continue;
    KeySym empty = NoSymbol;
    XChangeKeyboardMapping(display, static_cast<int>(spare.keycode), 1, &empty, 1);
  }
  XSync(display, False);
  XCloseDisplay(display);
}

[[noreturn]] void Guard(int socket) {
  prctl(PR_SET_NAME, "tandrel-guard", 0, 0, 0);
  // It ends when the program does, never before: the signals a terminal or a session
  // sends the program's whole group leave it be, and its end is the socket's.
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU, SIGUSR1, SIGUSR2})
    ::signal(signal, SIG_IGN);
  // Nothing of the program's is held open: only the socket and standard error.
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
  }
  for (int fd = 3; fd < 1024; ++fd)
    if (fd != socket) ::close(fd);

  std::string displayName;
  HeldInjection held;
  std::array<std::uint8_t, MaxMessage + 1> message{};
  for (;;) {
    const ssize_t size = ::recv(socket, message.data(), message.size(), 0);
    if (size < 0 && errno == EINTR) continue;
    if (size <= 0) break;  // the program's end of the socket closed: the program is gone
    const auto length = static_cast<std::size_t>(size);
    if (message[0] == DisplayMessage && length - 1 <= MaxDisplayName) {
      displayName.assign(reinterpret_cast<const char*>(message.data()) + 1, length - 1);
    } else {
      HeldInjection told;
      if (DecodeHeld(message.data(), length, told)) held = std::move(told);
    }
  }
  LetGo(displayName, held);
  _exit(0);
}

}  // namespace

std::unique_ptr<InjectionGuard> InjectionGuard::Start() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return nullptr;
  }
  if (pid == 0) Guard(ends[1]);
  ::close(ends[1]);
  std::unique_ptr<InjectionGuard> guard(new InjectionGuard(ends[0], pid));
  current = guard.get();
  return guard;
}

InjectionGuard* InjectionGuard::Current() { return current; }

InjectionGuard::~InjectionGuard() {
  if (current == this) current = nullptr;
  ::close(socket_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void InjectionGuard::TellDisplay(const std::string& name) {
  const std::size_t length = std::min(name.size(), MaxDisplayName);
  std::vector<std::uint8_t> message(1 + length);
  message[0] = DisplayMessage;
  std::memcpy(message.data() + 1, name.data(), length);
  Send(message);
}

void InjectionGuard::TellHeld(const HeldInjection& held) {
  std::vector<std::uint8_t> message = EncodeHeld(held);
  if (message == lastHeld_) return;
  Send(message);
  lastHeld_ = std::move(message);
}

void InjectionGuard::Send(const std::vector<std::uint8_t>& message) {
  // A guardian that is gone (killed on its own) costs nothing but its protection.
  [[maybe_unused]] const ssize_t sent = ::send(socket_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace tandrel::platform::linux_desktop
