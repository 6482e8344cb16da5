// The capture overlay as the target of a drag from another program (the XDND protocol):
// file: URIs only, handed over as local paths when they are dropped.
//
// Done here rather than by the toolkit, whose drop target reads the dragged data with a
// blocking wait on the drag's source. Here the data is asked for when the drag first moves
// over the window and arrives as an event; the answer to that move waits for it, and the
// loop waits on nobody. A list that is not made only of file: URIs is refused while the
// drag moves, so the source shows that it cannot be dropped here.
//
// Owned by the overlay; lives on the loop's thread. `dropped` and `ended` are called from
// the toolkit's event dispatch.
#pragma once

#include <QAbstractNativeEventFilter>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>
#include <xcb/xcb.h>

namespace tandrel::platform::linux_desktop {

class XdndDropTarget final : public QAbstractNativeEventFilter {
 public:
  using Dropped = std::function<void(const std::vector<std::string>& paths)>;

  // `window` is the overlay's window on the toolkit's connection. `ended` runs when a drag
  // over it ends (dropped or left): the drag's source lets go of the pointer about then.
  XdndDropTarget(xcb_connection_t* connection, xcb_window_t window, Dropped dropped, std::function<void()> ended);
  ~XdndDropTarget() override;
  XdndDropTarget(const XdndDropTarget&) = delete;
  XdndDropTarget& operator=(const XdndDropTarget&) = delete;

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  // Told of the drags that come to the window: `entered` when one enters it, `answered`
  // each time a move over it has been answered (accepted or refused), the answer sent.
  struct Watch {
    std::function<void()> entered;
    std::function<void(bool accepted)> answered;
  };
  void SetWatch(Watch watch) { watch_ = std::move(watch); }
  // Whether a program owns the selection that a drag is made with (one round trip to the
  // X server): no drag can be under way without it.
  bool DragSelectionOwned();
  // Whether a drag is over the window now, and whether its files were accepted or refused.
  bool Entered() const { return source_ != XCB_NONE; }
  bool Accepted() const { return source_ != XCB_NONE && data_ == Data::Files; }
  bool Refused() const { return source_ != XCB_NONE && data_ == Data::Refused; }
  // A round trip: the X server has passed on what was sent to the source, before anything
  // this program sends on another connection afterwards (a button let go).
  void Sync();

  // The most a file list may hold; a longer one is refused.
  static constexpr std::size_t LargestList = 16u << 20;

 private:
  enum class Data { Unknown, Asked, Incremental, Files, Refused };

  bool OnClientMessage(const xcb_client_message_event_t& message);
  bool OnSelectionNotify(const xcb_selection_notify_event_t& notify);
  bool OnPropertyNotify(const xcb_property_notify_event_t& notify);
  void Enter(const xcb_client_message_event_t& message);
  void Position(const xcb_client_message_event_t& message);
  void Drop(const xcb_client_message_event_t& message);
  void Forget();
  // Reads the transfer property (and deletes it); false when it cannot be read.
  bool TakeProperty(std::string& bytes, xcb_atom_t& type);
  void DataArrived(const std::string& list);
  void Refuse();
  void AnswerPosition();
  void Finish();
  void SendToSource(xcb_atom_t type, std::uint32_t l1, std::uint32_t l2, std::uint32_t l3, std::uint32_t l4);
  xcb_atom_t Atom(const char* name);

  xcb_connection_t* connection_;
  xcb_window_t window_;
  Dropped dropped_;
  std::function<void()> ended_;
  Watch watch_;

  xcb_atom_t enter_, position_, status_, leave_, drop_, finished_, selection_, typeList_, actionCopy_,
      uriList_, incr_, property_;

  // The drag under way.
  xcb_window_t source_ = XCB_NONE;
  bool offersFiles_ = false;
  Data data_ = Data::Unknown;
  std::string incoming_;
  std::vector<std::string> paths_;
  bool positionWaiting_ = false;  // a move not answered yet: its answer waits for the data
  bool dropWaiting_ = false;      // dropped before the data came
};

}  // namespace tandrel::platform::linux_desktop
