// The data-control clipboard: its thread, the compositor's offers and the pipes data travels
// through. Everything the other program sends (its MIME types, its bytes) is held to the
// read's limit; a program that stops answering is given up after the answer time.
#include "platform/linux/wayland/DataControlClipboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/BackgroundThread.h"
#include "platform/linux/clipboard/ClipboardFormats.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

namespace tandrel::platform::wayland {

namespace cf = linux_desktop::clipboard_formats;
using Clock = std::chrono::steady_clock;

namespace {

// One MIME type's data is never taken beyond this, whatever the read allows.
constexpr std::uint64_t MaxMimeBytes = 512ull << 20;
// A file list larger than this is not a file list anyone copied.
constexpr std::uint64_t MaxFileListBytes = 16u << 20;

// What the compositor offers as the clipboard: the other program's MIME types. Destroyed on
// the worker's thread when the last read that uses it ends.
struct Offer {
  zwlr_data_control_offer_v1* object = nullptr;
  std::vector<std::string> mimes;
  ~Offer() {
    if (object != nullptr) zwlr_data_control_offer_v1_destroy(object);
  }
};

// A read in progress: the formats still to read, the pipe of the one being read.
struct ReadJob {
  bool offerOnly = true;
  std::function<void(bool, ClipboardOffer)> offerDone;
  std::vector<ClipboardFormat> formats;
  std::uint64_t limit = 0;
  std::function<void(ClipboardRead)> dataDone;

  std::shared_ptr<Offer> offer;
  bool started = false;
  std::size_t next = 0;  // the next format (or file-list MIME type) to read
  std::map<std::string, std::optional<cf::Bytes>> read;  // a MIME type read for two formats is read once
  std::uint64_t total = 0;
  ClipboardRead result;
  ClipboardOffer listed;
  // The pipe being read.
  int fd = -1;
  std::string mime;
  std::uint64_t allowed = 0;
  cf::Bytes bytes;
  Clock::time_point deadline;
};

// Data being handed to another program through the pipe it gave.
struct Send {
  int fd = -1;
  std::shared_ptr<const cf::Bytes> bytes;
  std::size_t done = 0;
};

struct Served {
  std::string mime;
  std::shared_ptr<const cf::Bytes> bytes;
};

}  // namespace

class DataControlClipboard::Worker {
 public:
  Worker(const std::string& display, int answerMs, std::function<void()> changed)
      : answerMs_(answerMs), changed_(std::move(changed)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    display_ = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (display_ == nullptr) {
      why_ = "no Wayland compositor to connect to";
      return;
    }
    registry_ = wl_display_get_registry(display_);
    wl_registry_add_listener(registry_, &RegistryListener, this);
    if (!Roundtrip()) {
      why_ = "the compositor did not answer";
      return;
    }
    if (manager_ == nullptr) {
      why_ = "the compositor offers no data control";
      return;
    }
    if (seat_ == nullptr) {
      why_ = "the compositor has no seat";
      return;
    }
    device_ = zwlr_data_control_manager_v1_get_data_device(manager_, seat_);
    zwlr_data_control_device_v1_add_listener(device_, &DeviceListener, this);
    // The clipboard as it is now comes first; it is no change.
    if (!Roundtrip()) {
      why_ = "the compositor did not answer";
      return;
    }
    ready_ = true;
    available_ = true;
    thread_ = std::thread([this] {
      core::GiveWayToTheLoop();
      // A reader that closes its end of a pipe early must not end this program.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      Run();
    });
  }

  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    reads_.clear();
    current_.reset();
    introduced_.reset();
    for (Send& send : sends_) close(send.fd);
    if (source_ != nullptr) zwlr_data_control_source_v1_destroy(source_);
    if (device_ != nullptr) zwlr_data_control_device_v1_destroy(device_);
    if (manager_ != nullptr) zwlr_data_control_manager_v1_destroy(manager_);
    if (seat_ != nullptr) wl_seat_destroy(seat_);
    if (registry_ != nullptr) wl_registry_destroy(registry_);
    if (display_ != nullptr) wl_display_disconnect(display_);
    if (wake_ >= 0) close(wake_);
  }

  bool Available() const { return available_; }
  const std::string& Why() const { return why_; }
  std::uint32_t Sequence() const { return sequence_.load(); }

  // False when nothing will answer it (the caller answers it itself).
  bool Queue(ReadJob job) {
    if (!available_) return false;
    {
      std::lock_guard lock(mutex_);
      if (broken_) return false;
      jobs_.push_back(std::move(job));
    }
    Wake();
    return true;
  }

