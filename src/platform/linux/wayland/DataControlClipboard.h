// The Wayland desktop's clipboard through the wlr data-control protocol (KDE, wlroots
// desktops), which lets a program without a window or keyboard focus read and fill it. One
// connection to the compositor on a thread of its own: reads are answered through
// EventLoop::Post, a written clipboard is served from that thread without holding up the loop.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/Platform.h"

namespace tandrel::platform::wayland {

class DataControlClipboard final : public Clipboard {
 public:
  // `display`: the compositor's socket, "" for $WAYLAND_DISPLAY. `answerMs`: how long the
  // clipboard's owner may stay silent while it is read. The loop must outlive this object.
  explicit DataControlClipboard(EventLoop& loop, const std::string& display = {}, int answerMs = 3000);
  // Ends the thread; answers not given yet are dropped.
  ~DataControlClipboard() override;

  // Whether the compositor offers data control for a seat: without it every read goes
  // unanswered and writes reach no one. Known when the constructor returns.
  bool Available() const;
  // Why not, when it is not: for the log.
  std::string Unavailable() const;

  std::uint32_t SequenceNumber() override;
  void ReadOffer(std::function<void(bool answered, ClipboardOffer offer)> done) override;
  void ReadData(std::vector<ClipboardFormat> formats, std::uint64_t limit,
                std::function<void(ClipboardRead read)> done) override;
  void Write(std::vector<ClipboardData> formats) override;
  void SetChangeHandler(std::function<void()> changed) override;
  std::uint32_t RegisterFormat(const std::string& name) override;

  class Worker;

 private:
  // Names of registered formats and their numbers; the loop's thread only.
  struct Registry {
    std::map<std::string, std::uint32_t> numbers;
    std::uint32_t Register(const std::string& name);
  };

  EventLoop& loop_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<std::function<void()>> changed_;
  std::unique_ptr<Worker> worker_;
};

}  // namespace tandrel::platform::wayland
