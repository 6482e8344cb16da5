// Qt's event loop behind the platform's EventLoop.
#include "platform/linux/toolkit/QtLoop.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

namespace tandrel::platform::linux_desktop {

// Quiet sockets (the file link, the second start's door, the signal pipe) in one epoll set
// that the toolkit watches as one socket. Level-triggered, as the toolkit's notifiers are.
// A handler may add or remove watches, its own among them, and may open a nested loop.
class SocketGroup {
 public:
  SocketGroup() : epoll_(epoll_create1(EPOLL_CLOEXEC)) {
    if (epoll_ < 0) return;
    notifier_ = std::make_unique<QSocketNotifier>(static_cast<qintptr>(epoll_), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { Dispatch(); });
  }
  ~SocketGroup() {
    notifier_.reset();
    if (epoll_ >= 0) close(epoll_);
  }
  SocketGroup(const SocketGroup&) = delete;
  SocketGroup& operator=(const SocketGroup&) = delete;

  bool Usable() const { return epoll_ >= 0; }

  int Add(int fd, bool writable, std::function<void()> onReady) {
    const int id = nextId_++;
    watches_[id] = Watch{fd, writable, std::make_shared<std::function<void()>>(std::move(onReady))};
    Interest(fd);
    return id;
  }

  void Remove(int id) {
    const auto found = watches_.find(id);
    if (found == watches_.end()) return;
    const int fd = found->second.fd;
    watches_.erase(found);
    Interest(fd);
  }

 private:
  struct Watch {
    int fd;
    bool writable;
    std::shared_ptr<std::function<void()>> onReady;  // held while it runs
  };

  // What the set asks of `fd`: the union of its watches. A socket closed before its watch
  // went has left the set by itself, and its number may be back for another socket.
  void Interest(int fd) {
    std::uint32_t events = 0;
    for (const auto& [id, watch] : watches_)
      if (watch.fd == fd) events |= watch.writable ? EPOLLOUT : EPOLLIN;
    epoll_event event{};
    event.events = events;
    event.data.fd = fd;
    if (events == 0) {
      epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
    } else if (epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
      epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }
  }

  void Dispatch() {
    epoll_event ready[16];
    const int count = epoll_wait(epoll_, ready, 16, 0);
    // The handlers to run are chosen first: they may change the watches.
    std::vector<int> due;
    for (int i = 0; i < count; ++i) {
      const std::uint32_t got = ready[i].events;
      for (const auto& [id, watch] : watches_) {
        if (watch.fd != ready[i].data.fd) continue;
        const std::uint32_t wanted = watch.writable ? (EPOLLOUT | EPOLLERR | EPOLLHUP)
                                                    : (EPOLLIN | EPOLLERR | EPOLLHUP | EPOLLRDHUP);
        if ((got & wanted) != 0) due.push_back(id);
      }
    }
    for (int id : due) {
      const auto found = watches_.find(id);
      if (found == watches_.end()) continue;
      const std::shared_ptr<std::function<void()>> onReady = found->second.onReady;
      (*onReady)();
    }
  }

  int epoll_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::map<int, Watch> watches_;
  int nextId_ = 1;
};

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

class GroupWatch final : public SocketWatch {
 public:
  GroupWatch(std::shared_ptr<SocketGroup> group, int id) : group_(std::move(group)), id_(id) {}
  ~GroupWatch() override { group_->Remove(id_); }

 private:
  std::shared_ptr<SocketGroup> group_;
  int id_;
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

QtLoop::QtLoop() = default;
QtLoop::~QtLoop() = default;

SocketGroup& QtLoop::Group() {
  if (!group_) group_ = std::make_shared<SocketGroup>();
  return *group_;
}

std::unique_ptr<Timer> QtLoop::CreateTimer(int intervalMs, bool enabled,
                                           std::function<void()> onTimer) {
  return std::make_unique<QtTimer>(intervalMs, enabled, std::move(onTimer));
}

std::unique_ptr<SocketWatch> QtLoop::WatchSocket(int fd, std::function<void()> onReadable) {
  if (!Group().Usable()) return WatchInputSocket(fd, std::move(onReadable));
  return std::make_unique<GroupWatch>(group_, group_->Add(fd, false, std::move(onReadable)));
}

std::unique_ptr<SocketWatch> QtLoop::WatchSocketWritable(int fd, std::function<void()> onWritable) {
  if (!Group().Usable()) return std::make_unique<QtSocketWatch>(fd, QSocketNotifier::Write, std::move(onWritable));
  return std::make_unique<GroupWatch>(group_, group_->Add(fd, true, std::move(onWritable)));
}

std::unique_ptr<SocketWatch> QtLoop::WatchInputSocket(int fd, std::function<void()> onReadable) {
  return std::make_unique<QtSocketWatch>(fd, QSocketNotifier::Read, std::move(onReadable));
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
