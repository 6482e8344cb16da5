// One computer's file transfer on the fake platform with real files in temporary folders:
// the peer's messages are fed in, the answers recorded.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "files/FileTransfer.h"
#include "platform/fake/FakePlatform.h"
#include "platform/posix/PosixFileStore.h"
#include "support/TempFolder.h"
#include "wire/FileMessages.h"

namespace tandrel::files {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Drives one FileTransfer at a time, as receiver or sender, and plays the peer by hand. Encoded
// messages go in through OnFileMessage, disk work runs off the test's thread, and its results come
// back as work posted to the fake loop, which the test must run before the answers appear in
// `sent`. Computer bundles that cycle in Deliver and Settle. HeldCommits stops a file just before
// it gets its final name, so tests can act in the gap between answer and placement. The last tests
// drive TransferProgress alone against a fake window.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteText(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
Bytes Of(const std::string& text) { return Bytes(text.begin(), text.end()); }

bool NoPartFiles(const fs::path& folder) {
  // The iterator does not follow links to folders, so a linked folder outside the target is not
  // searched.
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename().string().rfind(platform::posix::PartFilePrefix, 0) == 0) return false;
  return true;
}

// One end of a transfer with its surroundings. `transfer` is declared last and so destroyed first,
// while the loop, log, dialogs and `sent` it refers to still exist. A store passed in must outlive
// the Computer for the same reason.
struct Computer {
  platform::fake::FakeLoop loop;
  platform::fake::FakeFiles files;
  platform::fake::FakeTransferDialogs dialogs{loop};
  platform::fake::FakeProgressWindow progress;
  core::RunState state;
  core::Log log{nullptr};
  std::vector<Bytes> sent;
  std::unique_ptr<FileTransfer> transfer;

