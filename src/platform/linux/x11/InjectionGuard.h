// A small guardian process that outlives the program: whatever ends the program (a crash,
// SIGKILL), the guardian then lets go of the keys and buttons the program's injection held
// down on the X display and empties the spare key codes it had given a character.
//
// The X server undoes nothing a faking client leaves behind when it dies: a held key stays
// down for every program on the display until the server resets. The guardian is forked at
// the program's start, before the toolkit or any thread, sleeps on a socket the program
// tells it through, and acts only when that socket closes: then the program is gone.
#pragma once

#include <sys/types.h>

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tandrel::platform::linux_desktop {

// What the program's injection holds on the display at one moment.
struct HeldInjection {
  std::bitset<256> keys;      // by key code
  std::uint16_t buttons = 0;  // bit n: button n (1 to 15)
  struct Borrowed {
    unsigned keycode = 0;
    unsigned long keysym = 0;
  };
  std::vector<Borrowed> borrowed;  // spare key codes given a character for a moment
};

class InjectionGuard {
 public:
  // Forks the guardian. Call it while the process has one thread. Null when no guardian
  // could be started (the program then runs unguarded, as before).
  static std::unique_ptr<InjectionGuard> Start();
  // The guard of this process, or null: X11Input tells it what it holds.
  static InjectionGuard* Current();

  // Closes the socket (the guardian acts on what it was told last, nothing once the input
  // let go of everything) and waits for the guardian's end.
  ~InjectionGuard();
  InjectionGuard(const InjectionGuard&) = delete;
  InjectionGuard& operator=(const InjectionGuard&) = delete;

  // The display the held input is on ("" for $DISPLAY).
  void TellDisplay(const std::string& name);
  // What is held now; told before a press reaches the server and after a release has. Only a
  // change is sent: one small message on the socket, never a wait.
  void TellHeld(const HeldInjection& held);

  pid_t GuardianPid() const { return pid_; }

 private:
  InjectionGuard(int socket, pid_t pid) : socket_(socket), pid_(pid) {}
  void Send(const std::vector<std::uint8_t>& message);

  int socket_ = -1;
  pid_t pid_ = -1;
  std::vector<std::uint8_t> lastHeld_;
};

}  // namespace tandrel::platform::linux_desktop
