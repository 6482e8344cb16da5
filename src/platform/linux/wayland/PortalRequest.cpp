// Portal requests: the Response signal matched to the handle token, the call itself asynchronous.
#include "platform/linux/wayland/PortalRequest.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QPointer>
#include <algorithm>
#include <atomic>

namespace tandrel::platform::wayland {
namespace {

// Sends calls to the desktop portal and turns what comes back into callbacks. CallPortalRequest
// serves methods whose result arrives later as a Response signal: it listens on the expected path,
// sends the call, then follows the path the reply names. CallPortalMethod serves methods that are
// finished with their own reply. Both tie the wait to an owner object, and if that is destroyed
// first the callback is not run.
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// The path a portal gives the Request of a call: the caller's unique name without its colon,
// dots made underscores, then the token.
QString RequestPath(const QDBusConnection& bus, const QString& token) {
  // A unique name of ":1.42" and the token "tandrel_request_7" give a path ending in
  // request/1_42/tandrel_request_7.
  QString sender = bus.baseService();
  if (sender.startsWith(':')) sender.remove(0, 1);
  sender.replace('.', '_');
  return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

std::string Words(const QString& text) { return text.toStdString(); }

}  // namespace

// One outstanding request: listens for its Response and answers once.
class PendingPortalRequest final : public QObject {
  Q_OBJECT

 public:
  // Being a child of owner, the request dies with it, so an answer that captured the owner cannot
  // run afterwards.
  PendingPortalRequest(QDBusConnection bus, QObject* owner, std::string what,
                       std::function<void(PortalAnswer)> answer)
      : QObject(owner), bus_(std::move(bus)), what_(std::move(what)), answer_(std::move(answer)) {}

  // Moves the subscription to path. When the reply confirms the guessed path nothing is touched,
  // so there is no gap in which a Response could be lost.
  bool Listen(const QString& path) {
    if (path == path_) return true;
    StopListening();
    path_ = path;
    return bus_.connect(kPortalService, path_, kRequestInterface, "Response", this,
                        SLOT(Response(uint, QVariantMap)));
  }

  void Fail(std::string error) {
    PortalAnswer answer;
    answer.error = std::move(error);
    Finish(std::move(answer));
  }

 public slots:
  // Code 0 alone is success and passes the results on; with another code they are dropped and the
  // text explains it, 1 giving "the user said no" after what_.
  void Response(uint response, QVariantMap results) {
    PortalAnswer answer;
    if (response == 0) {
      answer.ok = true;
      answer.results = std::move(results);
    } else {
      answer.error = what_ + ": " + PortalResponseText(response);
    }
    Finish(std::move(answer));
  }

 private:
  void StopListening() {
    if (path_.isEmpty()) return;
    bus_.disconnect(kPortalService, path_, kRequestInterface, "Response", this,
                    SLOT(Response(uint, QVariantMap)));
    // An empty path_ stands for no subscription, which makes a repeated call do nothing.
    path_.clear();
  }

  // Response and Fail both end here, and the first to come wins. The callback is moved to a local
  // and run last, as it may start new requests or destroy the owner; deletion is deferred because
  // this can run inside the object's own slot.
  void Finish(PortalAnswer answer) {
    if (done_) return;
    done_ = true;
    StopListening();
    auto answerOnce = std::move(answer_);
    deleteLater();
    if (answerOnce) answerOnce(std::move(answer));
  }

  QDBusConnection bus_;
  std::string what_;
  std::function<void(PortalAnswer)> answer_;
  QString path_;
  bool done_ = false;
};

// One atomic counter serves every prefix, so tokens made in a row differ even across kinds:
// tandrel_capture_1, then tandrel_request_2.
QString NewPortalToken(const char* prefix) {
  static std::atomic<unsigned> counter{0};
  return QStringLiteral("tandrel_%1_%2").arg(QLatin1String(prefix)).arg(++counter);
}

std::string PortalResponseText(std::uint32_t response) {
  switch (response) {
    case 0:
      return "done";
    case 1:
      return "the user said no";
    default:
      return "the desktop ended it (answer " + std::to_string(response) + ")";
  }
}

void CallPortalRequest(QDBusConnection bus, QObject* owner, const QString& interface,
                       const QString& method, QVariantList arguments, QVariantMap options,
                       const std::string& what, std::function<void(PortalAnswer)> answer) {
  const QString token = NewPortalToken("request");
  options.insert(QStringLiteral("handle_token"), token);
  auto* pending = new PendingPortalRequest(bus, owner, what, std::move(answer));
  // Listening comes before the call, since the Response may be sent before the method's reply has
  // been handled here.
  if (!pending->Listen(RequestPath(bus, token))) {
    pending->Fail(what + ": cannot listen for the desktop's answer on the session bus (" +
                  Words(bus.lastError().message()) + ")");
    return;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, interface, method);
  // The first invalid QVariant marks the place of the options; without one they go last.
  // SetPointerBarriers marks the second of its four places this way. An empty QString is still a
  // valid QVariant and is not mistaken for the mark.
  const auto place = std::find_if(arguments.begin(), arguments.end(),
                                  [](const QVariant& value) { return !value.isValid(); });
  if (place != arguments.end())
    *place = options;
  else
    arguments.append(options);
  call.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), pending);
  QPointer<PendingPortalRequest> guard(pending);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, pending,
                   [guard, watcher, what](QDBusPendingCallWatcher*) {
                     watcher->deleteLater();
                     if (!guard) return;
                     QDBusPendingReply<QDBusObjectPath> reply = *watcher;
                     if (reply.isError()) {
                       guard->Fail(what + ": " + Words(reply.error().message()));
                       return;
                     }
                     // A good reply is not yet the answer, it only names the Request object. Where
                     // that path differs from the guessed one, the subscription moves there.
                     if (!guard->Listen(reply.value().path()))
                       guard->Fail(what + ": cannot listen for the desktop's answer");
                   });
}

// On an error done still gets the reply, along with a text made of what and the bus's message; on
// success the text is empty.
void CallPortalMethod(QDBusConnection bus, QObject* owner, const QString& interface,
                      const QString& method, QVariantList arguments, const std::string& what,
                      std::function<void(const QDBusMessage& reply, std::string error)> done) {
  QDBusMessage call =
      QDBusMessage::createMethodCall(kPortalService, kPortalPath, interface, method);
  call.setArguments(arguments);
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call), owner);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, owner,
                   [watcher, what, done = std::move(done)](QDBusPendingCallWatcher*) {
                     watcher->deleteLater();
                     const QDBusMessage reply = watcher->reply();
                     if (reply.type() == QDBusMessage::ErrorMessage) {
                       if (done) done(reply, what + ": " + Words(reply.errorMessage()));
                       return;
                     }
                     if (done) done(reply, std::string());
                   });
}

}  // namespace tandrel::platform::wayland

#include "PortalRequest.moc"