  // `store`: the disk, when not the fake platform's.
  explicit Computer(platform::FileStore* store = nullptr) {
    // There is no connection here, so the handshake is simply declared done.
    state.HandshakeDone = true;
    // The send callback copies the bytes out of the span, so `sent` stays valid whatever happens
    // to the sender's buffer afterwards.
    transfer = std::make_unique<FileTransfer>(
        state, log, [this](std::span<const std::uint8_t> m, std::shared_ptr<const void>) { sent.emplace_back(m.begin(), m.end()); }, loop,
        store != nullptr ? *store : files, dialogs, &progress);
    progress.SetAbortHandler([this] { transfer->ButtonAbortClick(); });
  }
  // Until the disk work is done and its results handled.
  void Settle() {
    // The limit turns a hang into failed expectations: after 20 seconds the test goes on with
    // whatever state it has.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      // Posted work runs before the disk is asked, since handling one result can start the next
      // piece of disk work.
      loop.RunPosted();
      if (!transfer->DiskBusy()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
    // A result may be posted between the last RunPosted and the moment DiskBusy turns false. This
    // run picks it up.
    loop.RunPosted();
  }
  // Until `done` holds, running posted work meanwhile.
  bool RunUntil(const std::function<bool()>& done) {
    // Does not wait for the disk to fall idle, so it can be used while HeldCommits is still
    // holding a file back, where Settle would run into its time limit.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < end) {
      loop.RunPosted();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
  bool Logged(const std::string& text) const {
    for (const std::string& line : log.Lines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  // Handles the message to its end, follow-up disk work included. Tests that must act in the
  // middle of that work call OnFileMessage themselves.
  void Deliver(const Bytes& message) {
    transfer->OnFileMessage(message, nullptr);
    Settle();
  }
  // Accepts an offer of `count` files into `folder`.
  void Accept(const fs::path& folder, int count = 1) {
    // The answer must be in the script before the offer is delivered, because the folder dialog is
    // asked during Deliver.
    dialogs.folderScript.push_back({true, folder.string(), {}});
    Bytes offer;
    wire::Encode(wire::FileOffer{count, "Select Target Directory for: x  ..."}, offer);
    Deliver(offer);
    // A failed ASSERT leaves this function but not the test that called it.
    ASSERT_TRUE(state.Transfer.ReceivingFiles);
    // Drops the answer to the offer, so that later checks of `sent` see answers to the files
    // alone.
    sent.clear();
  }
  // Empty when nothing was sent, so comparing it with an expected kind fails cleanly instead of
  // reading the back of an empty vector.
  std::optional<std::uint32_t> LastKind() const {
    if (sent.empty()) return std::nullopt;
    return wire::PeekFileKind(sent.back());
  }
};

// A complete file in one message. The one `date` fills both date fields, and -1 is the default for
// tests in which dates play no part.
Bytes Whole(const std::string& path, const std::string& data, std::int64_t date = -1, std::int32_t counter = 1) {
  Bytes out;
  const Bytes bytes = Of(data);
  wire::Encode(wire::FileWhole{counter, date, path, bytes, date, 0x20}, out);
  return out;
}

// Real files whose placing under their final names the test holds back until it lets go,
// and can make fail.
class HeldCommits final : public platform::FileStore {
 public:
  // Opens the gate for good: commits already waiting go on, and later ones do not wait at all.
  void LetGo() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    released_.notify_all();
  }
  // Atomic because the test sets it on its own thread while the disk work reads it on another.
  // Commit reads it after the wait, so it also counts for a file already held.
  std::atomic<bool> fail{false};

  bool IsFolder(const std::string& path) override { return real_.IsFolder(path); }
  void ListTree(const std::string& folder, std::vector<std::string>& folders,
                std::vector<std::string>& files, std::vector<platform::PassedOver>& passedOver) override {
    real_.ListTree(folder, folders, files, passedOver);
  }
  std::unique_ptr<platform::ReadableFile> OpenRead(const std::string& path) override { return real_.OpenRead(path); }
  std::uint32_t Attributes(const std::string& path) override { return real_.Attributes(path); }
  std::unique_ptr<platform::TargetFolder> OpenTarget(const std::string& folder) override {
    std::unique_ptr<platform::TargetFolder> real = real_.OpenTarget(folder);
    // A folder the real store cannot open stays null and is not wrapped, so the caller sees the
    // same failure.
    return real ? std::make_unique<Folder>(std::move(real), *this) : nullptr;
  }

 private:
  // Writes go straight through and Commit alone is held, so the temporary file is complete on disk
  // while it waits. It refers back to its HeldCommits, which must outlive it.
  class Part final : public platform::PartFile {
   public:
    Part(std::unique_ptr<platform::PartFile> real, HeldCommits& owner) : real_(std::move(real)), owner_(owner) {}
    bool Write(std::span<const std::uint8_t> bytes) override { return real_->Write(bytes); }
    bool Commit(std::int64_t date, std::uint32_t attributes, bool replace) override {
      {
        // The lock covers just the wait, so the real commit runs without it. The condition is
        // tested before sleeping, so a LetGo that came earlier is not missed.
        std::unique_lock lock(owner_.mutex_);
        owner_.released_.wait(lock, [this] { return !owner_.held_; });
      }
      if (owner_.fail) {
        real_.reset();  // the temporary file goes, as with a rename refused
        return false;
      }
      return real_->Commit(date, attributes, replace);
    }

   private:
    std::unique_ptr<platform::PartFile> real_;
    HeldCommits& owner_;
  };
  class Folder final : public platform::TargetFolder {
   public:
    Folder(std::unique_ptr<platform::TargetFolder> real, HeldCommits& owner) : real_(std::move(real)), owner_(owner) {}
    bool MakeFolders(const std::vector<std::string>& components) override { return real_->MakeFolders(components); }
    // Not held back: it reports the real folder, where a file waiting in Commit is not yet under
    // its final name.
    platform::EntryKind Look(const std::vector<std::string>& components, std::int64_t& date) override {
      return real_->Look(components, date);
    }
    std::int64_t FreeSpace(const std::vector<std::string>& components) override {
      return real_->FreeSpace(components);
    }
    std::unique_ptr<platform::PartFile> CreatePart(const std::vector<std::string>& components,
                                                   std::string& error) override {
      std::unique_ptr<platform::PartFile> real = real_->CreatePart(components, error);
      return real ? std::make_unique<Part>(std::move(real), owner_) : nullptr;
    }

   private:
    std::unique_ptr<platform::TargetFolder> real_;
    HeldCommits& owner_;
  };

  platform::posix::PosixFileStore real_;
  std::mutex mutex_;
  std::condition_variable released_;
  // Starts closed, so a test that lets a file reach Commit must call LetGo at some point, or the
  // disk work never finishes.
  bool held_ = true;
};

// Plain numbers, to compare directly with what LastKind returns.
constexpr auto Next = static_cast<std::uint32_t>(wire::FileKind::Next);
constexpr auto Skip = static_cast<std::uint32_t>(wire::FileKind::Skip);
constexpr auto End = static_cast<std::uint32_t>(wire::FileKind::End);

TEST(FileReceiver, OverwriteChoicesOnDisk) {
  struct Case {
    int overwrite;
    int dateStep;  // the incoming date against the existing file's: -1 older, 0 equal, 1 later
    const char* report;    // report.txt afterwards
    const char* copy;      // "report copy 2.txt" afterwards, "" when absent
  };
  // With choice 0 even an older file replaces. With choice 1 the equal date keeps "old" and one
  // step later brings "new". With choice 2 "old" stays and the new text lands in the copy.
  const Case cases[] = {
      {0, -1, "new", ""}, {1, 0, "old", ""}, {1, 1, "new", ""},
      {1, -1, "old", ""}, {2, 1, "old", "new"}, {3, 1, "old", ""},
  };
  for (const Case& c : cases) {
    testing::TempFolder target;
    WriteText(target.Path() / "report.txt", "old");
    const std::time_t then = std::time(nullptr) - 3600 * 24 * 10;
    const timespec times[2] = {{then, 0}, {then, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (target.Path() / "report.txt").c_str(), times, 0), 0);
    // The existing date is taken in the same DOS form as the incoming one, whose steps are two
    // seconds. Adding dateStep therefore gives a date just before, equal to or just after it.
    const std::int64_t existing = platform::posix::DosDateFromTime(then);
    Computer receiver;
    receiver.state.FileOverwrite = c.overwrite;
    receiver.Accept(target.Path());
    receiver.Deliver(Whole("report.txt", "new", existing + c.dateStep));
    SCOPED_TRACE(::testing::Message() << c.overwrite << "/" << c.dateStep);
    EXPECT_EQ(ReadText(target.Path() / "report.txt"), c.report);
    EXPECT_EQ(fs::exists(target.Path() / "report copy 2.txt") ? ReadText(target.Path() / "report copy 2.txt") : "",
              c.copy);
    EXPECT_EQ(receiver.LastKind(), Next);  // a whole file is answered FileNext, written or not
    EXPECT_TRUE(NoPartFiles(target.Path()));
  }
}

TEST(FileReceiver, DatesAndReadOnlyArriveWithTheFile) {
  testing::TempFolder target;
  Computer receiver;
  receiver.Accept(target.Path());
  // The DOS form packs the year since 1980, month, day, hour, minute and half the seconds. This is
  // 14 March 2021, 15:09:26, the final 13 standing for 26 seconds.
  const std::int64_t date = (std::int64_t{2021 - 1980} << 25) | (3 << 21) | (14 << 16) | (15 << 11) | (9 << 5) | 13;
  Bytes message;
  const Bytes data = Of("kept");
  wire::Encode(wire::FileWhole{1, date, "ro.txt", data, date, wire::FileAttributeReadOnly}, message);
  receiver.Deliver(message);
  struct stat facts {};
  ASSERT_EQ(::stat((target.Path() / "ro.txt").c_str(), &facts), 0);
  EXPECT_EQ(platform::posix::DosDateFromTime(facts.st_mtim.tv_sec), date);
  // The read-only attribute arrives as a missing write permission for the owner.
  EXPECT_EQ(facts.st_mode & S_IWUSR, 0u);
}

// Nothing received may land outside the chosen folder: not by its name, not through a
// link planted inside it.
TEST(FileReceiver, NothingLeavesTheTargetFolder) {
  testing::TempFolder target;
  testing::TempFolder outside;
  WriteText(outside.Path() / "victim.txt", "mine");
  // Two traps: a link to a folder, to be used as part of a path, and a link to a file, to be used
  // as the file's own name.
  fs::create_directory_symlink(outside.Path(), target.Path() / "out");
  fs::create_symlink(outside.Path() / "victim.txt", target.Path() / "link.txt");
  Computer receiver;
  receiver.state.FileOverwrite = 0;
  receiver.Accept(target.Path(), 7);  // the files sent below

  Bytes folders;
  // Bad names and good ones share a message: the four that lead outside are passed over, "ok" and
  // "ok\\deeper" are still made, and the whole list gets one answer.
  wire::Encode(wire::FileFolders{{"..\\up", "out\\made", "C:\\drive", "/etc/abs", "ok", "ok\\deeper"}, 1}, folders);
  receiver.Deliver(folders);
  EXPECT_EQ(receiver.LastKind(), Next);
  EXPECT_TRUE(fs::is_directory(target.Path() / "ok" / "deeper"));
  EXPECT_FALSE(fs::exists(outside.Path() / "made"));
  EXPECT_FALSE(fs::exists(target.Path().parent_path() / "up"));

  for (const char* path : {"..\\x.txt", "C:\\x.txt", "/etc/x.txt", "out\\x.txt", "out\\victim.txt", "a\\.\\x"}) {
    // Cleared for every path, so the Next found below must answer this very file. A refused file
    // is still answered, and the sender can move on.
    receiver.sent.clear();
    receiver.Deliver(Whole(path, "evil"));
    EXPECT_EQ(receiver.LastKind(), Next) << path;
  }
  // A link under the file's name is no file to replace: what it points to stays as it was.
  receiver.Deliver(Whole("link.txt", "new"));
  EXPECT_EQ(receiver.LastKind(), Next);
  EXPECT_TRUE(fs::is_symlink(target.Path() / "link.txt"));
  EXPECT_EQ(ReadText(outside.Path() / "victim.txt"), "mine");
  // Counts what lies in the outside folder: the victim alone. This catches a stray file under a
  // name the checks above do not ask for.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.Path()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists("/etc/x.txt"));
  EXPECT_TRUE(NoPartFiles(target.Path()));
}

TEST(FileReceiver, AbortInAChunkedFileKeepsTheOldFile) {
  testing::TempFolder target;
  WriteText(target.Path() / "big.bin", "the user's file");
  WriteText(target.Path() / ".tandrel-part-1-crashed", "left by a crash");
  Computer receiver;
  // Choice 0 permits replacing big.bin, so it is the abort, not the overwrite rule, that saves the
  // old file.
  receiver.state.FileOverwrite = 0;
  receiver.Accept(target.Path());
  const Bytes chunk(wire::FileChunkSize, 0x42);
  Bytes first;
  // Announces three chunks, of which this is the sole one to arrive. It counts at once: the bar
  // stands at 1 of 3.
  wire::Encode(wire::FileFirstChunk{1, -1, "big.bin", 3, chunk}, first);
  receiver.Deliver(first);
  EXPECT_EQ(receiver.LastKind(), Next);
  EXPECT_FALSE(fs::exists(target.Path() / ".tandrel-part-1-crashed"));  // the leftover went
  EXPECT_EQ(receiver.progress.view.chunksPosition, 1);
  EXPECT_EQ(receiver.progress.view.chunksMaximum, 3);

  receiver.progress.PressAbort();
  receiver.Settle();
  EXPECT_EQ(receiver.LastKind(), End);
  EXPECT_FALSE(receiver.state.Transfer.ReceivingFiles);
  EXPECT_FALSE(receiver.progress.view.visible);
  EXPECT_EQ(ReadText(target.Path() / "big.bin"), "the user's file");
  EXPECT_TRUE(NoPartFiles(target.Path()));
}

// The program may end while a piece is being written: the worker finishes it, the late
// result is dropped, and the temporary file goes with it.
TEST(FileReceiver, EndingWhileAPieceIsWrittenLeavesNoPartFile) {
  testing::TempFolder target;
  Computer receiver;
  receiver.Accept(target.Path());
  const Bytes chunk(wire::FileChunkSize, 0x42);
  Bytes first;
  wire::Encode(wire::FileFirstChunk{1, -1, "big.bin", 2, chunk}, first);
  // Not Deliver, which would settle first: the transfer has to be destroyed with the piece's
  // result still unhandled.
  receiver.transfer->OnFileMessage(first, nullptr);
  receiver.transfer.reset();
  // Runs whatever the worker posted before the end. It must neither reach the destroyed transfer
  // nor send an answer.
  receiver.loop.RunPosted();
  EXPECT_TRUE(receiver.sent.empty());
  EXPECT_TRUE(fs::is_empty(target.Path()));
}

// A complete file is answered before it is under its name; once answered, it lands
// complete however the transfer ends, and the progress window closes only once it has.
TEST(FileReceiver, AFileAnsweredBeforeItIsPlacedLandsWhateverComesNext) {
  // Inside this test `End` names this enum and hides the message kind of the same name, which is
  // why the peer's message below is written out as wire::FileKind::End.
  enum End { AbortHere, EndFromThePeer, ProgramEnds };
  for (const End end : {AbortHere, EndFromThePeer, ProgramEnds}) {
    SCOPED_TRACE(end);
    testing::TempFolder target;
    HeldCommits disk;
    Computer receiver(&disk);
    receiver.Accept(target.Path());
    receiver.transfer->OnFileMessage(Whole("a.txt", "complete"), nullptr);
    ASSERT_TRUE(receiver.RunUntil([&] { return !receiver.sent.empty(); }));
    EXPECT_EQ(receiver.LastKind(), Next);
    EXPECT_FALSE(fs::exists(target.Path() / "a.txt"));  // answered, not yet placed

    if (end == ProgramEnds) {
      // The reset below blocks this thread until the file is placed, so the release has to come
      // from another one. The pause makes it likely that the reset is already waiting by then.
      std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        disk.LetGo();
      });
      receiver.transfer.reset();  // waits for the file to be placed
      later.join();
    } else {
      if (end == AbortHere)
        receiver.progress.PressAbort();
      else
        receiver.transfer->OnFileMessage(wire::EncodeFileKindOnly(wire::FileKind::End), nullptr);
      // Handles what is posted without waiting for the disk, since the commit is still held at
      // this point.
      receiver.loop.RunPosted();
      EXPECT_FALSE(receiver.state.Transfer.ReceivingFiles);
      EXPECT_TRUE(receiver.progress.view.visible) << "closed before the file was in place";
      disk.LetGo();
      receiver.Settle();
      EXPECT_FALSE(receiver.progress.view.visible);
    }
    EXPECT_EQ(ReadText(target.Path() / "a.txt"), "complete");
    EXPECT_TRUE(NoPartFiles(target.Path()));
  }
}

// The name rule sees a file of the same name that is answered but not yet placed.
TEST(FileReceiver, ANameNotYetPlacedIsTakenAlready) {
  testing::TempFolder target;
  HeldCommits disk;
  Computer receiver(&disk);
  receiver.state.FileOverwrite = 2;
  receiver.Accept(target.Path(), 2);
  const std::int64_t date = platform::posix::DosDateFromTime(std::time(nullptr) - 3600);
  receiver.transfer->OnFileMessage(Whole("a.txt", "first", date, 1), nullptr);
  ASSERT_TRUE(receiver.RunUntil([&] { return !receiver.sent.empty(); }));
  // Sent while the first a.txt is answered but still held. Its date is later, yet choice 2 gives
  // it a new name: once the first is in place, a.txt is taken and this one becomes "a copy 2.txt".
  receiver.transfer->OnFileMessage(Whole("a.txt", "second", date + 1, 2), nullptr);
  disk.LetGo();
  receiver.Settle();
  EXPECT_EQ(receiver.sent.size(), 2u);
  EXPECT_EQ(ReadText(target.Path() / "a.txt"), "first");
  EXPECT_EQ(ReadText(target.Path() / "a copy 2.txt"), "second");
  EXPECT_TRUE(NoPartFiles(target.Path()));
}

TEST(FileReceiver, AFileThatCannotBePlacedIsLogged) {
  testing::TempFolder target;
  HeldCommits disk;
  // Set before the gate opens, so the commit is refused as soon as it is reached.
  disk.fail = true;
  disk.LetGo();
  Computer receiver(&disk);
  receiver.Accept(target.Path());
  receiver.Deliver(Whole("b.txt", "lost too"));
  // The answer goes out before the placing is tried, so the sender hears Next although the file is
  // lost. The failure shows in this computer's log.
  EXPECT_EQ(receiver.LastKind(), Next);
  EXPECT_TRUE(receiver.Logged("Not received: b.txt (cannot be put in place)"));
  EXPECT_FALSE(fs::exists(target.Path() / "b.txt"));
  EXPECT_TRUE(NoPartFiles(target.Path()));
}

TEST(FileReceiver, SpaceQuestion) {
  struct Case {
    const char* name;
    bool makeSpaceOnRetry;
    int questions;
    bool written;
  };
  // Retry with nothing changed finds 2 bytes free for 5 needed, asks again and meets the abort:
  // two questions, then End. Room made during the first question lets the retry write the file.
  const Case cases[] = {{"retry then abort", false, 2, false}, {"retry with room made", true, 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder target;
    Computer receiver;
    receiver.Accept(target.Path());
    receiver.files.freeSpace = 2;
    platform::fake::TransferAnswer retry{true, "", {}};
    // Runs while the question is open, so the retry finds a different figure from the one that
    // raised the question.
    if (c.makeSpaceOnRetry) retry.whileOpen = [&receiver] { receiver.files.freeSpace = -2; };
    receiver.dialogs.spaceScript = {retry};  // then Abort
    receiver.Deliver(Whole("f.txt", "three"));
    // An ASSERT, because the next check reads the first question and needs it to exist.
    ASSERT_EQ(receiver.dialogs.questions.size(), static_cast<std::size_t>(c.questions));
    EXPECT_EQ(receiver.dialogs.questions[0],
              "Not enough disk space!|Make space available or abort transfer?\n\nNeeded: 5 bytes, free: 2 bytes.");
    EXPECT_EQ(fs::exists(target.Path() / "f.txt"), c.written);
    EXPECT_EQ(receiver.LastKind(), c.written ? Next : End);
    EXPECT_EQ(receiver.state.Transfer.ReceivingFiles, c.written);
    EXPECT_TRUE(NoPartFiles(target.Path()));
  }
}

// Messages that do not fit the transfer are refused without writing or answering.
TEST(FileReceiver, HostileMessagesWriteNothing) {
  testing::TempFolder target;
  Computer receiver;
  receiver.Accept(target.Path());
  const Bytes chunk(wire::FileChunkSize, 1);
  Bytes next;
  // A following chunk although no first chunk has opened a file.
  wire::Encode(wire::FileNextChunk{2, chunk}, next);
  Bytes firstOfOne;
  wire::Encode(wire::FileFirstChunk{1, -1, "one.bin", 2, chunk}, firstOfOne);
  // The message is encoded properly and then altered in place. The offset's last term grows with
  // the path, 11 for the 7 bytes of "one.bin" and 12 for the 8 of "liar.txt" below, so another
  // name here needs another offset.
  firstOfOne[4 + 4 + 8 + 4 + 11] = 1;  // chunk count 1
  Bytes liar = Whole("liar.txt", "12345");
  liar[4 + 4 + 8 + 4 + 12] = 9;  // declares 9 bytes, holds 5
  for (const Bytes& message : {next, firstOfOne, liar, Bytes{4, 0, 0}}) {
    receiver.Deliver(message);
    EXPECT_TRUE(receiver.sent.empty());
  }
  EXPECT_TRUE(fs::is_empty(target.Path()));
  // A last chunk with no file open is answered, as the sender waits for it, and writes nothing.
  Bytes last;
  wire::Encode(wire::FileLastChunk{3, Of("tail"), -1, 0}, last);
  receiver.Deliver(last);
  EXPECT_EQ(receiver.LastKind(), Next);
  EXPECT_TRUE(fs::is_empty(target.Path()));
}

TEST(FileSender, SendsTheLastEntryFirstThenEnds) {
  testing::TempFolder source;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteText(source.Path() / name, name);
  Computer sender;
  sender.transfer->FormDropFiles({source / "a.txt", source / "b.txt", source / "c.txt"});
  sender.Settle();
  // Just the offer so far: file contents wait until the peer accepts.
  ASSERT_EQ(sender.sent.size(), 1u);
  wire::FileOffer offer;
  ASSERT_TRUE(wire::Decode(sender.sent[0], offer));
  EXPECT_EQ(offer.FileCount, 3);
  EXPECT_EQ(offer.Title, "Select Target Directory for: a.txt b.txt c.txt  ...");
  EXPECT_TRUE(sender.transfer->OutgoingFilesRemain());

  sender.Deliver(wire::EncodeFileKindOnly(wire::FileKind::Accept));
  // The drop list is worked off from its end while the counter rises from 1, so the file dropped
  // last carries number 1.
  const std::vector<std::pair<std::string, std::int32_t>> expected = {{"c.txt", 1}, {"b.txt", 2}, {"a.txt", 3}};
  for (const auto& [name, counter] : expected) {
    wire::FileWhole whole;
    ASSERT_TRUE(wire::Decode(sender.sent.back(), whole));
    EXPECT_EQ(whole.Path, name);
    EXPECT_EQ(whole.Counter, counter);
    EXPECT_EQ(std::string(whole.Data.begin(), whole.Data.end()), name);
    EXPECT_EQ(whole.Attributes, wire::FileAttributeArchive);
    Bytes ack;
    // The acknowledgement repeats the file's counter and releases the next file. After the third
    // one nothing is left, and End follows.
    wire::Encode(wire::FileAck{wire::FileKind::Next, counter}, ack);
    sender.Deliver(ack);
  }
  EXPECT_EQ(sender.LastKind(), End);
  EXPECT_FALSE(sender.transfer->OutgoingFilesRemain());
  EXPECT_TRUE(sender.state.Transfer.DropList.empty());
}

// The next piece is read while the answer to the last is awaited. One read ahead that the
// answer makes wrong is never sent: not after the end of its transfer, not in a new one,
// not after FileSkip in a chunked file.
TEST(FileSender, APieceReadAheadThatIsNoLongerWantedIsNotSent) {
  testing::TempFolder source;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) WriteText(source.Path() / name, name);
  Computer sender;
  sender.transfer->FormDropFiles({source / "a.txt", source / "b.txt", source / "c.txt"});
  sender.Settle();
  sender.Deliver(wire::EncodeFileKindOnly(wire::FileKind::Accept));
  wire::FileWhole whole;
  ASSERT_TRUE(wire::Decode(sender.sent.back(), whole));
  EXPECT_EQ(whole.Path, "c.txt");
  // b.txt is read by now; the peer ends the transfer instead of answering.
  const std::size_t before = sender.sent.size();
  // Deliver has settled after the accept, so the read ahead is finished and b.txt is ready to go
  // when this End arrives. The unchanged count shows that it was held back.
  sender.Deliver(wire::EncodeFileKindOnly(wire::FileKind::End));
  EXPECT_EQ(sender.sent.size(), before);

  WriteText(source.Path() / "d.txt", "d.txt");
  sender.transfer->FormDropFiles({source / "d.txt"});
  sender.Settle();
  sender.Deliver(wire::EncodeFileKindOnly(wire::FileKind::Accept));
  ASSERT_TRUE(wire::Decode(sender.sent.back(), whole));
  EXPECT_EQ(whole.Path, "d.txt");
  // Counting starts afresh with each transfer. A leftover b.txt would show here as the wrong path.
  EXPECT_EQ(whole.Counter, 1);
  sender.Deliver(wire::EncodeFileKindOnly(wire::FileKind::Next));
  EXPECT_EQ(sender.LastKind(), End);

  // A chunked file skipped after its first chunk: its last chunk, read ahead, stays here.
  {
    std::ofstream big(source.Path() / "big.bin", std::ios::binary);
    // Ten bytes over one chunk make a file of two chunks, so the piece read ahead after the first
    // is also the last.
    const std::vector<char> bytes(wire::FileChunkSize + 10, 'x');
    big.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  sender.sent.clear();
  sender.transfer->FormDropFiles({source / "a.txt", source / "big.bin"});
  sender.Settle();
  sender.Deliver(wire::EncodeFileKindOnly(wire::FileKind::Accept));
  wire::FileFirstChunk first;
  ASSERT_TRUE(wire::Decode(sender.sent.back(), first));
  EXPECT_EQ(first.Counter, 1);
  Bytes skip;
  wire::Encode(wire::FileAck{wire::FileKind::Skip, 1}, skip);
  sender.Deliver(skip);
  ASSERT_TRUE(wire::Decode(sender.sent.back(), whole)) << "not the next file";
  EXPECT_EQ(whole.Path, "a.txt");
  // The skipped file keeps its number: big.bin was 1, so a.txt goes out as 2.
  EXPECT_EQ(whole.Counter, 2);
  sender.Deliver(wire::EncodeFileKindOnly(wire::FileKind::Next));
  EXPECT_EQ(sender.LastKind(), End);
}

// A name as it travels shows with '/' between its names, and nothing the peer sent can
// break the window's line.
TEST(TransferProgress, ShowsAReceivedNameWithThisComputersSeparator) {
  struct Case {
    const char* arrived;
    const char* shown;
  };
  const Case cases[] = {
      {"Many\\d68\\f2.dat", "Many/d68/f2.dat"},
      {"Grüße\\東京.txt", "Grüße/東京.txt"},
      {"two\nlines\\x", "two\uFFFDlines/x"},
  };
  platform::fake::FakeProgressWindow window;
  TransferProgress progress(&window);
  progress.Prepare(3);
  for (const Case& c : cases) {
    progress.NewFile(c.arrived, 0);
    EXPECT_EQ(window.view.fileName, c.shown);
  }
}

TEST(TransferProgress, BarsAndSpeed) {
  platform::fake::FakeProgressWindow window;
  TransferProgress progress(&window);
  progress.Prepare(10);
  progress.NewFile("big", 3);
  progress.NewChunk();
  progress.NewChunk();
  progress.NewChunk();  // beyond the maximum: clamped
  EXPECT_EQ(window.view.chunksPosition, 3);
  // A new transfer on the same object: the file count returns to 0, and the chunk bar of the
  // previous file is hidden.
  progress.Prepare(2);
  EXPECT_EQ(window.view.filesPosition, 0);
  EXPECT_FALSE(window.view.chunksVisible);
  // Times are in milliseconds and a megabyte is 1048576 bytes: 16777216 bytes are 16 MB, over 2
  // seconds 8 MB/s.
  progress.UpdateSpeed(1000, 3000, 16777216);
  EXPECT_EQ(window.view.speed, "8.0000MB/s");
  window.decimalSeparator = ',';
  // 13107200 bytes are 12.5 MB in one second. The separator is taken from the window at each
  // update, so the change to a comma shows at once.
  progress.UpdateSpeed(0, 1000, 13107200);
  EXPECT_EQ(window.view.speed, "12,5000MB/s");
  // Equal times would mean dividing by zero, so the last speed stays on show.
  progress.UpdateSpeed(5, 5, 1);  // no time has passed: unchanged
  EXPECT_EQ(window.view.speed, "12,5000MB/s");
}

}  // namespace
}  // namespace tandrel::files
