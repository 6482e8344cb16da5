// Owning and serving the CLIPBOARD selection on a thread of its own.
#include "platform/linux/x11/ClipboardOwner.h"
#include "core/BackgroundThread.h"

#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>

#include "platform/linux/x11/ClipboardConnection.h"
#include "platform/linux/clipboard/ClipboardFormats.h"

namespace tandrel::platform::linux_desktop {

namespace cf = clipboard_formats;
using Clock = std::chrono::steady_clock;

namespace {
// A requestor that does not ask for the next piece within this time is given up.
constexpr auto TransferPatience = std::chrono::seconds(5);
// At most this many incremental transfers at once; more requestors are refused.
constexpr std::size_t MaxTransfers = 32;
// The largest piece of an incremental transfer: big enough to be quick, small enough that
// the X server copies it without holding up its other clients.
constexpr std::size_t MaxPieceBytes = 256 * 1024;
}  // namespace

struct ClipboardOwner::Served {
  xcb_atom_t target = 0;
  xcb_atom_t type = 0;
  std::shared_ptr<const cf::Bytes> bytes;
};

struct ClipboardOwner::Transfer {
  xcb_window_t requestor = 0;
  xcb_atom_t property = 0;
  xcb_atom_t type = 0;
  std::shared_ptr<const cf::Bytes> bytes;  // kept while the transfer runs, owned or not
  std::size_t offset = 0;
  Clock::time_point deadline;
};

ClipboardOwner::ClipboardOwner(const std::string& displayName, std::function<void()> changed)
    : x_(std::make_unique<ClipboardConnection>(displayName)), changed_(std::move(changed)) {
  if (x_->Usable()) thread_ = std::thread([this] {
    core::GiveWayToTheLoop();
    Run();
  });
}

ClipboardOwner::~ClipboardOwner() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  x_->Wake();
  if (thread_.joinable()) thread_.join();
}

void ClipboardOwner::Write(std::vector<ClipboardData> formats) {
  {
    std::lock_guard lock(mutex_);
    ++sequence_;
    if (!thread_.joinable()) return;
    writes_.push_back(std::move(formats));
    ++pendingOwn_;
  }
  x_->Wake();
}

void ClipboardOwner::Run() {
  xcb_connection_t* c = x_->X();
  clipboard_ = x_->Atom("CLIPBOARD");
  const std::size_t maxRequest = static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4;
  pieceBytes_ = std::clamp<std::size_t>(maxRequest > 1024 ? maxRequest - 1024 : 4096, 4096, MaxPieceBytes);
  const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (fixes != nullptr && fixes->present) {
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
    fixesEvent_ = fixes->first_event;
    xcb_xfixes_select_selection_input(c, x_->Window(), clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(c);
  }
  for (;;) {
    std::deque<std::vector<ClipboardData>> writes;
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      writes.swap(writes_);
    }
    for (auto& formats : writes) Own(std::move(formats));
    if (XcbEvent event = x_->Next(NextTimeoutMs())) Handle(event.get());
    const auto now = Clock::now();
    for (std::size_t i = transfers_.size(); i-- > 0;)
      if (transfers_[i].deadline < now) EndTransfer(i);
    xcb_flush(c);
    if (!x_->Usable()) return;  // the display went away
  }
}

void ClipboardOwner::Own(std::vector<ClipboardData> formats) {
  xcb_connection_t* c = x_->X();
  std::vector<Served> served;
  for (cf::ServedTarget& target : cf::TargetsForFormats(std::move(formats))) {
    Served entry{x_->Atom(target.name), x_->Atom(target.type),
                 std::move(target.bytes)};
    if (entry.target != 0 && entry.type != 0) served.push_back(std::move(entry));
  }
  const xcb_timestamp_t time = x_->ServerTime();
  xcb_set_selection_owner(c, x_->Window(), clipboard_, time != 0 ? time : XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard_), nullptr);
  const bool owned = owner != nullptr && owner->owner == x_->Window();
  std::free(owner);
  if (owned) {
    served_ = std::move(served);
    owning_ = true;
    ownedSince_ = time;
    return;
  }
  // Another program took it with a later time: its notice was not counted while this
  // write was pending.
  {
    std::lock_guard lock(mutex_);
    if (pendingOwn_ > 0) --pendingOwn_;
    ++sequence_;
  }
  if (changed_) changed_();
}

