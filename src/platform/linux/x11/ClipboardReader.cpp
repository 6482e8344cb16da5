// Reading the CLIPBOARD selection on a thread of its own.
#include "platform/linux/x11/ClipboardReader.h"
#include "core/BackgroundThread.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>

#include "platform/linux/x11/ClipboardConnection.h"
#include "platform/linux/clipboard/ClipboardFormats.h"

namespace tandrel::platform::linux_desktop {

namespace cf = clipboard_formats;
using Clock = std::chrono::steady_clock;

namespace {

// Never more than this is read of one target, whatever the limit.
constexpr std::uint64_t MaxTargetBytes = 512ull << 20;
// Properties are read in pieces of this many bytes.
constexpr std::uint32_t PieceBytes = 1u << 20;

struct Converted {
  enum class Status { Done, Refused, Unanswered, TooBig, Stopped } status = Status::Refused;
  cf::Bytes bytes;
  std::string type;
};

// One read of the selection from its owner; lives for one job on the reader's thread.
class SelectionRead {
 public:
  SelectionRead(ClipboardConnection& x, int answerMs, const std::atomic<bool>& stop, unsigned& nextProperty)
      : x_(x), answerMs_(answerMs), stop_(stop), next_(nextProperty) {
    clipboard_ = x.Atom("CLIPBOARD");
    incr_ = x.Atom("INCR");
  }

  // The owner's targets by name; Refused when there is no owner or it gives none.
  Converted::Status Targets(std::vector<std::string>& names) {
    Converted targets = Convert(x_.Atom("TARGETS"), 1u << 20);
    if (targets.status != Converted::Status::Done) return targets.status;
    std::vector<xcb_atom_t> atoms(targets.bytes.size() / 4);
    for (std::size_t i = 0; i < atoms.size(); ++i) std::memcpy(&atoms[i], targets.bytes.data() + 4 * i, 4);
    atoms.resize(std::min<std::size_t>(atoms.size(), 4096));
    names = x_.AtomNames(atoms);
    return Converted::Status::Done;
  }

  // Asks the owner for `target` and reads the answer, whole or in increments; more than
  // `limit` bytes is TooBig.
  Converted Convert(xcb_atom_t target, std::uint64_t limit) {
    Converted result;
    if (target == 0 || clipboard_ == 0) return result;
    // A property of its own for each of a few reads in turn, so that a late answer to a
    // read that was given up is not taken for the answer to this one.
    const xcb_atom_t property = x_.Atom("_TANDREL_CLIPBOARD_" + std::to_string(next_++ % 4));
    xcb_connection_t* c = x_.X();
    xcb_delete_property(c, x_.Window(), property);
    xcb_convert_selection(c, x_.Window(), clipboard_, target, property, XCB_CURRENT_TIME);
    xcb_flush(c);
    XcbEvent notify = Wait([&](const xcb_generic_event_t* event) {
      const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(event);
      return (event->response_type & 0x7F) == XCB_SELECTION_NOTIFY && n->requestor == x_.Window() &&
             n->selection == clipboard_ && n->target == target && (n->property == property || n->property == XCB_NONE);
    });
    if (notify == nullptr) {
      result.status = stop_ ? Converted::Status::Stopped : Converted::Status::Unanswered;
      return result;
    }
    if (reinterpret_cast<const xcb_selection_notify_event_t*>(notify.get())->property == XCB_NONE) return result;
    xcb_atom_t type = 0;
    if (!ReadProperty(property, limit, type, result.bytes)) {
      result.status = result.bytes.size() > limit ? Converted::Status::TooBig : Converted::Status::Refused;
      return result;
    }
    if (type == incr_ && incr_ != 0) return ReadIncrements(property, limit);
    result.type = x_.AtomNames({type}).front();
    result.status = Converted::Status::Done;
    return result;
  }

