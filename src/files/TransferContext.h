// What the sender and the receiver of a file transfer share: the run state, the log and
// the transfer's own lines in it, the disk worker, the commits of received files, the
// platform's files, and the ways out to the peer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "core/Log.h"
#include "core/RunState.h"
#include "files/FileCommits.h"
#include "files/FileWorker.h"
#include "files/TransferLog.h"
#include "platform/Platform.h"

namespace tandrel::files {

struct TransferContext {
  core::RunState& state;
  core::Log& log;
  TransferLog& report;
  platform::EventLoop& loop;
  platform::FileStore& store;
  FileWorker& worker;
  // Where the disk worker hands over received files to be put in place.
  FileCommits& commits;
  // Control messages and acknowledgements: ChannelFile, reliable.
  std::function<void(std::span<const std::uint8_t>)> sendControl;
  // The four data messages, on whichever carrier is up. The carrier may hold `keeper`
  // (which keeps the bytes where they are) until they are out, instead of copying them.
  std::function<void(std::span<const std::uint8_t>, std::shared_ptr<const void> keeper)> sendData;
  // Ends the transfer on this side and tells the peer (ButtonAbortClick), logging
  // nothing: the caller has logged how it ended.
  std::function<void()> abort;
};

}  // namespace tandrel::files