void ClipboardOwner::Handle(const xcb_generic_event_t* event) {
  const std::uint8_t type = event->response_type & 0x7F;
  if (fixesEvent_ != 0 && type == fixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
    const auto* notice = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (notice->selection == clipboard_) OnOwnerNotice(notice->owner, notice->subtype);
    return;
  }
  switch (type) {
    case XCB_SELECTION_REQUEST:
      OnRequest(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
      break;
    case XCB_SELECTION_CLEAR:
      if (reinterpret_cast<const xcb_selection_clear_event_t*>(event)->selection == clipboard_) {
        owning_ = false;
        served_.clear();
      }
      break;
    case XCB_PROPERTY_NOTIFY: {
      const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
      if (property->state == XCB_PROPERTY_DELETE) OnPropertyDeleted(property->window, property->atom);
      break;
    }
    default:
      break;  // errors of requests to requestors that went away, and the like
  }
}

void ClipboardOwner::OnOwnerNotice(xcb_window_t owner, std::uint8_t subtype) {
  {
    std::lock_guard lock(mutex_);
    if (owner == x_->Window() && subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER) {
      if (pendingOwn_ > 0) --pendingOwn_;
      return;
    }
    // While a write is pending, an earlier owner's notice is already overtaken by it.
    if (pendingOwn_ > 0) return;
    ++sequence_;
  }
  if (changed_) changed_();
}

void ClipboardOwner::OnRequest(const xcb_selection_request_event_t& request) {
  const xcb_atom_t property = request.property != XCB_NONE ? request.property : request.target;
  const bool current = request.time == XCB_CURRENT_TIME ||
                       static_cast<std::int32_t>(request.time - ownedSince_) >= 0;
  const bool answered = request.selection == clipboard_ && owning_ && current && Answer(request, property);
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = request.time;
  notify.requestor = request.requestor;
  notify.selection = request.selection;
  notify.target = request.target;
  notify.property = answered ? property : XCB_NONE;
  xcb_send_event(x_->X(), 0, request.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(x_->X());
}

bool ClipboardOwner::Answer(const xcb_selection_request_event_t& request, xcb_atom_t property) {
  xcb_connection_t* c = x_->X();
  const xcb_atom_t targets = x_->Atom("TARGETS"), timestamp = x_->Atom("TIMESTAMP");
  if (request.target == targets) {
    std::vector<xcb_atom_t> atoms{targets, timestamp};
    for (const Served& entry : served_) atoms.push_back(entry.target);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(atoms.size()), atoms.data());
    return true;
  }
  if (request.target == timestamp) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, XCB_ATOM_INTEGER, 32, 1, &ownedSince_);
    return true;
  }
  const auto entry = std::find_if(served_.begin(), served_.end(), [&](const Served& s) { return s.target == request.target; });
  if (entry == served_.end()) return false;
  const cf::Bytes& bytes = *entry->bytes;
  if (bytes.size() <= pieceBytes_) {
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, entry->type, 8,
                        static_cast<std::uint32_t>(bytes.size()), bytes.data());
    return true;
  }
  // Incrementally: the size first; each deletion of the property by the requestor asks for
  // the next piece.
  for (std::size_t i = transfers_.size(); i-- > 0;)
    if (transfers_[i].requestor == request.requestor && transfers_[i].property == property) EndTransfer(i);
  if (transfers_.size() >= MaxTransfers) return false;
  const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_change_window_attributes(c, request.requestor, XCB_CW_EVENT_MASK, &events);
  const auto size = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), UINT32_MAX));
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, x_->Atom("INCR"), 32, 1, &size);
  transfers_.push_back({request.requestor, property, entry->type, entry->bytes, 0, Clock::now() + TransferPatience});
  return true;
}

void ClipboardOwner::OnPropertyDeleted(xcb_window_t window, xcb_atom_t property) {
  for (Transfer& transfer : transfers_) {
    if (transfer.requestor != window || transfer.property != property) continue;
    SendPiece(transfer);
    return;
  }
}

void ClipboardOwner::SendPiece(Transfer& transfer) {
  const cf::Bytes& bytes = *transfer.bytes;
  const std::size_t size = std::min(pieceBytes_, bytes.size() - transfer.offset);
  xcb_change_property(x_->X(), XCB_PROP_MODE_REPLACE, transfer.requestor, transfer.property, transfer.type, 8,
                      static_cast<std::uint32_t>(size), bytes.data() + transfer.offset);
  transfer.offset += size;
  transfer.deadline = Clock::now() + TransferPatience;
  // The empty piece that ends the transfer has been written: nothing more to wait for.
  if (size == 0) EndTransfer(static_cast<std::size_t>(&transfer - transfers_.data()));
}

void ClipboardOwner::EndTransfer(std::size_t index) {
  const xcb_window_t requestor = transfers_[index].requestor;
  transfers_.erase(transfers_.begin() + static_cast<std::ptrdiff_t>(index));
  const bool more = std::any_of(transfers_.begin(), transfers_.end(), [&](const Transfer& t) { return t.requestor == requestor; });
  if (more) return;
  const std::uint32_t none = XCB_EVENT_MASK_NO_EVENT;
  xcb_change_window_attributes(x_->X(), requestor, XCB_CW_EVENT_MASK, &none);
}

int ClipboardOwner::NextTimeoutMs() {
  if (transfers_.empty()) return -1;
  auto nearest = transfers_.front().deadline;
  for (const Transfer& transfer : transfers_) nearest = std::min(nearest, transfer.deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, 60000));
}

}  // namespace tandrel::platform::linux_desktop