  void Write(std::vector<ClipboardData> formats) {
    if (!available_) return;
    // Counted here, so that the caller knows its own contents by the number; the
    // compositor's notice of them is not counted again.
    ++sequence_;
    {
      std::lock_guard lock(mutex_);
      writes_.push_back(std::move(formats));
    }
    Wake();
  }

 private:
  void Wake() {
    if (wake_ < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(wake_, &one, sizeof one);
  }

  void Changed() {
    ++sequence_;
    if (changed_) changed_();
  }

  // Everything asked so far answered, within a time: this runs before the thread, on the
  // caller's, which must not hang on a compositor that does not answer.
  bool Roundtrip() {
    bool done = false;
    static constexpr wl_callback_listener Done{[](void* data, wl_callback* callback, std::uint32_t) {
      *static_cast<bool*>(data) = true;
      wl_callback_destroy(callback);
    }};
    wl_callback* callback = wl_display_sync(display_);
    wl_callback_add_listener(callback, &Done, &done);
    const auto deadline = Clock::now() + std::chrono::milliseconds(answerMs_);
    while (!done) {
      if (wl_display_flush(display_) < 0 && errno != EAGAIN) return false;
      while (wl_display_prepare_read(display_) != 0)
        if (wl_display_dispatch_pending(display_) < 0) return false;
      if (done) {
        wl_display_cancel_read(display_);
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd polled{wl_display_get_fd(display_), POLLIN, 0};
      if (left <= 0 || poll(&polled, 1, static_cast<int>(left)) <= 0) {
        wl_display_cancel_read(display_);
        // The callback stays with the connection; its listener must not find `done` gone.
        wl_proxy_set_user_data(reinterpret_cast<wl_proxy*>(callback), &abandoned_);
        return false;
      }
      if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) return false;
    }
    return true;
  }
  bool abandoned_ = false;

  // --- the compositor's events ---

  static void Global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* self = static_cast<Worker*>(data);
    if (std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0 && self->manager_ == nullptr) {
      self->manager_ = static_cast<zwlr_data_control_manager_v1*>(
          wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, std::min(version, 2u)));
    } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && self->seat_ == nullptr) {
      self->seat_ = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    }
  }
  static void GlobalRemove(void*, wl_registry*, std::uint32_t) {}
  static constexpr wl_registry_listener RegistryListener{Global, GlobalRemove};

  static void OfferMime(void* data, zwlr_data_control_offer_v1*, const char* mime) {
    auto* offer = static_cast<Offer*>(data);
    // A program may offer many types; beyond a few hundred none is worth sharing.
    if (offer->mimes.size() < 512 && std::strlen(mime) < 256) offer->mimes.emplace_back(mime);
  }
  static constexpr zwlr_data_control_offer_v1_listener OfferListener{OfferMime};

  static void DataOffer(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* object) {
    auto* self = static_cast<Worker*>(data);
    auto offer = std::make_shared<Offer>();
    offer->object = object;
    zwlr_data_control_offer_v1_add_listener(object, &OfferListener, offer.get());
    self->introduced_ = std::move(offer);
  }
  // The offer named by a selection event, or null; one introduced and not named goes.
  std::shared_ptr<Offer> Named(zwlr_data_control_offer_v1* object) {
    std::shared_ptr<Offer> offer = std::move(introduced_);
    if (object == nullptr || offer == nullptr || offer->object != object) return nullptr;
    return offer;
  }
  static void Selection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* object) {
    auto* self = static_cast<Worker*>(data);
    self->current_ = self->Named(object);
    // Settled at the sync that follows this program's own writes.
    if (!self->ready_ || self->pendingSyncs_ > 0) return;
    self->Changed();
  }
  static void Finished(void* data, zwlr_data_control_device_v1* device) {
    auto* self = static_cast<Worker*>(data);
    zwlr_data_control_device_v1_destroy(device);
    self->device_ = nullptr;
    self->current_.reset();
  }
  static void PrimarySelection(void* data, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* object) {
    static_cast<Worker*>(data)->Named(object);  // not the clipboard
  }
  static constexpr zwlr_data_control_device_v1_listener DeviceListener{DataOffer, Selection, Finished,
                                                                      PrimarySelection};

  static void SourceSend(void* data, zwlr_data_control_source_v1* source, const char* mime, std::int32_t fd) {
    auto* self = static_cast<Worker*>(data);
    if (source != self->source_) {
      close(fd);
      return;
    }
    for (const Served& served : self->served_) {
      if (served.mime != mime) continue;
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
      self->sends_.push_back(Send{fd, served.bytes, 0});
      return;
    }
    close(fd);
  }
  static void SourceCancelled(void* data, zwlr_data_control_source_v1* source) {
    auto* self = static_cast<Worker*>(data);
    if (source == self->source_) {
      self->source_ = nullptr;
      self->served_.clear();
    }
    zwlr_data_control_source_v1_destroy(source);
  }
  static constexpr zwlr_data_control_source_v1_listener SourceListener{SourceSend, SourceCancelled};

  static void SyncDone(void* data, wl_callback* callback, std::uint32_t) {
    auto* self = static_cast<Worker*>(data);
    wl_callback_destroy(callback);
    if (--self->pendingSyncs_ > 0) return;
    // The compositor has taken this program's last write and told of it; if its source is
    // gone already, another program took the clipboard in between.
    if (self->source_ == nullptr) self->Changed();
  }
  static constexpr wl_callback_listener SyncListener{SyncDone};

  // --- this program's writes ---

  void Own(std::vector<ClipboardData> formats) {
    if (device_ == nullptr) return;
    if (source_ != nullptr) {
      zwlr_data_control_source_v1_destroy(source_);
      source_ = nullptr;
    }
    served_.clear();
    for (cf::ServedTarget& target : cf::TargetsForFormats(std::move(formats)))
      served_.push_back(Served{std::move(target.name), std::move(target.bytes)});
    source_ = zwlr_data_control_manager_v1_create_data_source(manager_);
    zwlr_data_control_source_v1_add_listener(source_, &SourceListener, this);
    for (const Served& served : served_) zwlr_data_control_source_v1_offer(source_, served.mime.c_str());
    zwlr_data_control_device_v1_set_selection(device_, source_);
    ++pendingSyncs_;
    wl_callback_add_listener(wl_display_sync(display_), &SyncListener, this);
  }

  // `count`: the sends that were polled (those the compositor asked for since come after).
  void ServeSends(const std::vector<pollfd>& polled, std::size_t from, std::size_t count) {
    for (std::size_t i = 0; i < count && i < sends_.size(); ++i) {
      const short revents = polled[from + i].revents;
      if (revents == 0) continue;
      Send& send = sends_[i];
      bool end = (revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
      while (!end && send.done < send.bytes->size()) {
        const ssize_t n = write(send.fd, send.bytes->data() + send.done, std::min<std::size_t>(send.bytes->size() - send.done, 1u << 16));
        if (n > 0) send.done += static_cast<std::size_t>(n);
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        else if (n < 0 && errno == EINTR) continue;
        else end = true;
      }
      if (send.done >= send.bytes->size()) end = true;
      if (end) {
        close(send.fd);
        send.fd = -1;
      }
    }
    std::erase_if(sends_, [](const Send& send) { return send.fd < 0; });
    // A reader that closed early left a broken-pipe signal pending on this thread.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) > 0) {
    }
  }

  // --- reads ---

  // Asks the owner for one MIME type through a new pipe; false when that cannot be done.
  bool Receive(ReadJob& job, const std::string& mime, std::uint64_t allowed) {
    int fds[2];
    if (job.offer == nullptr || job.offer->object == nullptr || pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    zwlr_data_control_offer_v1_receive(job.offer->object, mime.c_str(), fds[1]);
    close(fds[1]);
    job.fd = fds[0];
    job.mime = mime;
    job.allowed = allowed;
    job.bytes.clear();
    job.deadline = Clock::now() + std::chrono::milliseconds(answerMs_);
    return true;
  }

  static bool Offers(const Offer& offer, std::string_view mime) {
    return std::find(offer.mimes.begin(), offer.mimes.end(), mime) != offer.mimes.end();
  }

  // Moves the read on to its next pipe, or answers it; true when it is answered.
  bool Advance(ReadJob& job) {
    if (!job.started) {
      job.started = true;
      job.offer = current_;
      job.result.answered = true;
    }
    if (job.offerOnly) {
      // A file manager's copy is a list of files, not data.
      static constexpr std::pair<std::string_view, bool> Lists[] = {{cf::GnomeFilesTarget, true},
                                                                     {cf::UriListTarget, false}};
      if (job.fd < 0 && job.next > 0) {
        const std::string_view text(reinterpret_cast<const char*>(job.bytes.data()), job.bytes.size());
        if (auto files = cf::ParseFileUris(text, Lists[job.next - 1].second)) {
          job.listed.isFileList = true;
          job.listed.files = std::move(*files);
        }
      }
      while (!job.listed.isFileList && job.offer != nullptr && job.next < std::size(Lists)) {
        const auto [mime, copiedForm] = Lists[job.next++];
        if (Offers(*job.offer, mime) && Receive(job, std::string(mime), MaxFileListBytes)) return false;
      }
      if (!job.listed.isFileList && job.offer != nullptr) job.listed.formats = cf::FormatsForTargets(job.offer->mimes);
      job.offerDone(true, std::move(job.listed));
      return true;
    }
    // The pipe just read, if any, gives its format's bytes.
    if (job.fd < 0 && !job.mime.empty() && job.read.find(job.mime) == job.read.end())
      job.read.emplace(job.mime, std::move(job.bytes));
    while (job.offer != nullptr && job.next < job.formats.size() && !job.result.tooBig) {
      const ClipboardFormat& format = job.formats[job.next];
      const std::string mime = cf::TargetForFormat(format, job.offer->mimes);
      if (mime.empty()) {
        ++job.next;
        continue;
      }
      const auto found = job.read.find(mime);
      if (found == job.read.end()) {
        const std::uint64_t left = job.limit - std::min(job.total, job.limit);
        // Text grows or shrinks on its way to UTF-16, so its source may be somewhat longer.
        const std::uint64_t allowed = left > MaxMimeBytes / 2 ? MaxMimeBytes : left * 2 + 4096;
        job.mime = mime;
        if (Receive(job, mime, allowed)) return false;
        job.read.emplace(mime, std::nullopt);
        continue;
      }
      ++job.next;
      if (!found->second) continue;
      std::optional<cf::Bytes> bytes = cf::FormatFromTarget(format, mime, *found->second, "");
      if (!bytes) continue;
      job.total += bytes->size();
      if (job.total > job.limit) {
        job.result.tooBig = true;
        break;
      }
      job.result.data.push_back({format, std::move(*bytes)});
    }
    job.dataDone(std::move(job.result));
    return true;
  }

  // Takes what the owner wrote into the job's pipe; true when the pipe is done with.
  bool Drain(ReadJob& job, short revents) {
    std::uint8_t chunk[1 << 16];
    for (;;) {
      const ssize_t n = read(job.fd, chunk, sizeof chunk);
      if (n > 0) {
        job.deadline = Clock::now() + std::chrono::milliseconds(answerMs_);
        if (job.bytes.size() + static_cast<std::size_t>(n) > job.allowed) {
          job.result.tooBig = true;
          break;
        }
        job.bytes.insert(job.bytes.end(), chunk, chunk + n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && (revents & (POLLHUP | POLLERR)) == 0) return false;
      break;  // the owner closed its end (or failed)
    }
    close(job.fd);
    job.fd = -1;
    if (job.offerOnly && job.result.tooBig) {
      // Too long to be a list of files: the data is offered as it is.
      job.result.tooBig = false;
      job.bytes.clear();
    }
    return true;
  }

  void GiveUp(ReadJob& job) {
    if (job.fd >= 0) close(job.fd);
    job.fd = -1;
    if (job.offerOnly) job.offerDone(false, {});
    else job.dataDone(ClipboardRead{});
  }

  // --- the thread ---

  void Run() {
    for (;;) {
      std::vector<std::vector<ClipboardData>> writes;
      {
        std::lock_guard lock(mutex_);
        if (stop_) return;
        while (!jobs_.empty()) {
          reads_.push_back(std::move(jobs_.front()));
          jobs_.pop_front();
        }
        writes.swap(writes_);
      }
      for (auto& formats : writes) Own(std::move(formats));
      // Reads go one after another, each from the clipboard as it was when its turn came.
      while (!reads_.empty() && reads_.front().fd < 0 && Advance(reads_.front())) reads_.pop_front();

      if (wl_display_flush(display_) < 0 && errno != EAGAIN) return Broken();
      while (wl_display_prepare_read(display_) != 0)
        if (wl_display_dispatch_pending(display_) < 0) return Broken();

      std::vector<pollfd> polled{{wl_display_get_fd(display_), POLLIN, 0}, {wake_, POLLIN, 0}};
      const bool reading = !reads_.empty() && reads_.front().fd >= 0;
      if (reading) polled.push_back({reads_.front().fd, POLLIN, 0});
      const std::size_t sendsFrom = polled.size();
      for (const Send& send : sends_) polled.push_back({send.fd, POLLOUT, 0});
      const std::size_t sendsPolled = sends_.size();
      int timeout = -1;
      if (reading) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reads_.front().deadline - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
        wl_display_cancel_read(display_);
        return Broken();
      }
      if ((polled[0].revents & POLLIN) != 0) {
        if (wl_display_read_events(display_) < 0) return Broken();
      } else {
        wl_display_cancel_read(display_);
      }
      if (wl_display_dispatch_pending(display_) < 0) return Broken();
      if ((polled[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = read(wake_, &count, sizeof count);
      }
      if (reading && reads_.front().fd >= 0) {
        ReadJob& job = reads_.front();
        if (polled[2].revents != 0) {
          if (Drain(job, polled[2].revents) && Advance(job)) reads_.pop_front();
        } else if (Clock::now() >= job.deadline) {
          GiveUp(job);
          reads_.pop_front();
        }
      }
      ServeSends(polled, sendsFrom, sendsPolled);
    }
  }

  // The compositor went away: what is waiting and whatever comes later goes unanswered.
  void Broken() {
    std::deque<ReadJob> left;
    {
      std::lock_guard lock(mutex_);
      broken_ = true;
      left.swap(jobs_);
    }
    for (ReadJob& job : reads_) GiveUp(job);
    reads_.clear();
    for (ReadJob& job : left) GiveUp(job);
  }

  const int answerMs_;
  const std::function<void()> changed_;
  std::string why_;
  bool available_ = false;
  std::atomic<std::uint32_t> sequence_{1};

  std::mutex mutex_;
  bool stop_ = false;    // guarded
  bool broken_ = false;  // guarded
  std::deque<ReadJob> jobs_;  // guarded
  std::vector<std::vector<ClipboardData>> writes_;  // guarded
  int wake_ = -1;
  std::thread thread_;

  // The worker's thread only (the constructor's before it starts).
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  wl_seat* seat_ = nullptr;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  bool ready_ = false;
  std::shared_ptr<Offer> introduced_;
  std::shared_ptr<Offer> current_;
  zwlr_data_control_source_v1* source_ = nullptr;
  std::vector<Served> served_;
  int pendingSyncs_ = 0;
  std::deque<ReadJob> reads_;
  std::vector<Send> sends_;
};

std::uint32_t DataControlClipboard::Registry::Register(const std::string& name) {
  const auto found = numbers.find(name);
  if (found != numbers.end()) return found->second;
  const auto number = static_cast<std::uint32_t>(0xC000 + numbers.size());
  numbers.emplace(name, number);
  return number;
}

DataControlClipboard::DataControlClipboard(EventLoop& loop, const std::string& display, int answerMs)
    : loop_(loop),
      registry_(std::make_shared<Registry>()),
      changed_(std::make_shared<std::function<void()>>()),
      worker_(std::make_unique<Worker>(display, answerMs, [loop = &loop, changed = std::weak_ptr(changed_)] {
        loop->Post([changed] {
          if (auto handler = changed.lock(); handler && *handler) (*handler)();
        });
      })) {}

DataControlClipboard::~DataControlClipboard() = default;

bool DataControlClipboard::Available() const { return worker_->Available(); }
std::string DataControlClipboard::Unavailable() const { return worker_->Why(); }

std::uint32_t DataControlClipboard::SequenceNumber() { return worker_->Sequence(); }

void DataControlClipboard::ReadOffer(std::function<void(bool answered, ClipboardOffer offer)> done) {
  ReadJob job;
  job.offerOnly = true;
  job.offerDone = [loop = &loop_, registry = registry_, done](bool answered, ClipboardOffer offer) {
    loop->Post([registry, done, answered, offer = std::move(offer)]() mutable {
      // Registered formats get this computer's numbers here, on the loop's thread.
      for (ClipboardFormat& format : offer.formats)
        if (!format.name.empty()) format.id = registry->Register(format.name);
      done(answered, std::move(offer));
    });
  };
  if (!worker_->Queue(std::move(job))) loop_.Post([done = std::move(done)] { done(false, ClipboardOffer{}); });
}

void DataControlClipboard::ReadData(std::vector<ClipboardFormat> formats, std::uint64_t limit,
                                    std::function<void(ClipboardRead read)> done) {
  ReadJob job;
  job.offerOnly = false;
  job.formats = std::move(formats);
  job.limit = limit;
  job.dataDone = [loop = &loop_, done](ClipboardRead read) {
    loop->Post([done, read = std::move(read)]() mutable { done(std::move(read)); });
  };
  if (!worker_->Queue(std::move(job))) loop_.Post([done = std::move(done)] { done(ClipboardRead{}); });
}

void DataControlClipboard::Write(std::vector<ClipboardData> formats) { worker_->Write(std::move(formats)); }

void DataControlClipboard::SetChangeHandler(std::function<void()> changed) { *changed_ = std::move(changed); }

std::uint32_t DataControlClipboard::RegisterFormat(const std::string& name) { return registry_->Register(name); }

}  // namespace tandrel::platform::wayland
