// The receiving side of a file transfer.
#include "files/FileReceiver.h"

#include "files/FileNames.h"
#include "wire/HandshakeRecord.h"
#include "wire/FileMessages.h"

namespace tandrel::files {

namespace {
constexpr const char* SpaceCaption = "Not enough disk space!";
constexpr const char* SpaceText = "Make space available or abort transfer?";
constexpr std::size_t MostShownBytes = 4096;
constexpr const char* ControlInName = "a control character in its name";
// After the user cancelled the folder dialog, that peer's offers are refused without
// asking for this long, so that a peer that offers again and again cannot keep the dialog
// in the user's face. A minute, as a client waits after a refused connection.
constexpr std::uint64_t CancelledOfferHoldMs = 60000;
constexpr const char* HoldText = "60 s";
// What one folder list may make this computer hold: entries, and for each a path that
// fits the system's 4096 bytes (its terminating zero included) below the chosen folder,
// at most as deep as a sender lists (the folder sent and 256 levels below it).
constexpr std::uint32_t MostFoldersInList = 65536;
constexpr std::size_t MostPathBytes = 4095;
constexpr std::size_t MostFolderDepth = 257;

// The question's words, then what the file needs and what the disk has.
std::string SpaceQuestion(std::int64_t needed, std::int64_t free) {
  return std::string(SpaceText) + "\n\nNeeded: " + SizeText(needed) +
         ", free: " + (free < 0 ? std::string("unknown") : SizeText(free)) + ".";
}
}  // namespace

// The chosen folder, opened on the disk worker by the first job and used there only.
struct FileReceiver::Target {
  std::string path;
  std::unique_ptr<platform::TargetFolder> folder;
};

// One data message's work for the disk worker: its data where the carrier left it, held
// by the carrier's keeper, or else copied out.
struct FileReceiver::Piece {
  wire::FileKind kind = wire::FileKind::Whole;
  std::uint64_t generation = 0;
  std::string name;  // wire form, as it arrived
  std::span<const std::uint8_t> data;
  std::shared_ptr<const void> keeper;
  std::vector<std::uint8_t> copy;
  std::int64_t date = -1;        // the date the name rule compares
  std::int64_t writeDate = -1;   // the date the file gets
  std::uint32_t attributes = wire::FileAttributesUnknown;
  std::int32_t overwrite = 1;
  std::int64_t needed = 0;  // bytes the space check asks for
  std::int64_t bytes = 0;   // of the file's data in the message
  bool replace = false;     // last chunk: the name rule's verdict of the first
  std::shared_ptr<platform::PartFile> part;

