// The sending side of a file transfer.
#include "files/FileSender.h"

#include <algorithm>

#include "files/FileNames.h"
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

// What listing the dropped paths found: the items to send, and the names that cannot
// travel because a backslash in them would read as a separator on the other side.
struct Listing {
  std::vector<core::SourceItem> folders;
  std::vector<core::SourceItem> files;
  std::vector<std::string> unsendable;
};

// Adds `path` under its travelling name (relative to `base`), unless it cannot travel.
void Add(std::vector<core::SourceItem>& items, const std::string& path, const std::string& base,
         Listing& listing) {
  std::string relative = path.substr(std::min(base.size(), path.size()));
  if (relative.find('\\') != std::string::npos || relative.empty()) {
    listing.unsendable.push_back(path);
    return;
  }
  std::replace(relative.begin(), relative.end(), '/', '\\');
  items.push_back({path, relative});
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
      store.ListTree(path, folders, files);
      for (const std::string& folder : folders) Add(listing.folders, folder, base, listing);
      for (const std::string& file : files) Add(listing.files, file, base, listing);
    } else {
      Add(listing.files, path, base, listing);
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
      for (const std::string& path : listing->unsendable)
        context_.log.LogLine("Not sent, a backslash in its name: " + path);
      transfer_.Scanning = false;
      transfer_.FolderList = std::move(listing->folders);
      transfer_.FileList = std::move(listing->files);
      transfer_.FilesLeft = static_cast<std::int32_t>(transfer_.FileList.size());
      transfer_.ChunksLeft = 0;
      std::vector<std::uint8_t> offer;
      if (wire::Encode(wire::FileOffer{transfer_.FilesLeft, title}, offer)) context_.sendControl(offer);
      transfer_.PieceCounter = 0;
    };
  });
}

void FileSender::OnAccept() {
  transfer_.ChunksLeft = 0;
  sendHandle_.reset();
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
}

void FileSender::OnNext() {
  // Stop-and-wait: one acknowledgement per piece. One that comes while the next piece
  // is still being read answers nothing.
  if (busy_) return;
  SendFilePiece();
}

void FileSender::OnSkip() {
  if (busy_) return;
  if (transfer_.ChunksLeft != 0) {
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
  if (busy_) return;
  transfer_.PieceCounter += 1;
  if (transfer_.ChunksLeft == 1 && sendHandle_) {
    ReadPiece(LastChunk);
  } else if (transfer_.ChunksLeft >= 2 && sendHandle_) {
    ReadPiece(MiddleChunk);
  } else if (transfer_.FilesLeft > 0 && !transfer_.FileList.empty()) {
    ReadPiece(NextFile);
  } else {
    context_.abort();  // no file left: the normal end of a transfer
  }
}

void FileSender::ReadPiece(int step) {
  // Everything the worker needs is copied into the job; the handle and the buffers are
  // the worker's until the result comes back (busy_ keeps the loop off them).
  struct Read {
    bool opened = true;
    bool shortRead = false;
    std::shared_ptr<platform::ReadableFile> handle;
    std::int64_t size = 0;
  };
  const core::SourceItem item = transfer_.FileList.empty() ? core::SourceItem{} : transfer_.FileList.back();
  const std::int32_t counter = transfer_.PieceCounter;
  const std::int64_t remaining = transfer_.FileSize - transfer_.FileOffset;
  const std::uint64_t generation = transfer_.Generation;
  platform::FileStore& store = context_.store;
  busy_ = true;
  context_.worker.Submit([this, &store, step, item, counter, remaining, generation, handle = sendHandle_,
                          buffers = buffers_] {
    auto read = std::make_shared<Read>();
    read->handle = handle;
    auto fill = [&](std::size_t count) {
      buffers->data.assign(count, 0);
      // A file that shrank since it was opened is padded: every message keeps its length.
      if (read->handle->Read(buffers->data) != count) read->shortRead = true;
    };
    if (step == NextFile) {
      read->handle = std::shared_ptr<platform::ReadableFile>(store.OpenRead(item.path));
      if (!read->handle) {
        read->opened = false;
      } else {
        read->size = read->handle->Size();
        const std::int64_t date = read->handle->Date();
        if (read->size > static_cast<std::int64_t>(wire::FileChunkSize)) {
          fill(wire::FileChunkSize);
          const auto chunks = static_cast<std::int32_t>(wire::FileChunkCount(static_cast<std::uint64_t>(read->size)));
          wire::Encode(wire::FileFirstChunk{counter, date, item.wirePath, chunks, buffers->data}, buffers->message);
        } else {
          fill(static_cast<std::size_t>(read->size));
          wire::Encode(wire::FileWhole{counter, date, item.wirePath, buffers->data, read->handle->Date(),
                                       store.Attributes(item.path)},
                       buffers->message);
          read->handle.reset();
        }
      }
    } else if (step == MiddleChunk) {
      fill(wire::FileChunkSize);
      wire::Encode(wire::FileNextChunk{counter, buffers->data}, buffers->message);
    } else {
      fill(static_cast<std::size_t>(static_cast<std::uint32_t>(remaining)));
      wire::Encode(wire::FileLastChunk{counter, buffers->data, read->handle->Date(), store.Attributes(item.path)},
                   buffers->message);
      read->handle.reset();
    }
    return [this, read, step, item, generation, buffers] {
      if (generation != transfer_.Generation) return;
      busy_ = false;
      if (!read->opened) {
        // Gone or unreadable since the folders were listed: the next file goes instead.
        context_.log.LogLine("Not sent, cannot be read: " + item.path);
        transfer_.PieceCounter -= 1;
        FinishFile();
        SendFilePiece();
        return;
      }
      if (read->shortRead) context_.log.LogLine("Changed while it was sent: " + item.path);
      context_.sendData(buffers->message);
      if (step == NextFile) {
        transfer_.FileSize = read->size;
        if (read->size > static_cast<std::int64_t>(wire::FileChunkSize)) {
          sendHandle_ = read->handle;
          transfer_.ChunksLeft =
              static_cast<std::int32_t>(wire::FileChunkCount(static_cast<std::uint64_t>(read->size))) - 1;
          transfer_.FileOffset = static_cast<std::int64_t>(wire::FileChunkSize);
        } else {
          FinishFile();
        }
      } else if (step == MiddleChunk) {
        transfer_.FileOffset += static_cast<std::int64_t>(wire::FileChunkSize);
        transfer_.ChunksLeft -= 1;
      } else {
        transfer_.ChunksLeft = 0;
        FinishFile();
      }
    };
  });
}

void FileSender::Reset() {
  transfer_.ChunksLeft = 0;
  sendHandle_.reset();
  busy_ = false;
  // A piece still being read for the old transfer keeps its own buffers.
  buffers_ = std::make_shared<Buffers>();
}

}  // namespace tandrel::files
