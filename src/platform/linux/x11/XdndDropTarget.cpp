// The overlay's side of a drag from another program: XdndEnter, XdndPosition, XdndLeave
// and XdndDrop in, XdndStatus and XdndFinished out, and the dragged list read from the
// XdndSelection as events (INCR included), never by waiting.
#include "platform/linux/x11/XdndDropTarget.h"

#include <QByteArray>
#include <QCoreApplication>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/linux/clipboard/ClipboardFormats.h"

namespace tandrel::platform::linux_desktop {

namespace {
// Follows one drag at a time through X events seen by the application's native event filter, and
// answers the drag's source with messages of its own. An enter records the source, the first move
// asks for the file list, and the reply comes back later as an event. Until it does, a move or a
// drop is only noted in positionWaiting_ or dropWaiting_; once data_ is settled, what is owed to
// the source is sent. Forget clears this state, the source included, so messages to the source go
// out before it.
constexpr std::uint8_t EventCode(const xcb_generic_event_t* event) { return event->response_type & 0x7F; }
}  // namespace

XdndDropTarget::XdndDropTarget(xcb_connection_t* connection, xcb_window_t window, Dropped dropped,
                               std::function<void()> ended)
    : connection_(connection), window_(window), dropped_(std::move(dropped)), ended_(std::move(ended)) {
  // Each lookup waits for a reply from the X server, so all are made once here and the event
  // handlers only compare numbers. Without a connection every atom is XCB_NONE.
  enter_ = Atom("XdndEnter");
  position_ = Atom("XdndPosition");
  status_ = Atom("XdndStatus");
  leave_ = Atom("XdndLeave");
  drop_ = Atom("XdndDrop");
  finished_ = Atom("XdndFinished");
  selection_ = Atom("XdndSelection");
  typeList_ = Atom("XdndTypeList");
  actionCopy_ = Atom("XdndActionCopy");
  uriList_ = Atom("text/uri-list");
  incr_ = Atom("INCR");
  property_ = Atom("TANDREL_DROPPED_FILES");
  if (connection_ != nullptr && window_ != XCB_NONE) {
    // Version 5, the one this side speaks (the toolkit marks its windows the same way).
    const std::uint32_t version = 5;
    // Drag sources look for this property on the window under the pointer before they send it any
    // Xdnd messages.
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, Atom("XdndAware"), XCB_ATOM_ATOM, 32, 1,
                        &version);
    QCoreApplication::instance()->installNativeEventFilter(this);
  }
}

XdndDropTarget::~XdndDropTarget() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::instance()->removeNativeEventFilter(this);
}

xcb_atom_t XdndDropTarget::Atom(const char* name) {
  if (connection_ == nullptr) return XCB_NONE;
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
  free(reply);
  return atom;
}

bool XdndDropTarget::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || message == nullptr) return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // Xdnd messages are sent with SendEvent, which sets the top bit of the event code: a client
  // message arrives as 161, and 161 & 0x7F gives 33, XCB_CLIENT_MESSAGE.
  switch (EventCode(event)) {
    case XCB_CLIENT_MESSAGE:
      return OnClientMessage(*reinterpret_cast<const xcb_client_message_event_t*>(event));
    case XCB_SELECTION_NOTIFY:
      return OnSelectionNotify(*reinterpret_cast<const xcb_selection_notify_event_t*>(event));
    case XCB_PROPERTY_NOTIFY:
      return OnPropertyNotify(*reinterpret_cast<const xcb_property_notify_event_t*>(event));
    default:
      return false;
  }
}

bool XdndDropTarget::OnClientMessage(const xcb_client_message_event_t& message) {
  if (message.window != window_ || message.format != 32) return false;
  if (message.type == enter_) {
    Enter(message);
  } else if (message.type == position_) {
    Position(message);
  } else if (message.type == leave_) {
    if (message.data.data32[0] == source_) {
      Forget();
      if (ended_) ended_();
    }
  } else if (message.type == drop_) {
    Drop(message);
  } else {
    return false;
  }
  // True even when the handler ignored the message, say one from a stale source, so the toolkit
  // does not answer it as well.
  return true;
}

