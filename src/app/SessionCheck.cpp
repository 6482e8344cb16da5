// Telling a Wayland session from an X11 one, and choosing the backend that serves it.
#include "app/SessionCheck.h"

#include <algorithm>
#include <cctype>

namespace tandrel::app {

namespace {

std::string Lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The desktop's own name: XDG_CURRENT_DESKTOP lists the most particular name first
// ("ubuntu:GNOME"), the desktop it is built on last.
std::string DesktopName(const std::string& currentDesktop) {
  std::string name = currentDesktop.substr(currentDesktop.rfind(':') + 1);
  if (name.empty()) name = currentDesktop.substr(0, currentDesktop.find(':'));
  return name;
}

// What the compatibility X server lets an X11 program do, for the message box.
constexpr const char* WhatWorksOnTheXServer =
    "Tandrel runs here as an X11 program, and under Wayland an X11 program sees and drives "
    "only other X11 programs.\n\n"
    "Works: the control panel, connecting, the settings.\n"
    "Does not work: noticing the pointer at the screen edge over other programs' windows, "
    "sending this computer's mouse and keyboard across, moving the pointer and typing into "
    "other programs here, sharing their clipboard.\n\n"
    "The login screen lets you choose the session.";

}  // namespace

bool IsWaylandSession(const std::function<std::string(const std::string&)>& variable) {
  const std::string type = Lowered(variable("XDG_SESSION_TYPE"));
  if (type == "wayland") return true;
  // A session that names itself X11 is one, whatever a stray WAYLAND_DISPLAY says (a
  // nested compositor started inside it sets one for its own clients).
  if (type == "x11") return false;
  return !variable("WAYLAND_DISPLAY").empty();
}

SessionFacts SessionFactsFrom(const std::function<std::string(const std::string&)>& variable) {
  SessionFacts facts;
  facts.sessionType = variable("XDG_SESSION_TYPE");
  facts.waylandDisplay = variable("WAYLAND_DISPLAY");
  facts.display = variable("DISPLAY");
  facts.currentDesktop = variable("XDG_CURRENT_DESKTOP");
  return facts;
}

BackendChoice ChooseInputBackend(const SessionFacts& facts) {
  const auto variable = [&facts](const std::string& name) -> std::string {
    if (name == "XDG_SESSION_TYPE") return facts.sessionType;
    if (name == "WAYLAND_DISPLAY") return facts.waylandDisplay;
    return {};
  };
  BackendChoice choice;
  if (!IsWaylandSession(variable)) {
    choice.backend = InputBackend::X11;
    std::string why = Lowered(facts.sessionType) == "x11" ? "X11 session" : "no Wayland session";
    if (!facts.display.empty()) why += ", display " + facts.display;
    choice.logLine = "Input backend: X11 (" + why + ")";
    return choice;
  }

  std::string desktop = DesktopName(facts.currentDesktop);
  if (desktop.empty()) desktop = "the desktop";
  std::string missing;
  if (!facts.waylandBuilt)
    missing = "this build of Tandrel has no Wayland backend";
  else if (facts.inputCaptureVersion == 0)
    missing = desktop + " has no input capture";
  else if (facts.remoteDesktopVersion == 0)
    missing = desktop + " has no remote desktop portal";
  else if (facts.remoteDesktopVersion < RemoteDesktopWithDevices)
    missing = desktop + "'s remote desktop portal cannot hand out input devices";

  if (missing.empty()) {
    choice.backend = InputBackend::Wayland;
    choice.logLine = "Input backend: Wayland through the desktop's portals (" + desktop +
                     ", input capture " + std::to_string(facts.inputCaptureVersion) +
                     ", remote desktop " + std::to_string(facts.remoteDesktopVersion) + ")";
    return choice;
  }
  choice.backend = InputBackend::None;
  choice.logLine = "This desktop cannot share input under Wayland (" + missing +
                   "): log in to an X11 session";
  choice.notice = choice.logLine + ".\n\n" + WhatWorksOnTheXServer;
  return choice;
}

}  // namespace tandrel::app
