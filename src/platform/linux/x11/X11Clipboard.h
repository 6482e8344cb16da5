// The clipboard of an X display (the CLIPBOARD selection) in the clipboard payload's terms.
// Reading and owning happen on threads of their own, each with its own connection to the
// display, so that the loop never waits on another program: reads are answered through
// EventLoop::Post, a written clipboard is served from the owner's thread. Nothing of X or
// Qt leaks through this header.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class ClipboardOwner;
class ClipboardReader;

class X11Clipboard final : public Clipboard {
 public:
  // "" for $DISPLAY. `answerMs`: how long one answer of the clipboard's owner is waited
  // for before the read is given up. The loop must outlive this object.
  explicit X11Clipboard(EventLoop& loop, const std::string& displayName = {}, int answerMs = 3000);
  // Ends the threads (a read waiting on its owner included); answers not given yet are
  // dropped.
  ~X11Clipboard() override;

  std::uint32_t SequenceNumber() override;
  void ReadOffer(std::function<void(bool answered, ClipboardOffer offer)> done) override;
  void ReadData(std::vector<ClipboardFormat> formats, std::uint64_t limit,
                std::function<void(ClipboardRead read)> done) override;
  void Write(std::vector<ClipboardData> formats) override;
  void SetChangeHandler(std::function<void()> changed) override;
  std::uint32_t RegisterFormat(const std::string& name) override;

 private:
  // Names of registered formats and their numbers; the loop's thread only. Shared with
  // answers on their way to the loop.
  struct Registry {
    std::map<std::string, std::uint32_t> numbers;
    std::uint32_t Register(const std::string& name);
  };

  EventLoop& loop_;
  std::shared_ptr<Registry> registry_;
  // The change handler; the loop's thread only. Notices posted from the owner's thread
  // find it gone once this object is.
  std::shared_ptr<std::function<void()>> changed_;
  std::unique_ptr<ClipboardOwner> owner_;
  std::unique_ptr<ClipboardReader> reader_;
};

}  // namespace tandrel::platform::linux_desktop