  void Hold(std::span<const std::uint8_t> bytes, std::shared_ptr<const void> holder) {
    this->bytes = static_cast<std::int64_t>(bytes.size());
    if (holder) {
      data = bytes;
      keeper = std::move(holder);
      return;
    }
    copy.assign(bytes.begin(), bytes.end());
    data = copy;
  }
  void Drop() {
    data = {};
    keeper.reset();
    copy = {};
  }
};

// The folders to make, borrowed from the list where it arrived, which `keeper` holds until
// they are made.
struct FileReceiver::FolderJob {
  std::shared_ptr<const void> keeper;
  std::vector<std::string_view> paths;
};

struct FileReceiver::Outcome {
  enum Kind { Written, Skipped, ShortOfSpace, Failed } kind = Failed;
  std::string name;  // after renaming
  bool replace = false;
  std::string error;  // why it failed or was skipped
  std::int64_t free = -1;  // short of space: the bytes free
  std::shared_ptr<platform::PartFile> part;  // a chunked file still open
};

FileReceiver::FileReceiver(TransferContext& context, platform::TransferDialogs& dialogs, TransferProgress& progress)
    : context_(context), transfer_(context.state.Transfer), dialogs_(dialogs), progress_(progress) {}

void FileReceiver::OnOffer(std::int32_t fileCount, const std::string& title) {
  if (transfer_.SelectingFolder) {
    // One folder dialog at a time: a second offer under it is refused.
    context_.log.LogLine("Not accepted, a folder is being chosen for other files: " + FileCount(fileCount));
    context_.sendControl(wire::EncodeFileKindOnly(wire::FileKind::End));
    return;
  }
  // The peer as its handshake named it, copied before the dialog opens.
  const wire::HandshakeRecord& handshake = context_.state.IncomingHandshake;
  const Cancelled offerer{handshake.ConnectID, handshake.Label(), 0, true};
  const std::string peerName = handshake.ShownLabel().empty() ? "the other computer" : handshake.ShownLabel();
  if (CancelledLately(offerer)) {
    context_.log.LogLine("Not accepted without asking: " + FileCount(fileCount) + " from " + peerName +
                         " (an offer of theirs was cancelled less than " + HoldText + " ago)");
    context_.sendControl(wire::EncodeFileKindOnly(wire::FileKind::End));
    return;
  }
  context_.report.Offered(fileCount);
  transfer_.IncomingFileCount = fileCount;
  transfer_.PieceCounter = 0;
  const std::uint64_t generation = transfer_.Generation;
  transfer_.SelectingFolder = true;
  std::string folder;
  // The title is the sender's text: shown on one line and no longer than a title can be.
  const bool chosen = dialogs_.ChooseFolder(ShownTitle(title), folder);
  transfer_.SelectingFolder = false;
  // Ended under the dialog (the sender's FileEnd, a lost connection): nothing to accept.
  if (generation != transfer_.Generation) return;
  receiveHandle_.reset();
  filesBegun_ = 0;
  chunksDeclared_ = 0;
  chunksTaken_ = 0;
  if (!chosen) {
    context_.report.End(TransferLog::Ending::Here);
    cancelled_ = offerer;
    cancelled_.at = context_.loop.TickCount();
    context_.log.LogLine("Offers from " + peerName + " are refused without asking for " + HoldText);
    context_.abort();
    return;
  }
  if (folder.empty() || folder.back() != '/') folder += '/';
  context_.report.Accepted(wire::ShownText(folder, MostShownBytes));
  transfer_.TargetFolder = folder;
  target_ = std::make_shared<Target>();
  target_->path = folder;
  platform::FileStore& store = context_.store;
  context_.worker.Submit([&store, &commits = context_.commits, target = target_] {
    // Files of an earlier transfer still on their way to their names are placed first:
    // the name rule of this one sees them where they will be.
    commits.WaitAll();
    target->folder = store.OpenTarget(target->path);
    return FileWorker::Result();
  });
  context_.sendControl(wire::EncodeFileKindOnly(wire::FileKind::Accept));
  transfer_.ReceivingFiles = true;
  progress_.Prepare(transfer_.IncomingFileCount);
  transfer_.TransferStartTick = context_.loop.TickCount();
  transfer_.BytesReceived = 0;
}

bool FileReceiver::CancelledLately(const Cancelled& offerer) const {
  if (!cancelled_.set) return false;
  const std::uint64_t now = context_.loop.TickCount();
  return now - cancelled_.at < CancelledOfferHoldMs && offerer.connectId == cancelled_.connectId &&
         offerer.label == cancelled_.label;
}

void FileReceiver::OnFolders(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper) {
  if (!transfer_.ReceivingFiles || busy_) {
    transfer_.TransferStartTick = context_.loop.TickCount();
    return;
  }
  if (const std::optional<std::uint32_t> count = wire::PeekFolderCount(message); count && *count > MostFoldersInList) {
    keeper.reset();  // the list goes before the transfer's end gives its memory back
    Refuse("more than " + std::to_string(MostFoldersInList) + " folders in its list (" + std::to_string(*count) + ")");
    return;
  }
  if (!keeper) {
    auto copy = std::make_shared<std::vector<std::uint8_t>>(message.begin(), message.end());
    message = *copy;
    keeper = std::move(copy);
  }
  wire::FileFolders folders;
  if (!wire::Decode(message, folders)) {
    transfer_.TransferStartTick = context_.loop.TickCount();
    return;
  }
  auto job = std::make_shared<FolderJob>();
  job->keeper = std::move(keeper);
  job->paths.reserve(folders.Paths.size());
  std::vector<std::string> components;
  for (std::string_view path : folders.Paths) {
    if (!SplitPlainRelativePath(path, components))
      context_.report.Note("Folder not created (not a plain relative path)", ShownFileName(path));
    else if (HoldsControlCharacter(path))
      context_.report.Note("Folder not created (" + std::string(ControlInName) + ")", ShownFileName(path));
    else if (transfer_.TargetFolder.size() + path.size() > MostPathBytes)
      context_.report.Note("Folder not created (its path would pass the system's 4096-byte limit)",
                           ShownFileName(path));
    else if (components.size() > MostFolderDepth)
      context_.report.Note("Folder not created (more than " + std::to_string(MostFolderDepth) + " levels deep)",
                           ShownFileName(path));
    else
      job->paths.push_back(path);
  }
  const std::int32_t counter = folders.Counter;
  folders = {};
  const std::uint64_t generation = transfer_.Generation;
  busy_ = true;
  context_.worker.Submit([this, target = target_, job, counter, generation] {
    // A folder that cannot be made is passed over: the files inside it fail alone.
    std::vector<std::string> components;
    if (target->folder)
      for (std::string_view path : job->paths)
        if (SplitPlainRelativePath(path, components)) target->folder->MakeFolders(components);
    job->paths = {};
    job->keeper.reset();
    return [this, counter, generation] {
      if (generation != transfer_.Generation) return;
      busy_ = false;
      transfer_.PieceCounter = counter;
      Answer(true);
      transfer_.TransferStartTick = context_.loop.TickCount();
    };
  });
}

void FileReceiver::ReceiveFilePiece(std::span<const std::uint8_t> message, std::int64_t count,
                                    std::shared_ptr<const void> keeper) {
  transfer_.BytesReceived += count;
  transfer_.LastDataTick = context_.loop.TickCount();
  if (transfer_.LastDataTick > transfer_.TransferStartTick)
    progress_.UpdateSpeed(transfer_.TransferStartTick, transfer_.LastDataTick, transfer_.BytesReceived);
  const std::optional<std::uint32_t> kind = wire::PeekFileKind(message);
  if (!kind) return;
  const auto type = static_cast<wire::FileKind>(*kind & 0xFF);
  if (type != wire::FileKind::LastChunk && !transfer_.ReceivingFiles) return;
  // Stop-and-wait: the sender sends the next piece only when this one is answered, so a
  // piece that comes while one is being written is not one of ours to take.
  if (busy_) return;
  switch (type) {
    case wire::FileKind::Whole:
      return OnWhole(message, std::move(keeper));
    case wire::FileKind::FirstChunk:
      return OnFirstChunk(message, std::move(keeper));
    case wire::FileKind::NextChunk:
      return OnNextChunk(message, std::move(keeper));
    case wire::FileKind::LastChunk:
      return OnLastChunk(message, std::move(keeper));
    default:
      return;
  }
}

void FileReceiver::OnWhole(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper) {
  wire::FileWhole whole;
  if (!wire::Decode(message, whole)) return;
  if (filesBegun_ >= transfer_.IncomingFileCount) return Refuse(MoreFilesThanOffered());
  filesBegun_ += 1;
  transfer_.PieceCounter = whole.Counter;
  transfer_.CurrentFileName = std::string(whole.Path);
  transfer_.FileSize = static_cast<std::int64_t>(whole.Data.size());
  progress_.NewFile(transfer_.CurrentFileName, 0);
  auto piece = std::make_shared<Piece>();
  piece->kind = wire::FileKind::Whole;
  piece->name = transfer_.CurrentFileName;
  piece->Hold(whole.Data, std::move(keeper));
  piece->date = whole.Date;
  piece->writeDate = whole.SecondDate;
  piece->attributes = whole.Attributes;
  piece->needed = transfer_.FileSize;
  Submit(std::move(piece));
}

void FileReceiver::OnFirstChunk(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper) {
  wire::FileFirstChunk first;
  if (!wire::Decode(message, first)) return;
  // A chunked file still open here was abandoned by the sender: it goes.
  Dispose(std::move(receiveHandle_));
  if (filesBegun_ >= transfer_.IncomingFileCount) return Refuse(MoreFilesThanOffered());
  filesBegun_ += 1;
  chunksDeclared_ = first.ChunkCount;
  chunksTaken_ = 1;
  transfer_.PieceCounter = first.Counter;
  transfer_.CurrentFileName = std::string(first.Path);
  progress_.NewFile(transfer_.CurrentFileName, first.ChunkCount);
  auto piece = std::make_shared<Piece>();
  piece->kind = wire::FileKind::FirstChunk;
  piece->name = transfer_.CurrentFileName;
  piece->Hold(first.Data, std::move(keeper));
  piece->date = first.Date;
  piece->needed = static_cast<std::int64_t>(first.ChunkCount) * static_cast<std::int64_t>(wire::FileChunkSize);
  Submit(std::move(piece));
}

void FileReceiver::OnNextChunk(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper) {
  wire::FileNextChunk next;
  if (!receiveHandle_ || !wire::Decode(message, next)) return;  // no open file: nothing to write
  // The last of the declared chunks is a FileLastChunk.
  if (chunksTaken_ + 1 >= chunksDeclared_)
    return Refuse("more chunks than the " + std::to_string(chunksDeclared_) + " declared for " +
                  ShownFileName(transfer_.CurrentFileName));
  chunksTaken_ += 1;
  transfer_.PieceCounter = next.Counter;
  progress_.NewChunk();
  auto piece = std::make_shared<Piece>();
  piece->kind = wire::FileKind::NextChunk;
  piece->name = transfer_.CurrentFileName;
  piece->Hold(next.Data, std::move(keeper));
  piece->part = std::move(receiveHandle_);
  Submit(std::move(piece));
}

void FileReceiver::OnLastChunk(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper) {
  wire::FileLastChunk last;
  if (!wire::Decode(message, last)) return;
  transfer_.PieceCounter = last.Counter;
  if (!receiveHandle_) {
    // The file was dropped here meanwhile (a reset, a failed write): answered all the
    // same, so the sender goes on; the data goes nowhere.
    Answer(true);
    return;
  }
  if (chunksTaken_ + 1 != chunksDeclared_)
    return Refuse(ShownFileName(transfer_.CurrentFileName) + " ended after " + std::to_string(chunksTaken_ + 1) +
                  " of its " + std::to_string(chunksDeclared_) + " declared chunks");
  chunksTaken_ += 1;
  auto piece = std::make_shared<Piece>();
  piece->kind = wire::FileKind::LastChunk;
  piece->name = transfer_.CurrentFileName;
  piece->Hold(last.Data, std::move(keeper));
  piece->writeDate = last.Date;
  piece->attributes = last.Attributes;
  piece->replace = replaceOnCommit_;
  piece->part = std::move(receiveHandle_);
  Submit(std::move(piece));
}

void FileReceiver::Submit(std::shared_ptr<Piece> piece) {
  piece->generation = transfer_.Generation;
  piece->overwrite = context_.state.FileOverwrite;
  busy_ = true;
  context_.worker.Submit([this, piece, target = target_, &commits = context_.commits] {
    Outcome outcome;
    outcome.name = piece->name;
    platform::TargetFolder* folder = target ? target->folder.get() : nullptr;
    auto fail = [&](std::string error) {
      outcome.kind = Outcome::Failed;
      outcome.error = std::move(error);
      outcome.part.reset();
    };
    if (piece->kind == wire::FileKind::Whole || piece->kind == wire::FileKind::FirstChunk) {
      std::vector<std::string> components;
      if (folder == nullptr) {
        fail("the target folder cannot be opened");
      } else if (!SplitPlainRelativePath(piece->name, components)) {
        outcome.kind = Outcome::Skipped;
        outcome.error = "not a plain relative path";
      } else if (HoldsControlCharacter(piece->name)) {
        outcome.kind = Outcome::Skipped;
        outcome.error = ControlInName;
      } else {
        const int firstNumber = piece->kind == wire::FileKind::Whole ? 2 : 1;
        const NameChoice choice = ChooseName(
            piece->name, piece->overwrite, firstNumber, piece->date,
            [folder, &commits](const std::string& name, std::int64_t& date) {
              std::vector<std::string> parts;
              if (!SplitPlainRelativePath(name, parts)) return platform::EntryKind::Other;
              // A file of this name answered but not yet placed is looked at once placed.
              commits.WaitFor(name);
              return folder->Look(parts, date);
            });
        outcome.name = choice.name;
        outcome.replace = choice.verdict == NameVerdict::Replace;
        SplitPlainRelativePath(choice.name, components);
        std::string error;
        // The file is started before the space is checked, so that a folder that cannot
        // be reached fails as such instead of asking for space that cannot be measured.
        std::shared_ptr<platform::PartFile> part;
        if (choice.verdict == NameVerdict::Skip) {
          outcome.kind = Outcome::Skipped;
          outcome.error = choice.why;
        } else if (part = folder->CreatePart(components, error); !part) {
          fail(error);
        } else if (outcome.free = folder->FreeSpace(components); outcome.free < piece->needed) {
          outcome.kind = Outcome::ShortOfSpace;
        } else if (!part->Write(piece->data)) {
          fail("cannot be written");
        } else if (piece->kind == wire::FileKind::FirstChunk) {
          outcome.kind = Outcome::Written;
          outcome.part = std::move(part);
        } else {
          // Complete: answered now, put in place beside the next pieces.
          commits.Add(std::move(part), piece->writeDate, piece->attributes, outcome.replace, choice.name);
          outcome.kind = Outcome::Written;
        }
      }
    } else if (!piece->part || !piece->part->Write(piece->data)) {
      fail("cannot be written");
    } else if (piece->kind == wire::FileKind::NextChunk) {
      outcome.kind = Outcome::Written;
      outcome.part = piece->part;
    } else {
      commits.Add(std::move(piece->part), piece->writeDate, piece->attributes, piece->replace, piece->name);
      outcome.kind = Outcome::Written;
    }
    // The piece's data and handle are done with (the outcome carries what lives on),
    // unless the space question may send it round again.
    if (outcome.kind != Outcome::ShortOfSpace) {
      piece->Drop();
      piece->part.reset();
    }
    return [this, piece, outcome] { Finish(piece, outcome); };
  });
}

void FileReceiver::Finish(const std::shared_ptr<Piece>& piece, Outcome outcome) {
  if (piece->generation != transfer_.Generation) {
    Dispose(std::move(outcome.part));
    return;
  }
  busy_ = false;
  const bool chunked = piece->kind != wire::FileKind::Whole;
  const bool begins = piece->kind == wire::FileKind::Whole || piece->kind == wire::FileKind::FirstChunk;
  const bool completes = piece->kind == wire::FileKind::Whole || piece->kind == wire::FileKind::LastChunk;
  TransferLog& report = context_.report;
  switch (outcome.kind) {
    case Outcome::Written:
      report.AddBytes(piece->bytes);
      if (begins && outcome.name != piece->name)
        report.Note("Written under a new name", ShownFileName(piece->name) + " as " + ShownFileName(outcome.name));
      if (completes) {
        report.FileDone();
        report.FileHandled();
      }
      transfer_.CurrentFileName = outcome.name;
      if (piece->kind == wire::FileKind::FirstChunk) replaceOnCommit_ = outcome.replace;
      receiveHandle_ = std::move(outcome.part);
      Answer(true);
      return;
    case Outcome::Skipped:
      report.FileHandled();
      report.Note("Skipped (" + outcome.error + ")", ShownFileName(piece->name));
      // A whole file is over for the sender anyway; a chunked one is abandoned.
      Answer(piece->kind == wire::FileKind::Whole);
      return;
    case Outcome::Failed:
      report.FileHandled();
      report.Note("Not received (" + outcome.error + ")", ShownFileName(outcome.name));
      Answer(!chunked || piece->kind == wire::FileKind::LastChunk);
      return;
    case Outcome::ShortOfSpace:
      break;
  }
  // The question holds this piece: busy until it is answered, so nothing else is taken.
  busy_ = true;
  const bool retry = dialogs_.AskAbortRetry(SpaceCaption, SpaceQuestion(piece->needed, outcome.free));
  if (piece->generation != transfer_.Generation) return;  // ended under the question
  busy_ = false;
  if (!retry) {
    report.End(TransferLog::Ending::NoSpace);
    context_.abort();
    return;
  }
  Submit(piece);
}

void FileReceiver::Answer(bool next) {
  std::vector<std::uint8_t> ack;
  if (wire::Encode(wire::FileAck{next ? wire::FileKind::Next : wire::FileKind::Skip, transfer_.PieceCounter}, ack))
    context_.sendControl(ack);
}

std::string FileReceiver::MoreFilesThanOffered() const {
  return "more files than the " + std::to_string(transfer_.IncomingFileCount) + " offered";
}

void FileReceiver::Refuse(const std::string& why) {
  // Nothing of the message is written; the end goes to the peer like an Abort here.
  context_.report.End(TransferLog::Ending::Refused, why);
  context_.abort();
}

void FileReceiver::Dispose(std::shared_ptr<platform::PartFile> part) {
  // Removing the temporary file is disk work too.
  if (part) context_.worker.Submit([part = std::move(part)]() mutable {
    part.reset();
    return FileWorker::Result();
  });
}

void FileReceiver::Reset() {
  Dispose(std::move(receiveHandle_));
  target_.reset();
  busy_ = false;
  replaceOnCommit_ = false;
  filesBegun_ = 0;
  chunksDeclared_ = 0;
  chunksTaken_ = 0;
}

}  // namespace tandrel::files
