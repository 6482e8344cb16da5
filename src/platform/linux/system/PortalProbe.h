// Which of the desktop portals that input under Wayland goes through are on the session
// bus, and in which version. Asked once at start, before the toolkit's application exists.
#pragma once

namespace tandrel::platform::linux_desktop {

struct PortalVersions {
  unsigned inputCapture = 0;   // org.freedesktop.portal.InputCapture; 0 where absent
  unsigned remoteDesktop = 0;  // org.freedesktop.portal.RemoteDesktop; 0 where absent
};

// Reads each interface's `version` property from the portal's desktop object. A portal
// that is not there, or does not answer within `timeoutMs` for each question, counts as
// absent; without a session bus both are absent at once.
PortalVersions ProbePortals(int timeoutMs = 1000);

}  // namespace tandrel::platform::linux_desktop
