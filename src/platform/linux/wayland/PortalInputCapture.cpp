// The input-capture session: zones, the barrier, and the compositor's signals, each read with
// its types checked (a portal's answer is taken as it comes, never trusted to be well formed).
#include "platform/linux/wayland/PortalInputCapture.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <algorithm>
#include <limits>

#include "platform/linux/wayland/PortalRequest.h"

namespace tandrel::platform::wayland {
namespace {

// Runs one capture session as a chain of asynchronous portal calls: Create opens it, GetZones
// fills zones_ and zone_set_, SetBarrier places a line computed from those zones, and Enable lets
// the compositor report crossings. Each step ends in its Done callback, where an empty string
// means success. The portal's signals arrive in one slot, Signal, which drops those of other
// sessions and turns the rest into handler calls. The last accepted barrier is remembered, so that
// a change of zones can set it again without the caller.
constexpr const char* kInterface = "org.freedesktop.portal.InputCapture";
// Capability bits: joined as 1 | 2 = 3 in the request, and tested with the same mask in the
// answer.
constexpr std::uint32_t kKeyboard = 1;
constexpr std::uint32_t kPointer = 2;
// Sent with the barrier, looked for among the refused ones and compared in Activated; the three
// places must agree on it.
constexpr std::uint32_t kBarrierId = 1;
// More zones than any desktop has screens: a longer list is not read past this.
constexpr int kMostZones = 64;

// Gives nothing for a value of another type or signature, which GetZones reports differently from
// a well-formed list that holds no usable zone.
std::optional<std::vector<PortalZone>> ReadZones(const QVariant& value) {
  if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
  const auto argument = value.value<QDBusArgument>();
  if (argument.currentSignature() != QLatin1String("a(uuii)")) return std::nullopt;
  std::vector<PortalZone> zones;
  argument.beginArray();
  while (!argument.atEnd()) {
    PortalZone zone;
    uint width = 0, height = 0;
    int x = 0, y = 0;
    argument.beginStructure();
    argument >> width >> height >> x >> y;
    // The structure is left properly even when the zone is then dropped, so that the argument
    // stands at the next one.
    argument.endStructure();
    zone.width = width;
    zone.height = height;
    zone.x = x;
    // The checks below also guard later arithmetic: with x above the 32-bit minimum BarrierLines
    // can take x - 1, and with the far edge in range it can keep x + width in 32 bits.
    zone.y = y;
    // An empty zone, or one whose far edge does not fit in the coordinates, is no screen.
    if (zone.width > 0 && zone.height > 0 && zone.x > std::numeric_limits<std::int32_t>::min() &&
        std::int64_t{zone.x} + zone.width <= std::numeric_limits<std::int32_t>::max() &&
        std::int64_t{zone.y} + zone.height <= std::numeric_limits<std::int32_t>::max() &&
        zones.size() < kMostZones)
      zones.push_back(zone);
  }
  argument.endArray();
  return zones;
}

// An option that is absent comes as an invalid QVariant, fails the type check and gives nothing,
// the same as one of the wrong shape.
std::optional<std::pair<double, double>> ReadPoint(const QVariant& value) {
  if (value.metaType() != QMetaType::fromType<QDBusArgument>()) return std::nullopt;
  const auto argument = value.value<QDBusArgument>();
  if (argument.currentSignature() != QLatin1String("(dd)")) return std::nullopt;
  double x = 0, y = 0;
  argument.beginStructure();
  argument >> x >> y;
  argument.endStructure();
  return std::make_pair(x, y);
}

// Takes the list either as a raw D-Bus argument or as one Qt has already converted. An absent
// value gives an empty list, which TryBarrier reads as no barrier refused.
std::vector<std::uint32_t> ReadUints(const QVariant& value) {
  std::vector<std::uint32_t> numbers;
  if (value.metaType() == QMetaType::fromType<QDBusArgument>()) {
    const auto argument = value.value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("au")) return numbers;
    argument.beginArray();
    while (!argument.atEnd()) {
      uint number = 0;
      argument >> number;
      numbers.push_back(number);
    }
    argument.endArray();
  } else if (value.canConvert<QList<uint>>()) {
    for (uint number : value.value<QList<uint>>()) numbers.push_back(number);
  }
  return numbers;
}

// Packs the pair as one (dd) structure, the shape ReadPoint takes apart in the other direction.
QVariant Point(double x, double y) {
  QDBusArgument argument;
  argument.beginStructure();
  argument << x << y;
  argument.endStructure();
  return QVariant::fromValue(argument);
}

QVariant Barriers(std::int32_t line, const PortalZone& zone) {
  QDBusArgument position;
  position.beginStructure();
  // The end points are inclusive, so y = 0 with height 1080 spans rows 0 to 1079. The sum is
  // unsigned and cast back, which also works above the origin: y = -1080 with height 1080 wraps to
  // 0, and less 1 becomes -1.
  position << line << zone.y << line << static_cast<std::int32_t>(zone.y + zone.height - 1);
  position.endStructure();
  QVariantMap barrier;
  barrier.insert(QStringLiteral("barrier_id"), QVariant::fromValue(uint{kBarrierId}));
  barrier.insert(QStringLiteral("position"), QVariant::fromValue(position));
  QDBusArgument list;
  // The element type is named at the start because a D-Bus array carries its element signature
  // even before an element is written.
  list.beginArray(QMetaType::fromType<QVariantMap>());
  list << barrier;
  list.endArray();
  return QVariant::fromValue(list);
}

// The zone whose edge is the screen's outer edge on that side.
const PortalZone* ZoneAt(const std::vector<PortalZone>& zones, PortalEdge edge) {
  // The comparisons are strict, so of several zones sharing the outer edge the first in the list
  // wins; an empty list gives null. The result points into zones and is valid only while that
  // vector is unchanged.
  const PortalZone* best = nullptr;
  for (const PortalZone& zone : zones) {
    if (!best) {
      best = &zone;
    } else if (edge == PortalEdge::Right) {
      // The far edge decides, not x: a zone at 0 that is 3840 wide ends at 3840 and beats one at
      // 1920 that is 1280 wide and ends at 3200.
      if (std::int64_t{zone.x} + zone.width > std::int64_t{best->x} + best->width) best = &zone;
    } else if (zone.x < best->x) {
      best = &zone;
    }
  }
  return best;
}

}  // namespace

