// Qt's event loop behind the platform's EventLoop.
#include "platform/linux/QtLoop.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <thread>

namespace tandrel::platform::linux_desktop {

namespace {

class QtTimer final : public Timer {
 public:
  QtTimer(int intervalMs, bool enabled, std::function<void()> onTimer) {
    timer_.setInterval(intervalMs);
    // Precise timing: the idle pass and the keep-alive are the program's pace.
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [callback = std::move(onTimer)] { callback(); });
    if (enabled) timer_.start();
  }
  void SetInterval(int milliseconds) override { timer_.setInterval(milliseconds); }
  int Interval() const override { return timer_.interval(); }
  // Asked after every handler: a timer already in the asked state is left alone.
  void SetEnabled(bool enabled) override {
    if (enabled == timer_.isActive()) return;
    if (enabled)
      timer_.start();
    else
      timer_.stop();
  }
  bool Enabled() const override { return timer_.isActive(); }

 private:
  QTimer timer_;
};

class QtSocketWatch final : public SocketWatch {
 public:
  QtSocketWatch(int fd, QSocketNotifier::Type type, std::function<void()> onReady)
      : notifier_(static_cast<qintptr>(fd), type) {
    QObject::connect(&notifier_, &QSocketNotifier::activated,
                     [callback = std::move(onReady)] { callback(); });
  }

 private:
  QSocketNotifier notifier_;
};

}  // namespace

std::unique_ptr<Timer> QtLoop::CreateTimer(int intervalMs, bool enabled,
                                           std::function<void()> onTimer) {
  return std::make_unique<QtTimer>(intervalMs, enabled, std::move(onTimer));
}

std::unique_ptr<SocketWatch> QtLoop::WatchSocket(int fd, std::function<void()> onReadable) {
  return std::make_unique<QtSocketWatch>(fd, QSocketNotifier::Read, std::move(onReadable));
}

std::unique_ptr<SocketWatch> QtLoop::WatchSocketWritable(int fd, std::function<void()> onWritable) {
  return std::make_unique<QtSocketWatch>(fd, QSocketNotifier::Write, std::move(onWritable));
}

std::uint64_t QtLoop::TickCount() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void QtLoop::Sleep(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void QtLoop::ProcessMessages() { QCoreApplication::processEvents(); }

bool QtLoop::ModalOpen() const { return QApplication::activeModalWidget() != nullptr; }

// Not quit(): that asks every window to close first, and the panel only hides on a close.
void QtLoop::Terminate() { QCoreApplication::exit(0); }

void QtLoop::Post(std::function<void()> work) {
  // Queued to the application object, whose thread is the loop's; once it is gone, nothing.
  QCoreApplication* application = QCoreApplication::instance();
  if (application == nullptr) return;
  QMetaObject::invokeMethod(application, [work = std::move(work)] { work(); }, Qt::QueuedConnection);
}

}  // namespace tandrel::platform::linux_desktop
