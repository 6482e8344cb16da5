// Reading the CLIPBOARD selection from whichever program owns it, on a thread of its own
// with a connection of its own: the owner's targets, then each wanted target (large ones
// incrementally), converted to the payload's formats. An owner that does not answer within
// the answer time is given up. Nothing here touches the program's loop: the results go to
// the given functions, called on the reader's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/Platform.h"

namespace tandrel::platform::linux_desktop {

class ClipboardConnection;

class ClipboardReader {
 public:
  using OfferDone = std::function<void(bool answered, ClipboardOffer offer)>;
  using DataDone = std::function<void(ClipboardRead read)>;

  // "" for $DISPLAY. `answerMs`: how long one answer of the owner is waited for.
  ClipboardReader(const std::string& displayName, int answerMs = 3000);
  // Ends a wait under way and the thread; reads not answered yet are dropped.
  ~ClipboardReader();
  ClipboardReader(const ClipboardReader&) = delete;
  ClipboardReader& operator=(const ClipboardReader&) = delete;

  // Reads are answered one after the other, in the order asked. The offer's registered
  // formats carry their names with id 0. Without a display every read is unanswered.
  void ReadOffer(OfferDone done);
  void ReadData(std::vector<ClipboardFormat> formats, std::uint64_t limit, DataDone done);

 private:
  struct Job {
    bool offer = true;
    std::vector<ClipboardFormat> formats;
    std::uint64_t limit = 0;
    OfferDone offerDone;
    DataDone dataDone;
  };
  void Queue(Job job);
  void Run();
  void Answer(Job& job);

  const int answerMs_;
  std::unique_ptr<ClipboardConnection> x_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::atomic<bool> stop_ = false;
  unsigned nextProperty_ = 0;  // which of its properties the next read uses
  std::thread thread_;
};

}  // namespace tandrel::platform::linux_desktop
