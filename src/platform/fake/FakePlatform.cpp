// The scripted platform of the tests.
#include "platform/fake/FakePlatform.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

namespace tandrel::platform::fake {

// Runs a program against a simulated clock, with scripts standing in for the user and for other
// programs. Timers and socket watches live in the loop's maps, and the handles given to callers
// hold only an id, so a handle must be destroyed before its loop. Advance moves the clock and
// fires timers, while PollSockets serves real descriptors; both first run the posted work, which
// is also how clipboard answers and change notices arrive. Dialogs raise the loop's modalDepth
// around a scripted callback, which may re-enter the loop. Post may be called from another thread,
// since a mutex guards its queue; the timers and watches have no lock.
class FakeTimer final : public Timer {
 public:
  FakeTimer(FakeLoop& loop, int id) : loop_(loop), id_(id) {}
  ~FakeTimer() override { loop_.timers_.erase(id_); }
  void SetInterval(int milliseconds) override {
    auto& entry = loop_.timers_.at(id_);
    entry.interval = milliseconds;
    // The period restarts from now, even for an unchanged interval. At least 1 ms is added,
    // because a timer due again at the same instant would keep Advance firing it forever.
    entry.due = loop_.now_ + static_cast<std::uint64_t>(std::max(milliseconds, 1));
  }
  int Interval() const override { return loop_.timers_.at(id_).interval; }
  void SetEnabled(bool enabled) override {
    auto& entry = loop_.timers_.at(id_);
    // Only a change from off to on restarts the period. A 100 ms timer started at 1000 and enabled
    // again at 1040 is still due at 1100.
    if (enabled && !entry.enabled)
      entry.due = loop_.now_ + static_cast<std::uint64_t>(std::max(entry.interval, 1));
    entry.enabled = enabled;
  }
  bool Enabled() const override { return loop_.timers_.at(id_).enabled; }

 private:
  FakeLoop& loop_;
  int id_;
};

class FakeSocketWatch final : public SocketWatch {
 public:
  FakeSocketWatch(FakeLoop& loop, int id) : loop_(loop), id_(id) {}
  ~FakeSocketWatch() override { loop_.watches_.erase(id_); }

