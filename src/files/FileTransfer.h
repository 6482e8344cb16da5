// A file transfer between the two computers: the ChannelFile handler, the start of an
// outgoing transfer (a drop or a copied file list), ButtonAbortClick and
// ResetFileTransfer, which ends a transfer on this side whichever way it ends. The sender
// and the receiver do the rest; the disk work runs on a worker of this object's own.
//
// Everything here runs on the loop's thread. The folder dialog and the space question are
// modal and may re-enter the ChannelFile handler; a message's data is copied before either
// opens. Destroying this object while the worker writes is safe: the worker finishes the
// piece under way and every later result is dropped; files already answered as received
// are put in place before it is gone.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/Log.h"
#include "core/RunState.h"
#include "files/FileCommits.h"
#include "files/FileReceiver.h"
#include "files/FileSender.h"
#include "files/FileWorker.h"
#include "files/TransferContext.h"
#include "files/TransferLog.h"
#include "files/TransferProgress.h"
#include "net/ReceivedPacket.h"
#include "platform/Platform.h"

namespace tandrel::files {

class FileTransfer {
 public:
  // Sends a message to the peer on ChannelFile, reliably (nothing while there is none).
  // With a `keeper`, which keeps the bytes valid while it is held, the carrier holds them
  // instead of copying them; without one they are valid for the call only.
  using Send = std::function<void(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper)>;
  // Sends a data message on the data link (holding `keeper` likewise); false when the
  // link cannot carry it now.
  using SendFrame = std::function<bool(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper)>;

  FileTransfer(core::RunState& state, core::Log& log, Send send, platform::EventLoop& loop,
               platform::FileStore& store, platform::TransferDialogs& dialogs, platform::ProgressWindow* progress);
  ~FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // Files dropped on the capture overlay.
  void FormDropFiles(const std::vector<std::string>& paths);
  // The clipboard holds copied files.
  void TakeCopiedFiles(const std::vector<std::string>& paths);
  // The data link: while it takes a data message, ChannelFile does not carry it.
  void SetDataLink(SendFrame sendFrame) { sendFrame_ = std::move(sendFrame); }
  // Handler of ChannelFile packets.
  void OnFilePacket(net::ReceivedPacket& packet);
  // A message on ChannelFile (or, later, a frame of the data link): its bytes, and the
  // packet that holds them (released as soon as nothing more is read from it), if any.
  void OnFileMessage(std::span<const std::uint8_t> message, net::ReceivedPacket* packet);
  // A complete frame of the data link: its message and the frame's length (what it adds
  // to BytesReceived), and what keeps its bytes valid (see ReceiveFilePiece). Only the
  // four data messages are taken from the link.
  void OnDataFrame(std::span<const std::uint8_t> message, std::int64_t frameLength,
                   std::shared_ptr<const void> keeper = {});
  // The user's Abort: ends the transfer here and tells the peer.
  void ButtonAbortClick();
  // Ends the transfer here because the connection or the data link is gone.
  void ResetFileTransfer();

  // What the focus switch asks.
  bool TargetFolderDialogOpen() const { return state_.Transfer.SelectingFolder; }
  bool OutgoingFilesRemain() const { return state_.Transfer.FilesLeft != 0 || state_.Transfer.Scanning; }
  bool IncomingTransferRunning() const { return state_.Transfer.ReceivingFiles; }

  const TransferProgress& Progress() const { return progress_; }
  // Whether disk work is under way or its result not yet handled, received files still
  // being put in place among it (for tests and benches).
  bool DiskBusy() const { return !worker_.Idle() || !commits_.Idle(); }
  // Whether a transfer runs either way, its folder is being chosen or its disk work goes on.
  bool Busy() const {
    return OutgoingRunning() || state_.Transfer.ReceivingFiles || state_.Transfer.SelectingFolder || DiskBusy();
  }

 private:
  bool OutgoingRunning() const;
  // The end of a transfer, logged by the caller: Reset, then FileEnd to the peer.
  void EndAndTell();
  // Ends a transfer on this side whichever way it ends, logging nothing.
  void Reset();
  void StartSending();
  void SendControl(std::span<const std::uint8_t> message);
  // The carrier of the four data messages, chosen afresh for each: the data link while it
  // takes the message, else ChannelFile.
  void SendDataMessage(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper);
  // The progress window closes once the files received are all in place.
  void HideProgressWhenPlaced();
  void OnCommitsSettled();

  core::RunState& state_;
  core::Log& log_;
  TransferLog report_;  // before context_, which refers to it
  Send send_;
  SendFrame sendFrame_;
  TransferProgress progress_;
  bool hideWhenPlaced_ = false;
  FileCommits commits_;  // outlives the worker, which hands files over to it
  FileWorker worker_;
  TransferContext context_;
  FileSender sender_;
  FileReceiver receiver_;
};

}  // namespace tandrel::files