// Subscribes before a session exists, so no signal can slip by between opening one and listening.
// The subscription covers the whole portal object; ForThisSession sorts by handle.
InputCaptureSession::InputCaptureSession(QDBusConnection bus, InputCaptureHandlers handlers)
    : PortalSession(std::move(bus), kInterface), handlers_(std::move(handlers)) {
  for (const char* name : {"Activated", "Deactivated", "Disabled", "ZonesChanged"})
    bus_.connect(kPortalService, kPortalPath, kInterface, name, this, SLOT(Signal(QDBusMessage)));
}

// Opened runs before the capabilities are tested, so after an error about missing capabilities the
// session is still open. An answer that names no capabilities counts as granting none.
void InputCaptureSession::Create(Done done) {
  QVariantMap options;
  options.insert(QStringLiteral("session_handle_token"), NewPortalToken("capture"));
  options.insert(QStringLiteral("capabilities"), QVariant::fromValue(uint{kKeyboard | kPointer}));
  CallPortalRequest(
      bus_, this, kInterface, "CreateSession", {QString()}, options, "Starting the input capture",
      [this, done = std::move(done)](PortalAnswer answer) {
        if (answer.ok) {
          const QString handle = PortalPathValue(answer.results, "session_handle");
          const auto capabilities = PortalUintValue(answer.results, "capabilities");
          if (handle.isEmpty()) {
            answer.error = "Starting the input capture: the desktop named no session";
          } else {
            Opened(handle);
            if (!capabilities || (*capabilities & (kKeyboard | kPointer)) != (kKeyboard | kPointer))
              answer.error =
                  "Starting the input capture: the desktop does not let this "
                  "program capture both keyboard and pointer";
          }
        }
        if (done) done(answer.error);
      });
}

// Replaces zones_ and zone_set_ together, and only when both could be read and at least one zone
// is left; on an error the former pair stays. The number identifies this very list, and TryBarrier
// sends it back with the barrier computed from it.
void InputCaptureSession::GetZones(Done done) {
  if (!IsOpen()) {
    if (done) done("Reading the screens: no input capture session");
    return;
  }
  CallPortalRequest(
      bus_, this, kInterface, "GetZones", {QVariant::fromValue(QDBusObjectPath(handle_))}, {},
      "Reading the screens", [this, done = std::move(done)](PortalAnswer answer) {
        if (answer.ok) {
          const auto zones = ReadZones(answer.results.value("zones"));
          const auto zoneSet = PortalUintValue(answer.results, "zone_set");
          if (!zones || !zoneSet)
            answer.error = "Reading the screens: the desktop's answer is not a list of screens";
          else if (zones->empty())
            answer.error = "Reading the screens: the desktop reports no screen";
          else {
            zones_ = *zones;
            zone_set_ = *zoneSet;
          }
        }
        if (done) done(answer.error);
      });
}