bool XdndDropTarget::DragSelectionOwned() {
  if (connection_ == nullptr) return false;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
  const bool owned = owner != nullptr && owner->owner != XCB_NONE;
  free(owner);
  return owned;
}

void XdndDropTarget::Enter(const xcb_client_message_event_t& message) {
  Forget();
  source_ = message.data.data32[0];
  if (watch_.entered) watch_.entered();
  // The top byte is the source's protocol version and bit 0 marks a longer type list: 0x05000001
  // is version 5 with the list on the source's window.
  const std::uint32_t flags = message.data.data32[1];
  if ((flags >> 24) < 3) return;  // too old to speak with: every move is refused
  if ((flags & 1) == 0) {
    for (int i = 2; i <= 4; ++i) offersFiles_ = offersFiles_ || message.data.data32[i] == uriList_;
    return;
  }
  // More than three types: the source lists them on its window.
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection_, xcb_get_property(connection_, 0, source_, typeList_, XCB_ATOM_ATOM, 0, 256), nullptr);
  if (reply == nullptr) return;
  if (reply->format == 32) {
    const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply));
    // The length is in bytes and an atom takes four. The request asked for at most 256 units of
    // four bytes, so no more than 256 types are looked at.
    const int count = xcb_get_property_value_length(reply) / 4;
    for (int i = 0; i < count; ++i) offersFiles_ = offersFiles_ || types[i] == uriList_;
  }
  free(reply);
}

void XdndDropTarget::Position(const xcb_client_message_event_t& message) {
  if (message.data.data32[0] != source_ || source_ == XCB_NONE) return;
  // Set before anything is decided, because Refuse sends a status only for a move that is waiting.
  positionWaiting_ = true;
  if (!offersFiles_) return Refuse();
  if (data_ == Data::Unknown) {
    // Asked at the time of this move, as the source's selection expects.
    data_ = Data::Asked;
    // The source is asked to write the list to property_ on this window. The flush sends the
    // request now; the loop may otherwise sleep with it still in the buffer.
    xcb_convert_selection(connection_, window_, selection_, uriList_, property_, message.data.data32[3]);
    xcb_flush(connection_);
    return;
  }
  // While the list is on its way the move stays unanswered. Further moves set the same flag again,
  // so one status answers them all.
  if (data_ == Data::Files || data_ == Data::Refused) AnswerPosition();
}

void XdndDropTarget::Drop(const xcb_client_message_event_t& message) {
  if (message.data.data32[0] != source_ || source_ == XCB_NONE) return;
  if (data_ == Data::Files) return Finish();
  if (data_ == Data::Asked || data_ == Data::Incremental) {
    dropWaiting_ = true;
    return;
  }
  data_ = Data::Refused;
  // Reached when no list was asked for or it was refused. Refuse sends XdndFinished and ends the
  // drag only with this flag set.
  dropWaiting_ = true;
  Refuse();
}

bool XdndDropTarget::OnSelectionNotify(const xcb_selection_notify_event_t& notify) {
  if (notify.requestor != window_ || notify.selection != selection_) return false;
  if (data_ != Data::Asked) return true;  // the answer to a drag that has gone
  if (notify.property == XCB_NONE) {
    Refuse();
    return true;
  }
  std::string bytes;
  xcb_atom_t type = XCB_NONE;
  if (!TakeProperty(bytes, type)) {
    Refuse();
  } else if (type == incr_) {
    // The source sends the list in parts, each when the last one was taken.
    data_ = Data::Incremental;
    incoming_.clear();
  } else {
    DataArrived(bytes);
  }
  return true;
}

bool XdndDropTarget::OnPropertyNotify(const xcb_property_notify_event_t& notify) {
  if (notify.window != window_ || notify.atom != property_) return false;
  // The source writes the property before it sends its SelectionNotify, so that first write is
  // seen while still Asked and passed by. Deletions, which TakeProperty itself causes, are passed
  // by too.
  if (data_ != Data::Incremental || notify.state != XCB_PROPERTY_NEW_VALUE) return true;
  std::string part;
  xcb_atom_t type = XCB_NONE;
  if (!TakeProperty(part, type)) {
    Refuse();
  } else if (part.empty()) {
    DataArrived(incoming_);
  } else if (incoming_.size() + part.size() > LargestList) {
    // The limit is on the sum: 10 MiB held and a part of 7 MiB make 17 MiB, over the 16 MiB
    // allowed. Later parts are then left unread, as data_ is no longer Incremental.
    Refuse();
  } else {
    incoming_ += part;
  }
  return true;
}