 private:
  // Waits for a matching event within one answer time; others are dropped (they belong to
  // reads given up before).
  template <typename Match>
  XcbEvent Wait(Match match) {
    const auto end = Clock::now() + std::chrono::milliseconds(answerMs_);
    while (!stop_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0 || !x_.Usable()) return nullptr;
      XcbEvent event = x_.Next(static_cast<int>(left));
      if (event != nullptr && match(event.get())) return event;
    }
    return nullptr;
  }

  // Reads the whole property and deletes it. False when it is not there or is longer than
  // `limit` (then `bytes` holds more than the limit).
  bool ReadProperty(xcb_atom_t property, std::uint64_t limit, xcb_atom_t& type, cf::Bytes& bytes) {
    bytes.clear();
    xcb_connection_t* c = x_.X();
    bool present = false;
    for (std::uint32_t offset = 0;;) {
      xcb_get_property_reply_t* reply = xcb_get_property_reply(
          c, xcb_get_property(c, 0, x_.Window(), property, XCB_GET_PROPERTY_TYPE_ANY, offset, PieceBytes / 4), nullptr);
      if (reply == nullptr) break;
      if (reply->type == XCB_NONE) {
        std::free(reply);
        break;
      }
      present = true;
      type = reply->type;
      const int length = xcb_get_property_value_length(reply);
      const auto* value = static_cast<const std::uint8_t*>(xcb_get_property_value(reply));
      if (length > 0) bytes.insert(bytes.end(), value, value + length);
      const std::uint32_t after = reply->bytes_after;
      std::free(reply);
      if (bytes.size() > limit) {
        present = false;
        break;
      }
      if (after == 0 || length <= 0) break;
      offset += static_cast<std::uint32_t>(length) / 4;
    }
    xcb_delete_property(c, x_.Window(), property);
    xcb_flush(c);
    return present;
  }

  // The owner sends the data in pieces: each one a new value of the property, which is
  // deleted to ask for the next, until an empty one. Past the limit the pieces are still
  // asked for, and dropped, to the end: there is no way to call a transfer off, and an
  // owner that serves one reader at a time would wait for this one and answer no other.
  Converted ReadIncrements(xcb_atom_t property, std::uint64_t limit) {
    Converted result;
    bool tooBig = false;
    for (;;) {
      XcbEvent event = Wait([&](const xcb_generic_event_t* e) {
        const auto* p = reinterpret_cast<const xcb_property_notify_event_t*>(e);
        return (e->response_type & 0x7F) == XCB_PROPERTY_NOTIFY && p->window == x_.Window() &&
               p->atom == property && p->state == XCB_PROPERTY_NEW_VALUE;
      });
      if (event == nullptr) {
        result.status = stop_ ? Converted::Status::Stopped : Converted::Status::Unanswered;
        return result;
      }
      xcb_atom_t type = 0;
      cf::Bytes piece;
      const bool read = ReadProperty(property, limit, type, piece);
      if (read && piece.empty()) break;  // the empty piece ends the transfer
      // A notice of a value already read finds the property gone: not the end.
      if (!read && piece.size() <= limit) continue;
      // A piece longer than the limit was read no further, and deleted all the same.
      if (tooBig || !read || result.bytes.size() + piece.size() > limit) {
        tooBig = true;
        result.bytes = cf::Bytes();
        continue;
      }
      result.bytes.insert(result.bytes.end(), piece.begin(), piece.end());
      if (result.type.empty()) result.type = x_.AtomNames({type}).front();
    }
    result.status = tooBig ? Converted::Status::TooBig : Converted::Status::Done;
    return result;
  }

  ClipboardConnection& x_;
  const int answerMs_;
  const std::atomic<bool>& stop_;
  xcb_atom_t clipboard_ = 0;
  xcb_atom_t incr_ = 0;
  unsigned& next_;
};

}  // namespace

ClipboardReader::ClipboardReader(const std::string& displayName, int answerMs)
    : answerMs_(answerMs), x_(std::make_unique<ClipboardConnection>(displayName)) {
  if (x_->Usable()) thread_ = std::thread([this] {
    core::GiveWayToTheLoop();
    Run();
  });
}