 private:
  FakeLoop& loop_;
  int id_;
};

std::unique_ptr<Timer> FakeLoop::CreateTimer(int intervalMs, bool enabled,
                                             std::function<void()> onTimer) {
  // Ids start at 1 and are shared by timers and watches, which leaves 0 free to mean "no timer" in
  // Advance.
  const int id = nextId_++;
  timers_[id] = TimerEntry{intervalMs, enabled,
                           now_ + static_cast<std::uint64_t>(std::max(intervalMs, 1)),
                           std::move(onTimer)};
  return std::make_unique<FakeTimer>(*this, id);
}

// Non-blocking, because RunPosted reads it even when nothing was posted and would otherwise hang.
FakeLoop::FakeLoop() : wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

FakeLoop::~FakeLoop() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::unique_ptr<SocketWatch> FakeLoop::WatchSocket(int fd, std::function<void()> onReadable) {
  const int id = nextId_++;
  watches_[id] = WatchEntry{fd, POLLIN, std::move(onReadable)};
  return std::make_unique<FakeSocketWatch>(*this, id);
}

std::unique_ptr<SocketWatch> FakeLoop::WatchSocketWritable(int fd, std::function<void()> onWritable) {
  const int id = nextId_++;
  watches_[id] = WatchEntry{fd, POLLOUT, std::move(onWritable)};
  return std::make_unique<FakeSocketWatch>(*this, id);
}

void FakeLoop::ProcessMessages() {
  ++processMessagesCalls;
  PollSockets(0);
}

void FakeLoop::Post(std::function<void()> work) {
  {
    // The work is queued before the wake-up is signalled, so a poll that wakes finds it there.
    std::lock_guard lock(postedMutex_);
    posted_.push_back(std::move(work));
  }
  if (wakeFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
  }
}

void FakeLoop::RunPosted() {
  // The signal is cleared before the queue is drained. The other way round, a Post between the
  // last look at the queue and the read would lose its wake-up and leave its work waiting.
  if (wakeFd_ >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(wakeFd_, &count, sizeof count);
  }
  for (;;) {
    std::function<void()> work;
    {
      // The lock covers only the removal, so the work itself may call Post or RunPosted. Work it
      // posts runs in this same call.
      std::lock_guard lock(postedMutex_);
      if (posted_.empty()) return;
      work = std::move(posted_.front());
      posted_.pop_front();
    }
    work();
  }
}

// From 1000, Advance(100) fires a 40 ms timer at 1040 and 1080, then leaves the clock at 1100 with
// the timer due at 1120. All timers are searched again after each callback, since it may have
// added, changed or removed some.
void FakeLoop::Advance(std::uint64_t milliseconds) {
  RunPosted();
  const std::uint64_t end = now_ + milliseconds;
  for (;;) {
    // The earliest enabled timer due by the end; ties go to the older timer.
    int nextId = 0;
    std::uint64_t nextDue = std::numeric_limits<std::uint64_t>::max();
    for (const auto& [id, entry] : timers_) {
      // The map runs in id order, so the strict comparison with nextDue keeps the older timer on a
      // tie.
      if (entry.enabled && entry.due <= end && entry.due < nextDue) {
        nextId = id;
        nextDue = entry.due;
      }
    }
    if (nextId == 0) break;
    // Sleep moves the clock without firing timers, so a due time can already be past; the clock
    // must not go back to it.
    now_ = std::max(now_, nextDue);
    auto& entry = timers_.at(nextId);
    // Set before the callback, so that a callback which changes or disables the timer has the last
    // word. Counting from now_ also means no catching up: a 10 ms timer due at 1010 and found at
    // 1050 fires once, then at 1060.
    entry.due = now_ + static_cast<std::uint64_t>(std::max(entry.interval, 1));
    auto callback = entry.onTimer;  // the callback may destroy its own timer
    callback();
  }
  // A callback may have moved the clock beyond the end by Sleep or a nested Advance.
  now_ = std::max(now_, end);
}

bool FakeLoop::PollSockets(int waitMs) {
  RunPosted();
  std::vector<pollfd> fds;
  std::vector<int> ids;
  for (const auto& [id, watch] : watches_) {
    fds.push_back(pollfd{watch.fd, watch.events, 0});
    // Keeps ids[i] in step with fds[i]. The ids are looked up again later because callbacks may
    // change watches_.
    ids.push_back(id);
  }
  if (fds.empty()) return false;
  // Added last, so it does not shift the indexes shared with ids and can be found as fds.back().
  if (wakeFd_ >= 0) fds.push_back(pollfd{wakeFd_, POLLIN, 0});
  if (poll(fds.data(), fds.size(), waitMs) <= 0) return false;
  bool any = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // poll reports errors and hang-ups unasked; they count as ready so that the callback gets to
    // meet them.
    if ((fds[i].revents & (fds[i].events | POLLERR | POLLHUP)) == 0) continue;
    auto found = watches_.find(ids[i]);
    if (found == watches_.end()) continue;  // removed by an earlier callback
    // A copy, since the callback may destroy its own watch and with it the stored function.
    auto callback = found->second.onReady;
    callback();
    any = true;
  }
  // Covers work posted while poll was waiting. The size test tells whether the wake descriptor was
  // added at all.
  if (fds.size() > ids.size() && fds.back().revents != 0) RunPosted();
  return any;
}

// The answer leaves the script before its whileOpen runs, so a box opened from inside that
// callback takes the following answer.
DialogAnswer FakeDialogs::Next() {
  if (script.empty()) return DialogAnswer{false, {}};
  DialogAnswer answer = std::move(script.front());
  script.pop_front();
  return answer;
}