// The read asks for 16777216 / 4 = 4194304 units of four bytes. The server deletes the property
// only when the read reached its end; a longer value leaves bytes_after above zero and gives
// false. For an INCR announcement the deletion is also the signal for the source to start sending,
// and `bytes` is left untouched.
bool XdndDropTarget::TakeProperty(std::string& bytes, xcb_atom_t& type) {
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection_,
      xcb_get_property(connection_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, LargestList / 4),
      nullptr);
  if (reply == nullptr) return false;
  const bool whole = reply->bytes_after == 0 && (reply->format == 8 || reply->type == XCB_NONE || reply->type == incr_);
  if (whole && reply->format == 8) {
    const auto* value = static_cast<const char*>(xcb_get_property_value(reply));
    bytes.assign(value, static_cast<std::size_t>(xcb_get_property_value_length(reply)));
  }
  type = reply->type;
  free(reply);
  return whole;
}

void XdndDropTarget::DataArrived(const std::string& list) {
  incoming_.clear();
  std::optional<std::vector<std::string>> paths = clipboard_formats::ParseFileUris(list, false);
  if (!paths) return Refuse();
  data_ = Data::Files;
  paths_ = std::move(*paths);
  // The status goes out before the drop is finished: Finish forgets the source, and nothing could
  // be sent to it afterwards.
  if (positionWaiting_) AnswerPosition();
  if (dropWaiting_) Finish();
}

// Without a drop the drag stays known as Refused, so the next moves are refused at once and the
// source is not asked again.
void XdndDropTarget::Refuse() {
  data_ = Data::Refused;
  paths_.clear();
  incoming_.clear();
  if (positionWaiting_) AnswerPosition();
  if (dropWaiting_) {
    SendToSource(finished_, 0, XCB_NONE, 0, 0);
    Forget();
    if (ended_) ended_();
  }
}

void XdndDropTarget::AnswerPosition() {
  positionWaiting_ = false;
  const bool accept = data_ == Data::Files;
  // An empty rectangle: every move is reported.
  SendToSource(status_, accept ? 1 : 0, 0, 0, accept ? actionCopy_ : XCB_NONE);
  if (watch_.answered) watch_.answered(accept);
}

// The focus is of no interest and the reply is thrown away. The server handles one connection's
// requests in order, so a reply to this one means the earlier ones were handled.
void XdndDropTarget::Sync() {
  if (connection_ != nullptr)
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

void XdndDropTarget::Finish() {
  // Taken out first because Forget clears paths_. The callbacks run last, when Entered() is
  // already false, and `dropped_` comes before `ended_`.
  std::vector<std::string> paths = std::move(paths_);
  SendToSource(finished_, 1, actionCopy_, 0, 0);
  Forget();
  if (dropped_) dropped_(paths);
  if (ended_) ended_();
}

void XdndDropTarget::Forget() {
  source_ = XCB_NONE;
  offersFiles_ = false;
  data_ = Data::Unknown;
  incoming_.clear();
  paths_.clear();
  positionWaiting_ = false;
  dropWaiting_ = false;
}

void XdndDropTarget::SendToSource(xcb_atom_t type, std::uint32_t l1, std::uint32_t l2, std::uint32_t l3,
                                  std::uint32_t l4) {
  if (source_ == XCB_NONE) return;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = source_;
  message.type = type;
  message.data.data32[0] = window_;
  message.data.data32[1] = l1;
  message.data.data32[2] = l2;
  message.data.data32[3] = l3;
  message.data.data32[4] = l4;
  // With an empty event mask the server delivers the message to the client that created the source
  // window.
  xcb_send_event(connection_, 0, source_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(connection_);
}

}  // namespace tandrel::platform::linux_desktop