ClipboardReader::~ClipboardReader() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  x_->Wake();
  if (thread_.joinable()) thread_.join();
}

void ClipboardReader::ReadOffer(OfferDone done) {
  Job job;
  job.offerDone = std::move(done);
  Queue(std::move(job));
}

void ClipboardReader::ReadData(std::vector<ClipboardFormat> formats, std::uint64_t limit, DataDone done) {
  Job job;
  job.offer = false;
  job.formats = std::move(formats);
  job.limit = limit;
  job.dataDone = std::move(done);
  Queue(std::move(job));
}

void ClipboardReader::Queue(Job job) {
  if (!thread_.joinable()) {
    if (job.offer) job.offerDone(false, {});
    else job.dataDone(ClipboardRead{});
    return;
  }
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_all();
}

void ClipboardReader::Run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Whatever came late for earlier reads goes.
    while (XcbEvent stale = x_->Next(0)) {
    }
    Answer(job);
  }
}

void ClipboardReader::Answer(Job& job) {
  SelectionRead read(*x_, answerMs_, stop_, nextProperty_);
  std::vector<std::string> targets;
  const Converted::Status listed = read.Targets(targets);
  if (listed == Converted::Status::Stopped) return;
  const bool answered = listed != Converted::Status::Unanswered;

  if (job.offer) {
    ClipboardOffer offer;
    if (listed == Converted::Status::Done) {
      // A file manager's copy: the list of files, not data.
      for (const auto& [target, copiedForm] : {std::pair{cf::GnomeFilesTarget, true}, std::pair{cf::UriListTarget, false}}) {
        if (std::find(targets.begin(), targets.end(), target) == targets.end()) continue;
        const Converted list = read.Convert(x_->Atom(target), 16u << 20);
        if (list.status == Converted::Status::Stopped) return;
        if (list.status == Converted::Status::Unanswered) {
          job.offerDone(false, {});
          return;
        }
        const std::string_view text(reinterpret_cast<const char*>(list.bytes.data()), list.bytes.size());
        if (auto files = cf::ParseFileUris(text, copiedForm)) {
          offer.isFileList = true;
          offer.files = std::move(*files);
          break;
        }
      }
      if (!offer.isFileList) offer.formats = cf::FormatsForTargets(targets);
    }
    job.offerDone(answered, std::move(offer));
    return;
  }

  ClipboardRead result;
  result.answered = answered;
  std::map<std::string, Converted> read_;  // a target read for two formats is read once
  std::uint64_t total = 0;
  for (const ClipboardFormat& format : job.formats) {
    if (listed != Converted::Status::Done) break;
    const std::string target = cf::TargetForFormat(format, targets);
    if (target.empty()) continue;
    auto found = read_.find(target);
    if (found == read_.end()) {
      const std::uint64_t left = job.limit - std::min(total, job.limit);
      // Text grows or shrinks on its way to UTF-16, so its source may be somewhat longer.
      const std::uint64_t allowed = std::min(MaxTargetBytes, left > MaxTargetBytes / 2 ? MaxTargetBytes : left * 2 + 4096);
      found = read_.emplace(target, read.Convert(x_->Atom(target), allowed)).first;
    }
    const Converted& raw = found->second;
    if (raw.status == Converted::Status::Stopped) return;
    if (raw.status == Converted::Status::Unanswered) {
      result.answered = false;
      break;
    }
    if (raw.status == Converted::Status::TooBig) {
      result.tooBig = true;
      break;
    }
    if (raw.status != Converted::Status::Done) continue;
    std::optional<cf::Bytes> bytes = cf::FormatFromTarget(format, target, raw.bytes, raw.type);
    if (!bytes) continue;
    total += bytes->size();
    if (total > job.limit) {
      result.tooBig = true;
      break;
    }
    result.data.push_back({format, std::move(*bytes)});
  }
  job.dataDone(std::move(result));
}

}  // namespace tandrel::platform::linux_desktop