void FakeDialogs::ShowMessage(std::string_view text) {
  messages.emplace_back(text);
  DialogAnswer answer = Next();
  // A depth rather than a flag: when an inner box closes, ModalOpen stays true for the outer one.
  ++loop_.modalDepth;
  if (answer.whileOpen) answer.whileOpen();
  --loop_.modalDepth;
}

bool FakeDialogs::AskYesNo(std::string_view text) {
  questions.emplace_back(text);
  DialogAnswer answer = Next();
  ++loop_.modalDepth;
  ++questionsOpen;
  questionClosed = false;
  if (answer.whileOpen) answer.whileOpen();
  // Taken before the reset below, because it still has to overrule a scripted Yes.
  const bool closed = questionClosed;
  questionClosed = false;
  --questionsOpen;
  --loop_.modalDepth;
  return answer.yes && !closed;
}

std::vector<std::size_t> FakeDialogs::ChooseKnownServersToRemove(const std::vector<std::string>& servers) {
  serverLists.push_back(servers);
  RemovalAnswer answer;
  if (!removalScript.empty()) {
    answer = std::move(removalScript.front());
    removalScript.pop_front();
  }
  ++loop_.modalDepth;
  if (answer.whileOpen) answer.whileOpen();
  --loop_.modalDepth;
  // The positions go back exactly as scripted, so a test must give ones that fit the list shown.
  return answer.chosen;
}

void FakeDialogs::CloseQuestion() {
  if (questionsOpen > 0) questionClosed = true;
}

void FakePanel::AppendLogLine(const std::string& line, bool dropOldest) {
  if (dropOldest && !log.empty()) log.pop_front();
  log.push_back(line);
}

void FakePanel::ReplaceLastLogLines(std::size_t count, const std::vector<std::string>& lines) {
  // The count is capped at the log's size: replacing 5 lines of a 2-line log removes both. The new
  // lines may be more or fewer than those removed.
  log.erase(log.end() - static_cast<std::ptrdiff_t>(std::min(count, log.size())), log.end());
  log.insert(log.end(), lines.begin(), lines.end());
}

void FakeInput::SetPointerPosition(int x, int y) {
  const Rect desk = system_.VirtualDesktop();
  // The last column is left + width - 1, so x = 5000 on a 1920-wide desktop at 0 becomes 1919. The
  // clamped position is what placements records.
  pointerX = std::clamp(x, desk.left, desk.left + desk.width - 1);
  pointerY = std::clamp(y, desk.top, desk.top + desk.height - 1);
  placements.emplace_back(pointerX, pointerY);
}

void FakeInput::InjectKey(const wire::KeyRecord& key) {
  injectedKeys.push_back(key);
  // keysDown is a set, so repeated downs of a key are ended by a single up, while injectedKeys
  // keeps every record.
  if ((key.KeyFlags & wire::KeyEventKeyUp) != 0)
    keysDown.erase(key.VirtualKey);
  else
    keysDown.insert(key.VirtualKey);
}