// A zone at x = 0 that is 1920 wide gives {1920, 1919} for the right edge and {0, -1} for the
// left; no zones give an empty list. The order matters beyond the first try, since second_line_ is
// defined against the front element.
std::vector<std::int32_t> InputCaptureSession::BarrierLines(const std::vector<PortalZone>& zones,
                                                            PortalEdge edge) {
  const PortalZone* zone = ZoneAt(zones, edge);
  if (!zone) return {};
  if (edge == PortalEdge::Right) {
    const std::int32_t past = static_cast<std::int32_t>(zone->x + zone->width);
    return {past, past - 1};
  }
  return {zone->x, zone->x - 1};
}

// Fails through done, without a call, when no session is open or no zones are known. With
// second_line_ set, a right edge at 1920 is tried as 1919 first, then 1920.
void InputCaptureSession::SetBarrier(PortalEdge edge, Done done) {
  std::vector<std::int32_t> lines = BarrierLines(zones_, edge);
  if (!IsOpen() || lines.empty()) {
    if (done)
      done(IsOpen() ? "Setting the edge: no screens known"
                    : "Setting the edge: no input capture session");
    return;
  }
  // The desktop's way, once known, goes first.
  if (second_line_) std::swap(lines[0], lines[1]);
  TryBarrier(edge, std::move(lines), std::string(), std::move(done));
}

// Tries the front line and, when it is refused, calls itself from the answer with the rest. The
// refused positions are gathered for the final message, such as "1920 or 1919". An error of the
// request itself ends the tries at once, with no second line.
void InputCaptureSession::TryBarrier(PortalEdge edge, std::vector<std::int32_t> lines,
                                     std::string refused, Done done) {
  if (lines.empty()) {
    // The accepted edge, if there was one, is kept, so a later change of zones tries it again.
    barrier_x_.reset();
    if (done) done("Setting the edge: the desktop refused a barrier at x = " + refused);
    return;
  }
  const std::int32_t line = lines.front();
  lines.erase(lines.begin());
  // ZoneAt cannot give null here: the lines came from a non-empty zones_, and GetZones stores no
  // empty list.
  const PortalZone zone = *ZoneAt(zones_, edge);
  CallPortalRequest(
      bus_, this, kInterface, "SetPointerBarriers",
      // The options go second here: the empty place holds them.
      {QVariant::fromValue(QDBusObjectPath(handle_)), QVariant(), Barriers(line, zone),
       QVariant::fromValue(uint{zone_set_})},
      {}, "Setting the edge",
      [this, edge, line, lines, refused, done = std::move(done)](PortalAnswer answer) mutable {
        if (!answer.ok) {
          if (done) done(answer.error);
          return;
        }
        // The request can succeed while the barrier was refused; its id in this list is what
        // tells.
        const auto failed = ReadUints(answer.results.value("failed_barriers"));
        if (std::find(failed.begin(), failed.end(), kBarrierId) == failed.end()) {
          barrier_edge_ = edge;
          barrier_x_ = line;
          // Compared with the unswapped order, so the flag stays right when the second line went
          // first: 1919 against 1920 sets it, and falling back to 1920 clears it.
          second_line_ = line != BarrierLines(zones_, edge).front();
          if (done) done(std::string());
          return;
        }
        refused += (refused.empty() ? "" : " or ") + std::to_string(line);
        TryBarrier(edge, std::move(lines), std::move(refused), std::move(done));
      });
}

// The shared path of Enable, Disable and Release, whose own reply is the outcome; no Response
// signal follows as it does for the calls made with CallPortalRequest.
void InputCaptureSession::SessionCall(const char* method, QVariantMap options,
                                      const std::string& what, Done done) {
  if (!IsOpen()) {
    if (done) done(what + ": no input capture session");
    return;
  }
  CallPortalMethod(bus_, this, kInterface, method,
                   {QVariant::fromValue(QDBusObjectPath(handle_)), options}, what,
                   [done = std::move(done)](const QDBusMessage&, std::string error) {
                     if (done) done(error);
                   });
}

void InputCaptureSession::Enable(Done done) {
  // From here on a Disabled signal counts as the desktop's own decision and ends the session.
  disabling_ = false;
  SessionCall("Enable", {}, "Turning on the input capture", std::move(done));
}

