// The sending side of a file transfer: the offer (after the dropped folders were listed
// on the disk worker), the folders, and SendFilePiece, which sends one data message per
// acknowledgement: a file whole up to 8 MiB, else in 8 MiB chunks, the last entry of
// FileList first. Pieces are read on the disk worker and sent when they are ready.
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
  void SendFilePiece();
  // The sender's part of ResetFileTransfer.
  void Reset();
  // Whether a piece is being read.
  bool Busy() const { return busy_; }

 private:
  struct Buffers {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> message;
  };
  void ReadPiece(int step);
  void FinishFile();

  TransferContext& context_;
  core::FileTransferState& transfer_;
  std::shared_ptr<platform::ReadableFile> sendHandle_;  // SendHandle
  std::shared_ptr<Buffers> buffers_;
  bool busy_ = false;
};

}  // namespace tandrel::files