void FakeInput::InjectMouse(const wire::MouseRecord& mouse) {
  injectedMice.push_back(mouse);
  const Rect desk = system_.VirtualDesktop();
  if ((mouse.MouseFlags & wire::MouseEventMove) != 0) {
    if ((mouse.MouseFlags & wire::MouseEventAbsolute) != 0) {
      // Absolute coordinates 0 to 65535 span the whole virtual desktop: on a width of 1920 at left
      // 0, 32768 gives 959 and 65535 gives 1919. The product is formed in 64 bits because a very
      // wide desktop would overflow an int.
      pointerX = desk.left + static_cast<int>(static_cast<std::int64_t>(mouse.DX) * (desk.width - 1) / 65535);
      pointerY = desk.top + static_cast<int>(static_cast<std::int64_t>(mouse.DY) * (desk.height - 1) / 65535);
    } else {
      pointerX += mouse.DX;
      pointerY += mouse.DY;
    }
    pointerX = std::clamp(pointerX, desk.left, desk.left + desk.width - 1);
    pointerY = std::clamp(pointerY, desk.top, desk.top + desk.height - 1);
    // Runs after clamping, so the watcher sees the final position; it stays silent while a capture
    // is active.
    if (pointerWatch && !capture) pointerWatch();
  }
  const std::pair<std::uint32_t, std::uint32_t> buttons[] = {
      {wire::MouseEventLeftDown, wire::MouseEventLeftUp},
      {wire::MouseEventRightDown, wire::MouseEventRightUp},
      {wire::MouseEventMiddleDown, wire::MouseEventMiddleUp}};
  for (const auto& [down, up] : buttons) {
    if ((mouse.MouseFlags & down) != 0) buttonsDown.insert(down);
    // A held button is stored under its Down bit, so the Up bit removes that one.
    if ((mouse.MouseFlags & up) != 0) buttonsDown.erase(down);
  }
  // MouseData 1 gives 0x20000 and 2 gives 0x40000. The clamp keeps the shift count valid, since
  // this is computed for records without X buttons too.
  const std::uint32_t xButton = 0x10000u << std::clamp(mouse.MouseData, 0, 2);
  if ((mouse.MouseFlags & wire::MouseEventXDown) != 0) buttonsDown.insert(xButton);
  if ((mouse.MouseFlags & wire::MouseEventXUp) != 0) buttonsDown.erase(xButton);
}

bool FakeInput::StartCapture(std::function<void(const RawInput&)> onInput) {
  // A refused capture leaves an earlier one in place.
  if (!captureWorks) return false;
  capture = std::move(onInput);
  return true;
}

void FakePlatform::Pump(int milliseconds) {
  loop.PollSockets(0);
  loop.Advance(static_cast<std::uint64_t>(milliseconds));
}

void FakeClipboard::ReadOffer(std::function<void(bool answered, ClipboardOffer offer)> done) {
  ++offerReads;
  // The request is already counted, though `done` will never run.
  if (!answers) return;  // an owner that never answers: no answer at all
  ClipboardOffer offer;
  for (const ClipboardData& entry : contents) offer.formats.push_back(entry.format);
  offer.isFileList = isFileList;
  offer.files = files;
  Answer([done = std::move(done), offer = std::move(offer)] { done(true, offer); });
}

// Data comes back in the order of the requested formats, and formats not on the clipboard are
// skipped. The limit applies to the sum over all of them.
void FakeClipboard::ReadData(std::vector<ClipboardFormat> formats, std::uint64_t limit,
                             std::function<void(ClipboardRead read)> done) {
  ++dataReads;
  if (!answers) return;
  ClipboardRead read;
  read.answered = true;
  std::uint64_t total = 0;
  for (const ClipboardFormat& format : formats) {
    for (const ClipboardData& entry : contents) {
      if (!(entry.format == format)) continue;
      total += entry.bytes.size();
      // Exactly the limit still fits. With a limit of 10 and entries of 6 and 5 bytes, the total
      // of 11 sets tooBig and only the first entry is returned.
      if (total > limit) {
        read.tooBig = true;
        break;
      }
      read.data.push_back(entry);
    }
    // The break above leaves only the inner loop.
    if (read.tooBig) break;
  }
  Answer([done = std::move(done), read = std::move(read)] { done(read); });
}

void FakeClipboard::Answer(std::function<void()> answer) {
  if (holdAnswers)
    held_.push_back(std::move(answer));
  else
    loop_.Post(std::move(answer));
}

void FakeClipboard::ReleaseAnswers() {
  // Releasing only queues the answers; they are delivered when the loop next runs its posted work.
  // Requests made later are still held while holdAnswers is set.
  for (auto& answer : held_) loop_.Post(std::move(answer));
  held_.clear();
}

// Moves the sequence number as Copy does, but posts no change notice.
void FakeClipboard::Write(std::vector<ClipboardData> formats) {
  contents = std::move(formats);
  isFileList = false;
  files.clear();
  ++sequence;
  ++writes;
}

