// Owning the CLIPBOARD selection and watching who owns it, on a thread of its own with a
// connection of its own. A written clipboard is converted to targets there, owned, and
// served to every program that asks, large data incrementally, several requestors at once;
// a requestor that stops asking for the next piece is given up. XFixes notices of new
// owners count the clipboard's sequence number; the notice of this program's own
// ownership does not, since Write counted it already.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class ClipboardConnection;

class ClipboardOwner {
 public:
  // "" for $DISPLAY. `changed` runs on the owner's thread each time another program takes
  // the clipboard (or its owner leaves), after the sequence number counted it.
  explicit ClipboardOwner(const std::string& displayName, std::function<void()> changed = {});
  // Ends the thread; this program then no longer owns the clipboard.
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

  std::uint32_t SequenceNumber() const { return sequence_; }
  // Counts the change at once; the clipboard is owned a moment later, after the formats
  // were converted. Any thread.
  void Write(std::vector<ClipboardData> formats);

 private:
  struct Served;
  struct Transfer;
  void Run();
  void Own(std::vector<ClipboardData> formats);
  void Handle(const xcb_generic_event_t* event);
  void OnOwnerNotice(xcb_window_t owner, std::uint8_t subtype);
  void OnRequest(const xcb_selection_request_event_t& request);
  bool Answer(const xcb_selection_request_event_t& request, xcb_atom_t property);
  void OnPropertyDeleted(xcb_window_t window, xcb_atom_t property);
  void SendPiece(Transfer& transfer);
  void EndTransfer(std::size_t index);
  int NextTimeoutMs();

  std::unique_ptr<ClipboardConnection> x_;
  const std::function<void()> changed_;
  std::atomic<std::uint32_t> sequence_ = 1;
  std::mutex mutex_;
  std::deque<std::vector<ClipboardData>> writes_;
  int pendingOwn_ = 0;  // written, and the notice of owning it not seen yet
  bool stop_ = false;
  std::thread thread_;

  // The owner thread's own state.
  std::uint8_t fixesEvent_ = 0;
  xcb_atom_t clipboard_ = 0;
  bool owning_ = false;
  xcb_timestamp_t ownedSince_ = 0;
  std::vector<Served> served_;
  std::vector<Transfer> transfers_;
  std::size_t pieceBytes_ = 0;
};

}  // namespace tandrel::platform::linux_desktop
