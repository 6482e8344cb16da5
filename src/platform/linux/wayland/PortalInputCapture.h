// The desktop portal's input-capture session: the screen's zones, one pointer barrier on the
// edge that faces the other computer, and the compositor's word that the pointer crossed it.
// Every call is asynchronous and answers on the loop thread; nothing here waits.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/wayland/PortalSession.h"

namespace tandrel::platform::wayland {

enum class PortalEdge { Left, Right };

struct PortalZone {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

// The pointer reached the barrier: capture has begun. The edge comes from the barrier the
// desktop names, or from the cursor position where it names none.
struct PortalActivation {
  std::uint32_t activationId = 0;
  std::optional<double> cursorX;
  std::optional<double> cursorY;
  std::optional<PortalEdge> edge;
};

struct InputCaptureHandlers {
  std::function<void(const PortalActivation&)> Activated;
  std::function<void(std::uint32_t activationId)> Deactivated;
  // The zones changed and the barrier was set again on the new ones (problem empty), or could
  // not be (problem says why).
  std::function<void(const std::string& problem)> ZonesChanged;
};

class InputCaptureSession final : public PortalSession {
  Q_OBJECT

 public:
  InputCaptureSession(QDBusConnection bus, InputCaptureHandlers handlers);

  // CreateSession for keyboard and pointer.
  void Create(Done done);
  void GetZones(Done done);
  const std::vector<PortalZone>& Zones() const { return zones_; }
  // One barrier on the given edge of the zone at that edge, over the zone's height. Desktops
  // differ on where the line of a right edge lies (one past the last pixel, or on it): the
  // first is tried, and where the desktop refuses it the other. Needs zones (GetZones).
  void SetBarrier(PortalEdge edge, Done done);
  // The barrier as the desktop accepted it, x1 == x2.
  std::optional<std::int32_t> BarrierX() const { return barrier_x_; }
  void Enable(Done done);
  void Disable(Done done);
  // Ends the capture now going on; the pointer is put at cursor where the desktop allows it.
  void Release(std::optional<std::pair<double, double>> cursor, Done done);
  void ConnectToEis(FdDone done) { ConnectEis("Connecting to the input capture", std::move(done)); }

  // The edge of the zones that this position lies on or beyond; none inside.
  static std::optional<PortalEdge> EdgeOf(const std::vector<PortalZone>& zones, double x);
  // The lines for a barrier on the edge of these zones, in the order they are tried.
  static std::vector<std::int32_t> BarrierLines(const std::vector<PortalZone>& zones,
                                                PortalEdge edge);

 private slots:
  void Signal(const QDBusMessage& message);

 private:
  void TryBarrier(PortalEdge edge, std::vector<std::int32_t> lines, std::string refused, Done done);
  void SessionCall(const char* method, QVariantMap options, const std::string& what, Done done);
  bool ForThisSession(const QDBusMessage& message, QVariantMap& options) const;
  void ZonesChangedNow();

  InputCaptureHandlers handlers_;
  std::vector<PortalZone> zones_;
  std::uint32_t zone_set_ = 0;
  std::optional<PortalEdge> barrier_edge_;
  std::optional<std::int32_t> barrier_x_;
  // The desktop took the second of BarrierLines, not the first.
  bool second_line_ = false;
  std::uint32_t last_activation_ = 0;
  bool disabling_ = false;
};

}  // namespace tandrel::platform::wayland
