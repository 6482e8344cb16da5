// The file transfer protocol: the ChannelFile handler, the start and the end of a transfer.
#include "files/FileTransfer.h"

#include "core/Hook.h"
#include "core/Memory.h"
#include "files/FileNames.h"
#include "wire/FileMessages.h"

namespace tandrel::files {

FileTransfer::FileTransfer(core::RunState& state, core::Log& log, Send send,
                           platform::EventLoop& loop, platform::FileStore& store,
                           platform::TransferDialogs& dialogs, platform::ProgressWindow* progress)
    : state_(state),
      log_(log),
      report_(log, state, loop),
      send_(std::move(send)),
      progress_(progress),
      commits_(
          loop,
          [this](const std::string& name, const std::string& why) {
            log_.LogLine("Not received: " + ShownFileName(name) + " (" + why + ")");
          },
          [this] { OnCommitsSettled(); }),
      worker_(loop),
      context_{state,
               log,
               report_,
               loop,
               store,
               worker_,
               commits_,
               [this](std::span<const std::uint8_t> message) { SendControl(message); },
               [this](std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper) {
                 SendDataMessage(message, std::move(keeper));
               },
               [this] { EndAndTell(); }},
      sender_(context_),
      receiver_(context_, dialogs, progress_) {}

FileTransfer::~FileTransfer() {
  // Whatever the worker still holds for this transfer is dropped with it.
  state_.Transfer.Generation += 1;
}

bool FileTransfer::OutgoingRunning() const {
  const core::FileTransferState& transfer = state_.Transfer;
  return transfer.Scanning || transfer.FilesLeft != 0 || !transfer.FolderList.empty() || sender_.Busy();
}

void FileTransfer::FormDropFiles(const std::vector<std::string>& paths) {
  // A drop while files are being sent would pull the lists from under that transfer.
  if (OutgoingRunning()) {
    log_.LogLine("Files are being sent: the drop waits for the end of that transfer");
    return;
  }
  state_.Transfer.DropList = paths;
  if (state_.Transfer.IncomingFileCount == 0 && !state_.Transfer.DropList.empty()) StartSending();
}

void FileTransfer::TakeCopiedFiles(const std::vector<std::string>& paths) {
  if (!state_.Transfer.DropList.empty()) return;  // files are queued already
  state_.Transfer.DropList = paths;
  if (!state_.Transfer.DropList.empty() && state_.Transfer.IncomingFileCount == 0) StartSending();
}

void FileTransfer::StartSending() {
  core::KeepLargeBlocks();
  sender_.StartFileTransfer();
}

void FileTransfer::OnFilePacket(net::ReceivedPacket& packet) {
  OnFileMessage(packet.Bytes(), &packet);
  packet.Release();
}

void FileTransfer::OnFileMessage(std::span<const std::uint8_t> message, net::ReceivedPacket* packet) {
  auto release = [packet] {
    if (packet != nullptr) packet->Release();
  };
  if (!state_.HandshakeDone) return release();
  const std::optional<std::uint32_t> kind = wire::PeekFileKind(message);
  if (!kind) return release();
  switch (static_cast<wire::FileKind>(*kind & 0xFF)) {
    case wire::FileKind::Offer: {
      wire::FileOffer offer;
      if (!wire::Decode(message, offer)) return release();
      const std::int32_t count = offer.FileCount;
      const std::string title(offer.Title);
      release();  // before the dialog opens
      if (state_.Transfer.ReceivingFiles) {  // a new offer ends the one running
        report_.End(TransferLog::Ending::NewOffer);
        Reset();
      }
      core::KeepLargeBlocks();
      receiver_.OnOffer(count, title);
      return;
    }
    case wire::FileKind::Accept:
      release();
      sender_.OnAccept();
      return;
    case wire::FileKind::Folders: {
      // The list is read where it arrived until its folders are made, then given back.
      std::shared_ptr<const void> keeper;
      if (packet != nullptr && !packet->Released())
        keeper = std::shared_ptr<ENetPacket>(packet->Take(), enet_packet_destroy);
      receiver_.OnFolders(message, std::move(keeper));
      return;
    }
    case wire::FileKind::Whole:
    case wire::FileKind::FirstChunk:
    case wire::FileKind::NextChunk:
    case wire::FileKind::LastChunk:
    {
      // The packet goes with the piece: its data is written from where it arrived.
      std::shared_ptr<const void> keeper;
      if (packet != nullptr && !packet->Released())
        keeper = std::shared_ptr<ENetPacket>(packet->Take(), enet_packet_destroy);
      receiver_.ReceiveFilePiece(message, static_cast<std::int64_t>(message.size()), std::move(keeper));
      return;
    }
    case wire::FileKind::Next:
      release();
      sender_.OnNext();
      return;
    case wire::FileKind::End:
      release();
      // The sender's end after the last file is the normal end; any other is a stop.
      report_.End(state_.Transfer.ReceivingFiles && report_.AllHandled() && !receiver_.Busy()
                      ? TransferLog::Ending::Finished
                      : TransferLog::Ending::ByPeer);
      Reset();
      return;
    case wire::FileKind::Skip:
      release();
      sender_.OnSkip();
      return;
    default:
      return release();
  }
}

void FileTransfer::OnDataFrame(std::span<const std::uint8_t> message, std::int64_t frameLength,
                               std::shared_ptr<const void> keeper) {
  if (!state_.HandshakeDone || message.size() < 4) return;
  // The kind as a whole int32: a frame is not a packet whose upper bytes are ignored.
  const std::uint32_t kind = static_cast<std::uint32_t>(message[0]) | static_cast<std::uint32_t>(message[1]) << 8 |
                             static_cast<std::uint32_t>(message[2]) << 16 |
                             static_cast<std::uint32_t>(message[3]) << 24;
  switch (kind) {
    case static_cast<std::uint32_t>(wire::FileKind::Whole):
    case static_cast<std::uint32_t>(wire::FileKind::FirstChunk):
    case static_cast<std::uint32_t>(wire::FileKind::NextChunk):
    case static_cast<std::uint32_t>(wire::FileKind::LastChunk):
      receiver_.ReceiveFilePiece(message, frameLength, std::move(keeper));
      return;
    default:
      return;
  }
}

void FileTransfer::ButtonAbortClick() {
  report_.End(TransferLog::Ending::Here);
  EndAndTell();
}

void FileTransfer::ResetFileTransfer() {
  // From outside the transfer: the connection or the data link is gone, or the role
  // changes (which only happens with no connection).
  report_.End(TransferLog::Ending::ConnectionLost);
  Reset();
}

void FileTransfer::EndAndTell() {
  Reset();
  SendControl(wire::EncodeFileKindOnly(wire::FileKind::End));
}

void FileTransfer::Reset() {
  core::FileTransferState& transfer = state_.Transfer;
  // A refused list or piece may have moved nothing and still left its memory at hand.
  const bool piecesMoved = transfer.PieceCounter != 0 || transfer.ReceivingFiles;
  transfer.Generation += 1;
  sender_.Reset();
  receiver_.Reset();
  transfer.ReceivingFiles = false;
  transfer.Scanning = false;
  transfer.SourceBase.clear();
  transfer.TargetFolder.clear();
  transfer.CurrentFileName.clear();
  transfer.DropList.clear();
  transfer.FolderList.clear();
  transfer.FileList.clear();
  HideProgressWhenPlaced();
  transfer.PieceCounter = 0;
  transfer.FilesLeft = 0;
  transfer.IncomingFileCount = 0;
  // The pieces' memory, kept at hand while they flowed, goes back (after whatever the
  // worker still has to do).
  core::KeepNoLargeBlocks();
  if (piecesMoved) worker_.Submit([] {
    core::ReturnFreeMemory();
    return FileWorker::Result();
  });
}

void FileTransfer::HideProgressWhenPlaced() {
  // Files answered as received may still be on their way to their names: the window
  // stays until they are there, so that a closed window means the files are in place.
  if (commits_.Idle()) {
    progress_.Hide();
    return;
  }
  hideWhenPlaced_ = true;
}

void FileTransfer::OnCommitsSettled() {
  if (!hideWhenPlaced_) return;
  hideWhenPlaced_ = false;
  // A transfer that started meanwhile has the window now.
  if (!state_.Transfer.ReceivingFiles) progress_.Hide();
}

void FileTransfer::SendControl(std::span<const std::uint8_t> message) { core::Call(send_, message, nullptr); }

void FileTransfer::SendDataMessage(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper) {
  if (sendFrame_ && sendFrame_(message, keeper)) return;
  core::Call(send_, message, std::move(keeper));
}

}  // namespace tandrel::files
