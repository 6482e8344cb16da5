// The clipboard of an X display (the CLIPBOARD selection) in the clipboard payload's
// terms. Being written: for now it offers nothing and keeps what it is given.
#pragma once

#include <map>
#include <string>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(EventLoop& loop) : loop_(loop) {}
  std::uint32_t SequenceNumber() override { return sequence_; }
  void ReadOffer(std::function<void(bool answered, ClipboardOffer offer)> done) override {
    loop_.Post([done = std::move(done)] { done(true, {}); });
  }
  void ReadData(std::vector<ClipboardFormat>, std::uint64_t, std::function<void(ClipboardRead read)> done) override {
    loop_.Post([done = std::move(done)] { done(ClipboardRead{true, false, {}}); });
  }
  void Write(std::vector<ClipboardData>) override { ++sequence_; }
  std::uint32_t RegisterFormat(const std::string& name) override {
    const auto found = registered_.find(name);
    if (found != registered_.end()) return found->second;
    const auto number = static_cast<std::uint32_t>(0xC000 + registered_.size());
    registered_.emplace(name, number);
    return number;
  }

 private:
  EventLoop& loop_;
  std::uint32_t sequence_ = 1;
  std::map<std::string, std::uint32_t> registered_;
};

}  // namespace tandrel::platform::linux_desktop