std::uint32_t FakeClipboard::RegisterFormat(const std::string& name) {
  const auto found = registered_.find(name);
  if (found != registered_.end()) return found->second;
  // Entries are never removed, so the map's size gives an unused number: 0xC000 for the first
  // name, 0xC001 for the second.
  const auto number = static_cast<std::uint32_t>(0xC000 + registered_.size());
  registered_.emplace(name, number);
  return number;
}

void FakeClipboard::Copy(std::vector<ClipboardData> formats) {
  contents = std::move(formats);
  isFileList = false;
  files.clear();
  // The number changes at once, before the notice is delivered.
  ++sequence;
  Changed();
}

void FakeClipboard::CopyFiles(std::vector<std::string> paths) {
  contents.clear();
  isFileList = true;
  files = std::move(paths);
  ++sequence;
  Changed();
}

void FakeClipboard::Changed() {
  // The notice comes a moment later, as a real clipboard's does.
  loop_.Post([this] {
    // The handler is looked up on delivery, so one set after the copy still gets the notice. The
    // clipboard must still exist then.
    if (changed_) changed_();
  });
}

}  // namespace tandrel::platform::fake

namespace tandrel::platform::fake {

namespace {
// A real target folder whose free space the test decides.
class ScriptedTargetFolder final : public TargetFolder {
 public:
  ScriptedTargetFolder(std::unique_ptr<TargetFolder> real, FakeFiles& files) : real_(std::move(real)), files_(files) {}
  bool MakeFolders(const std::vector<std::string>& components) override { return real_->MakeFolders(components); }
  EntryKind Look(const std::vector<std::string>& components, std::int64_t& date) override {
    return real_->Look(components, date);
  }
  std::int64_t FreeSpace(const std::vector<std::string>& components) override {
    ++files_.freeSpaceChecks;
    // Loaded once, so that the test and the returned value agree even if another thread changes it
    // in between.
    const std::int64_t scripted = files_.freeSpace.load();
    return scripted == -2 ? real_->FreeSpace(components) : scripted;
  }
  std::unique_ptr<PartFile> CreatePart(const std::vector<std::string>& components, std::string& error) override {
    return real_->CreatePart(components, error);
  }

 private:
  std::unique_ptr<TargetFolder> real_;
  // The folder refers back to its store, which must outlive it.
  FakeFiles& files_;
};
}  // namespace

std::unique_ptr<TargetFolder> FakeFiles::OpenTarget(const std::string& folder) {
  std::unique_ptr<TargetFolder> real = real_.OpenTarget(folder);
  // A failed open stays null, because the wrapper calls through `real` without checking it.
  if (!real) return nullptr;
  return std::make_unique<ScriptedTargetFolder>(std::move(real), *this);
}

bool FakeTransferDialogs::Answer(std::deque<TransferAnswer>& script, std::string* folder) {
  TransferAnswer answer;
  // TransferAnswer confirms by default, so an empty script has to be turned into a refusal here.
  answer.confirm = false;
  if (!script.empty()) {
    answer = std::move(script.front());
    script.pop_front();
  }
  ++loop_.modalDepth;
  if (answer.whileOpen) answer.whileOpen();
  --loop_.modalDepth;
  // Written on a refusal too, and then possibly with an empty string, so callers must go by the
  // return value.
  if (folder != nullptr) *folder = answer.folder;
  return answer.confirm;
}

bool FakeTransferDialogs::ChooseFolder(const std::string& title, std::string& folder) {
  // Recorded before the answer is played, so a whileOpen callback can already see the title.
  titles.push_back(title);
  return Answer(folderScript, &folder);
}

bool FakeTransferDialogs::AskAbortRetry(const std::string& caption, const std::string& text) {
  questions.push_back(caption + "|" + text);
  return Answer(spaceScript, nullptr);
}

}  // namespace tandrel::platform::fake
