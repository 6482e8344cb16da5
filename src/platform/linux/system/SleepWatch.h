// Tells when the computer is about to sleep: the login manager's PrepareForSleep signal
// on the system bus. Without a system bus nothing is reported and nothing fails.
#pragma once

#include <QObject>
#include <functional>

namespace tandrel::platform::linux_desktop {

class SleepWatch final : public QObject {
  Q_OBJECT

 public:
  SleepWatch();
  void SetHandler(std::function<void()> handler) { handler_ = std::move(handler); }
  bool Listening() const { return listening_; }

 private slots:
  void PrepareForSleep(bool starting);

 private:
  std::function<void()> handler_;
  bool listening_ = false;
};

}  // namespace tandrel::platform::linux_desktop