void InputCaptureSession::Disable(Done done) {
  // Set before the call goes out, since the signal may arrive ahead of the reply. It stays set
  // until the next Enable, even if this call fails.
  disabling_ = true;
  SessionCall("Disable", {}, "Turning off the input capture", std::move(done));
}

// Names the capture to end by the id of the last Activated, 0 if there was none. Without a cursor
// the position is left out of the options.
void InputCaptureSession::Release(std::optional<std::pair<double, double>> cursor, Done done) {
  QVariantMap options;
  options.insert(QStringLiteral("activation_id"), QVariant::fromValue(uint{last_activation_}));
  if (cursor)
    options.insert(QStringLiteral("cursor_position"), Point(cursor->first, cursor->second));
  SessionCall("Release", options, "Giving the input back", std::move(done));
}

// The whole last pixel counts as the right edge: with zones from 0 to 1920, x = 1919 and beyond
// give Right, 0 and below give Left, and 1918.5 gives none.
std::optional<PortalEdge> InputCaptureSession::EdgeOf(const std::vector<PortalZone>& zones,
                                                      double x) {
  const PortalZone* right = ZoneAt(zones, PortalEdge::Right);
  const PortalZone* left = ZoneAt(zones, PortalEdge::Left);
  if (!right || !left) return std::nullopt;
  if (x >= double(std::int64_t{right->x} + right->width) - 1) return PortalEdge::Right;
  if (x <= double(left->x)) return PortalEdge::Left;
  return std::nullopt;
}

// The handle is compared before the options are read, and options is written only when true is
// returned.
bool InputCaptureSession::ForThisSession(const QDBusMessage& message, QVariantMap& options) const {
  const QVariantList values = message.arguments();
  if (!IsOpen() || values.size() < 2) return false;
  if (values[0].metaType() != QMetaType::fromType<QDBusObjectPath>() ||
      values[0].value<QDBusObjectPath>().path() != handle_)
    return false;
  if (values[1].metaType() == QMetaType::fromType<QVariantMap>()) {
    options = values[1].toMap();
  } else if (values[1].metaType() == QMetaType::fromType<QDBusArgument>()) {
    const auto argument = values[1].value<QDBusArgument>();
    if (argument.currentSignature() != QLatin1String("a{sv}")) return false;
    argument >> options;
  } else {
    return false;
  }
  return true;
}

void InputCaptureSession::Signal(const QDBusMessage& message) {
  QVariantMap options;
  if (!ForThisSession(message, options)) return;
  const QString name = message.member();
  if (name == QLatin1String("Activated")) {
    PortalActivation activation;
    activation.activationId = PortalUintValue(options, "activation_id").value_or(0);
    // Stored before the handler runs, so that a Release called from inside it names this
    // activation. It also serves a Deactivated that carries no id.
    last_activation_ = activation.activationId;
    if (const auto point = ReadPoint(options.value("cursor_position"))) {
      activation.cursorX = point->first;
      activation.cursorY = point->second;
    }
    // The barrier decides only if the id is ours and a barrier was accepted. Otherwise the cursor
    // does, and the edge stays empty when it lies between the outer edges or is absent.
    const auto barrier = PortalUintValue(options, "barrier_id");
    if (barrier && *barrier == kBarrierId && barrier_edge_)
      activation.edge = barrier_edge_;
    else if (activation.cursorX)
      activation.edge = EdgeOf(zones_, *activation.cursorX);
    if (handlers_.Activated) handlers_.Activated(activation);
  } else if (name == QLatin1String("Deactivated")) {
    if (handlers_.Deactivated)
      handlers_.Deactivated(PortalUintValue(options, "activation_id").value_or(last_activation_));
  } else if (name == QLatin1String("Disabled")) {
    // A Disable we asked for is not the desktop ending the capture.
    if (!disabling_) End("the desktop turned the input capture off", true);
  } else if (name == QLatin1String("ZonesChanged")) {
    ZonesChangedNow();
  }
}

// Reads the zones first, because the barrier needs the new list and its number. The handler is
// called once, after the last step taken: the failed read, the read alone when no barrier was ever
// accepted, or the barrier's outcome. Enable is not called on this path.
void InputCaptureSession::ZonesChangedNow() {
  GetZones([this](const std::string& error) {
    if (!error.empty() || !barrier_edge_) {
      if (handlers_.ZonesChanged) handlers_.ZonesChanged(error);
      return;
    }
    SetBarrier(*barrier_edge_, [this](const std::string& problem) {
      if (handlers_.ZonesChanged) handlers_.ZonesChanged(problem);
    });
  });
}

}  // namespace tandrel::platform::wayland
