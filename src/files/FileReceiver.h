// The receiving side of a file transfer: the offer and its folder dialog, the folders,
// and ReceiveFilePiece for the four data messages. The name rule, the space check and
// every write run on the disk worker; a piece is acknowledged only once it is written.
// A file is written under a temporary name and put in place when complete, so an abort
// or a crash never costs the file that was there before. Putting it in place runs beside
// the next pieces (FileCommits): the last piece is answered once its bytes are written,
// and a file complete by then lands even when its transfer ends before it is placed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "files/TransferContext.h"
#include "files/TransferProgress.h"

namespace tandrel::files {

class FileReceiver {
 public:
  FileReceiver(TransferContext& context, platform::TransferDialogs& dialogs, TransferProgress& progress);

  // `title` is copied out of the offer, whose packet is released before the dialog opens,
  // and shown as ShownTitle makes it. After the user cancelled the dialog, offers from
  // that peer are refused without asking for a minute.
  void OnOffer(std::int32_t fileCount, const std::string& title);
  // The list is used where it arrived while `keeper` holds it (copied without one).
  void OnFolders(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper = {});
  // A data message, whichever carrier brought it; `count` is what it adds to BytesReceived.
  // With a `keeper`, the message's bytes stay valid for as long as it is held: the piece
  // holds it until written instead of copying the data out (up to 8 MiB the loop need
  // not copy). Without one they are valid for the call only.
  void ReceiveFilePiece(std::span<const std::uint8_t> message, std::int64_t count,
                        std::shared_ptr<const void> keeper = {});
  // The receiver's part of ResetFileTransfer: a file being received is dropped.
  void Reset();
  bool Busy() const { return busy_; }

 private:
  struct Target;
  struct Piece;
  struct Outcome;
  struct FolderJob;
  void OnWhole(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper);
  void OnFirstChunk(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper);
  void OnNextChunk(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper);
  void OnLastChunk(std::span<const std::uint8_t> message, std::shared_ptr<const void> keeper);
  void Submit(std::shared_ptr<Piece> piece);
  void Finish(const std::shared_ptr<Piece>& piece, Outcome outcome);
  void Answer(bool next);
  // The peer sent more than it declared: the transfer ends on both sides, `why` logged.
  void Refuse(const std::string& why);
  std::string MoreFilesThanOffered() const;
  void Dispose(std::shared_ptr<platform::PartFile> part);
  // The peer whose offer the user cancelled last (by the identity and label of its
  // handshake) and when.
  struct Cancelled {
    std::uint32_t connectId = 0;
    std::string label;
    std::uint64_t at = 0;
    bool set = false;
  };
  bool CancelledLately(const Cancelled& offerer) const;

  TransferContext& context_;
  core::FileTransferState& transfer_;
  platform::TransferDialogs& dialogs_;
  TransferProgress& progress_;
  std::shared_ptr<Target> target_;
  std::shared_ptr<platform::PartFile> receiveHandle_;  // ReceiveHandle
  bool replaceOnCommit_ = false;
  // What the offer and the open file's first chunk declared, and how much of it came.
  std::int32_t filesBegun_ = 0;
  std::int32_t chunksDeclared_ = 0;
  std::int32_t chunksTaken_ = 0;
  bool busy_ = false;  // a piece is on the disk worker, or its space question is open
  Cancelled cancelled_;  // kept across transfers and connections
};

}  // namespace tandrel::files
