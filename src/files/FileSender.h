// The sending side of a file transfer: the offer (after the dropped folders were listed
// on the disk worker), the folders, and SendFilePiece, which sends one data message per
// acknowledgement: a file whole up to 8 MiB, else in 8 MiB chunks, the last entry of
// FileList first. Pieces are read on the disk worker, each one while the answer to the
// one before is awaited, so that an answer is met with the next piece at once. The messages
// and their order are those of reading each piece on its answer: a piece read ahead that
// an answer makes wrong (FileSkip in a chunked file, the end) is dropped unsent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "files/TransferContext.h"

namespace tandrel::files {

class FileSender {
 public:
  explicit FileSender(TransferContext& context);

  // DropList is filled and no incoming offer is known: list it, then offer it.
  void StartFileTransfer();
  void OnAccept();
  void OnNext();
  void OnSkip();
  // Sends the next piece: at once when it has been read ahead, else once it is read.
  void SendFilePiece();
  // The sender's part of ResetFileTransfer: a piece read ahead is dropped.
  void Reset();
  // Whether a piece is owed to the peer and still being read.
  bool Busy() const { return owed_; }

 private:
  struct Buffers {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> message;
  };
  struct Piece;
  // Starts reading the piece that comes next, while the answer to the last one is
  // awaited; nothing when no piece is left.
  void ReadAhead();
  // Sends the piece read ahead, which is ready and owed.
  void Deliver();
  void FinishFile();

  TransferContext& context_;
  core::FileTransferState& transfer_;
  std::shared_ptr<platform::ReadableFile> sendHandle_;  // SendHandle
  std::shared_ptr<Buffers> buffers_;
  std::shared_ptr<Buffers> spare_;  // the other set, while a carrier holds a message sent
  std::shared_ptr<Piece> ahead_;  // the next piece, read or being read
  bool owed_ = false;             // the peer asked for a piece not sent yet
};

}  // namespace tandrel::files
