// The sending side of a file transfer.
#include "files/FileSender.h"

#include <algorithm>

#include "files/FileNames.h"
#include "wire/HandshakeRecord.h"
#include "wire/FileMessages.h"

namespace tandrel::files {

namespace {

enum Step { LastChunk, MiddleChunk, NextFile };

// The folder part of a path, with its final separator.
std::string FolderPart(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Long enough for any path a file system takes.
constexpr std::size_t MostShownBytes = 4096;

// A name of this computer's as the log shows it: below the folder it was dropped from.
std::string Shown(const std::string& path, const std::string& base) {
  return wire::ShownText(path.substr(std::min(base.size(), path.size())), MostShownBytes);
}

// What listing the dropped paths found: the items to send and their bytes, and what is
// not sent and why (as the log shows them): among those the names that cannot travel
// because a backslash in them would read as a separator on the other side.
struct Listing {
  std::vector<core::SourceItem> folders;
  std::vector<core::SourceItem> files;
  std::int64_t bytes = 0;
  std::vector<std::pair<std::string, std::string>> passedOver;  // why, name
};

// Adds `path` under its travelling name (relative to `base`), unless it cannot travel.
bool Add(std::vector<core::SourceItem>& items, const std::string& path, const std::string& base,
         Listing& listing) {
  std::string relative = path.substr(std::min(base.size(), path.size()));
  if (relative.find('\\') != std::string::npos || relative.empty()) {
    listing.passedOver.emplace_back("a backslash in its name", Shown(path, base));
    return false;
  }
  std::replace(relative.begin(), relative.end(), '/', '\\');
  items.push_back({path, relative});
  return true;
}

void AddFile(platform::FileStore& store, const std::string& path, const std::string& base, Listing& listing) {
  if (Add(listing.files, path, base, listing)) listing.bytes += std::max<std::int64_t>(store.FileSize(path), 0);
}

Listing ListDropped(platform::FileStore& store, const std::vector<std::string>& dropped) {
  Listing listing;
  for (const std::string& entry : dropped) {
    const std::string path = WithoutTrailingSlashes(entry);
    // Each entry is cut at its own folder: for entries of one folder (every drop) that is
    // the first entry's folder, and entries from elsewhere still travel under their names.
    const std::string base = FolderPart(path);
    if (store.IsFolder(path)) {
      Add(listing.folders, path, base, listing);
      std::vector<std::string> folders;
      std::vector<std::string> files;
      std::vector<platform::PassedOver> passedOver;
      store.ListTree(path, folders, files, passedOver);
      for (const std::string& folder : folders) Add(listing.folders, folder, base, listing);
      for (const std::string& file : files) AddFile(store, file, base, listing);
      for (const platform::PassedOver& entry : passedOver)
        listing.passedOver.emplace_back(entry.why, Shown(entry.path, base));
    } else {
      AddFile(store, path, base, listing);
    }
  }
  return listing;
}

}  // namespace

FileSender::FileSender(TransferContext& context)
    : context_(context), transfer_(context.state.Transfer), buffers_(std::make_shared<Buffers>()) {}

void FileSender::StartFileTransfer() {
  const std::string title = TransferTitle(transfer_.DropList);
  transfer_.FileList.clear();
  transfer_.FolderList.clear();
  transfer_.SourceBase = FolderPart(WithoutTrailingSlashes(transfer_.DropList.front()));
  transfer_.Scanning = true;
  const std::uint64_t generation = transfer_.Generation;
  platform::FileStore& store = context_.store;
  context_.worker.Submit([this, &store, dropped = transfer_.DropList, title, generation] {
    auto listing = std::make_shared<Listing>(ListDropped(store, dropped));
    return [this, listing, title, generation] {
      if (generation != transfer_.Generation) return;
      transfer_.Scanning = false;
      transfer_.FolderList = std::move(listing->folders);
      transfer_.FileList = std::move(listing->files);
      transfer_.FilesLeft = static_cast<std::int32_t>(transfer_.FileList.size());
      transfer_.ChunksLeft = 0;
      std::vector<std::uint8_t> offer;
      if (wire::Encode(wire::FileOffer{transfer_.FilesLeft, title}, offer)) context_.sendControl(offer);
      transfer_.PieceCounter = 0;
      context_.report.Offering(transfer_.FilesLeft, transfer_.FolderList.size(), listing->bytes);
      for (const auto& [why, name] : listing->passedOver) context_.report.Note("Not sent (" + why + ")", name);
      context_.report.LogNotes();
    };
  });
}

// A piece read ahead: what the disk worker read, and what the loop does once it is sent.
struct FileSender::Piece {
  int step = NextFile;
  core::SourceItem item;
  std::shared_ptr<Buffers> buffers;
  bool ready = false;  // the worker is done with it
  bool opened = true;
  bool shortRead = false;
  std::shared_ptr<platform::ReadableFile> handle;
  std::int64_t size = 0;
  std::int64_t bytes = 0;  // of the file's data in the message
};

void FileSender::OnAccept() {
  context_.report.Accepted({});
  transfer_.ChunksLeft = 0;
  sendHandle_.reset();
  ahead_.reset();
  owed_ = false;
  if (transfer_.FolderList.empty()) {
    SendFilePiece();
    return;
  }
  wire::FileFolders folders;
  for (const core::SourceItem& folder : transfer_.FolderList) folders.Paths.push_back(folder.wirePath);
  transfer_.PieceCounter = 1;
  folders.Counter = 1;
  std::vector<std::uint8_t> message;
  if (wire::Encode(folders, message)) context_.sendControl(message);
  ReadAhead();  // the first file, while the folders are made
}

void FileSender::OnNext() {
  // Stop-and-wait: one acknowledgement per piece. One that comes while the piece it asks
  // for is still being read answers nothing.
  SendFilePiece();
}

void FileSender::OnSkip() {
  if (owed_) return;
  if (transfer_.ChunksLeft != 0) {
    // The rest of this file is not wanted: the chunk read ahead goes unsent.
    ahead_.reset();
    transfer_.ChunksLeft = 0;
    FinishFile();
  }
  SendFilePiece();
}

void FileSender::FinishFile() {
  sendHandle_.reset();
  if (!transfer_.FileList.empty()) transfer_.FileList.pop_back();
  transfer_.FilesLeft -= 1;
}

void FileSender::SendFilePiece() {
  if (owed_) return;
  if (!ahead_) ReadAhead();
  if (!ahead_) {
    // No file left: the normal end of a transfer.
    context_.report.End(TransferLog::Ending::Finished);
    context_.abort();
    return;
  }
  owed_ = true;
  if (ahead_->ready) Deliver();
}

void FileSender::ReadAhead() {
  int step;
  if (transfer_.ChunksLeft == 1 && sendHandle_) {
    step = LastChunk;
  } else if (transfer_.ChunksLeft >= 2 && sendHandle_) {
    step = MiddleChunk;
  } else if (transfer_.FilesLeft > 0 && !transfer_.FileList.empty()) {
    step = NextFile;
  } else {
    return;
  }
  // A carrier still holds the message sent last, or the worker a piece dropped while it was
  // read: the next piece is read into the other set of buffers (made once; a third only
  // while both are held).
  if (buffers_.use_count() > 1) {
    if (!spare_ || spare_.use_count() > 1) spare_ = std::make_shared<Buffers>();
    std::swap(buffers_, spare_);
  }
  // Everything the worker needs is copied into the job; the handle and the buffers are
  // the worker's until the piece is ready.
  auto piece = std::make_shared<Piece>();
  piece->step = step;
  piece->item = transfer_.FileList.empty() ? core::SourceItem{} : transfer_.FileList.back();
  piece->buffers = buffers_;
  piece->handle = sendHandle_;
  ahead_ = piece;
  const std::int32_t counter = transfer_.PieceCounter + 1;
  const std::int64_t remaining = transfer_.FileSize - transfer_.FileOffset;
  const std::uint64_t generation = transfer_.Generation;
  platform::FileStore& store = context_.store;
  context_.worker.Submit([this, &store, piece, counter, remaining, generation] {
    Buffers& buffers = *piece->buffers;
    const core::SourceItem& item = piece->item;
    auto fill = [&](std::size_t count) {
      buffers.data.assign(count, 0);
      // A file that shrank since it was opened is padded: every message keeps its length.
      if (piece->handle->Read(buffers.data) != count) piece->shortRead = true;
      piece->bytes = static_cast<std::int64_t>(count);
    };
    if (piece->step == NextFile) {
      piece->handle = std::shared_ptr<platform::ReadableFile>(store.OpenRead(item.path));
      if (!piece->handle) {
        piece->opened = false;
      } else {
        piece->size = piece->handle->Size();
        const std::int64_t date = piece->handle->Date();
        if (piece->size > static_cast<std::int64_t>(wire::FileChunkSize)) {
          fill(wire::FileChunkSize);
          const auto chunks = static_cast<std::int32_t>(wire::FileChunkCount(static_cast<std::uint64_t>(piece->size)));
          wire::Encode(wire::FileFirstChunk{counter, date, item.wirePath, chunks, buffers.data}, buffers.message);
        } else {
          fill(static_cast<std::size_t>(piece->size));
          wire::Encode(wire::FileWhole{counter, date, item.wirePath, buffers.data, piece->handle->Date(),
                                       store.Attributes(item.path)},
                       buffers.message);
          piece->handle.reset();
        }
      }
    } else if (piece->step == MiddleChunk) {
      fill(wire::FileChunkSize);
      wire::Encode(wire::FileNextChunk{counter, buffers.data}, buffers.message);
    } else {
      fill(static_cast<std::size_t>(static_cast<std::uint32_t>(remaining)));
      wire::Encode(wire::FileLastChunk{counter, buffers.data, piece->handle->Date(), store.Attributes(item.path)},
                   buffers.message);
      piece->handle.reset();
    }
    return [this, piece, generation] {
      // Dropped meanwhile (a reset, a skip): its bytes go nowhere.
      if (generation != transfer_.Generation || piece != ahead_) return;
      piece->ready = true;
      if (owed_) Deliver();
    };
  });
}

void FileSender::Deliver() {
  const std::shared_ptr<Piece> piece = std::move(ahead_);
  owed_ = false;
  if (!piece->opened) {
    // Gone or unreadable since the folders were listed: the next file goes instead.
    context_.report.Note("Not sent (cannot be read)", ShownFileName(piece->item.wirePath));
    FinishFile();
    SendFilePiece();
    return;
  }
  if (piece->shortRead) context_.report.Note("Changed while it was sent", ShownFileName(piece->item.wirePath));
  transfer_.PieceCounter += 1;
  context_.report.AddBytes(piece->bytes);
  {
    // The carrier holds the message where it lies until it is out.
    const std::shared_ptr<Buffers> buffers = std::move(piece->buffers);
    context_.sendData(buffers->message, buffers);
  }
  if (piece->step == NextFile) {
    transfer_.FileSize = piece->size;
    if (piece->size > static_cast<std::int64_t>(wire::FileChunkSize)) {
      sendHandle_ = piece->handle;
      transfer_.ChunksLeft =
          static_cast<std::int32_t>(wire::FileChunkCount(static_cast<std::uint64_t>(piece->size))) - 1;
      transfer_.FileOffset = static_cast<std::int64_t>(wire::FileChunkSize);
    } else {
      context_.report.FileDone();
      FinishFile();
    }
  } else if (piece->step == MiddleChunk) {
    transfer_.FileOffset += static_cast<std::int64_t>(wire::FileChunkSize);
    transfer_.ChunksLeft -= 1;
  } else {
    transfer_.ChunksLeft = 0;
    context_.report.FileDone();
    FinishFile();
  }
  ReadAhead();
}

void FileSender::Reset() {
  transfer_.ChunksLeft = 0;
  sendHandle_.reset();
  ahead_.reset();
  owed_ = false;
}

}  // namespace tandrel::files
