// The clipboard of an X display behind the platform seam.
#include "platform/linux/x11/X11Clipboard.h"

#include "platform/linux/x11/ClipboardOwner.h"
#include "platform/linux/x11/ClipboardReader.h"

namespace tandrel::platform::linux_desktop {

std::uint32_t X11Clipboard::Registry::Register(const std::string& name) {
  const auto found = numbers.find(name);
  if (found != numbers.end()) return found->second;
  // Numbers follow the table's size: the first name gets 0xC000, the second 0xC001. Entries are
  // never removed, so no two names share a number.
  const auto number = static_cast<std::uint32_t>(0xC000 + numbers.size());
  numbers.emplace(name, number);
  return number;
}

// The owner's callback takes a weak reference to `changed_`, so that member has to be declared,
// and thus built, before `owner_`.
X11Clipboard::X11Clipboard(EventLoop& loop, const std::string& displayName, int answerMs)
    : loop_(loop),
      registry_(std::make_shared<Registry>()),
      changed_(std::make_shared<std::function<void()>>()),
      owner_(std::make_unique<ClipboardOwner>(displayName,
                                              [loop = &loop, changed = std::weak_ptr(changed_)] {
                                                loop->Post([changed] {
                                                  // The lock keeps the handler's storage alive during
                                                  // the call; a notice that runs with no handler set
                                                  // does nothing.
                                                  if (auto handler = changed.lock(); handler && *handler) (*handler)();
                                                });
                                              })),
      reader_(std::make_unique<ClipboardReader>(displayName, answerMs)) {}

// Defined here because the unique_ptr members need the complete owner and reader types to delete
// them.
X11Clipboard::~X11Clipboard() = default;

std::uint32_t X11Clipboard::SequenceNumber() { return owner_->SequenceNumber(); }

void X11Clipboard::ReadOffer(std::function<void(bool answered, ClipboardOffer offer)> done) {
  // Captures the shared registry rather than `this`, so a posted answer can still number its
  // formats after this object is gone.
  reader_->ReadOffer([loop = &loop_, registry = registry_, done = std::move(done)](bool answered, ClipboardOffer offer) {
    loop->Post([registry, done, answered, offer = std::move(offer)]() mutable {
      // Registered formats get this computer's numbers here, on the loop's thread.
      for (ClipboardFormat& format : offer.formats)
        if (!format.name.empty()) format.id = registry->Register(format.name);
      done(answered, std::move(offer));
    });
  });
}

void X11Clipboard::ReadData(std::vector<ClipboardFormat> formats, std::uint64_t limit,
                            std::function<void(ClipboardRead read)> done) {
  reader_->ReadData(std::move(formats), limit, [loop = &loop_, done = std::move(done)](ClipboardRead read) {
    // `mutable` lets the result be moved into `done` instead of copied.
    loop->Post([done, read = std::move(read)]() mutable { done(std::move(read)); });
  });
}

void X11Clipboard::Write(std::vector<ClipboardData> formats) { owner_->Write(std::move(formats)); }

// Assigns into the shared function and keeps the pointer: a new pointer would leave the owner's
// weak reference expired.
void X11Clipboard::SetChangeHandler(std::function<void()> changed) { *changed_ = std::move(changed); }

// Uses the same table as ReadOffer, so a name has one number whichever side meets it first.
std::uint32_t X11Clipboard::RegisterFormat(const std::string& name) { return registry_->Register(name); }

}  // namespace tandrel::platform::linux_desktop
