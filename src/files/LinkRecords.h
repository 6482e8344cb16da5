// The sealed data link's records, each sealed and opened by its own count, so that the
// records of one frame are worked on side by side by a few threads beside the loop.
//
// A record is sealed by net::StreamRecordKey under one direction's key and its count: the
// records a StreamCipher makes one after another, made here in any order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "net/SecureChannel.h"

namespace tandrel::files {

// One direction's key: net::StreamRecordKey, named RecordKey here (files/FileLink.h).
using RecordKey = net::StreamRecordKey;

// A few threads that run tasks in the order given, each on whichever thread is free. They
// give way to the loop. Destroying the workers waits for the tasks under way (a record
// each) and drops the others.
class RecordWorkers {
 public:
  explicit RecordWorkers(std::size_t threads);
  ~RecordWorkers();
  RecordWorkers(const RecordWorkers&) = delete;
  RecordWorkers& operator=(const RecordWorkers&) = delete;

  // Two to four: the machine's cores are shared by both directions and the two programs of
  // a pair that runs on one computer.
  static std::size_t DefaultThreads();
  // Queues `task`; false when no thread could be started (nothing was queued: the caller
  // then does the work itself).
  bool Submit(std::function<void()> task);

 private:
  void Main();

  std::size_t wanted_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The records of one run of plaintext (a frame: its length then its message; or the
// client's proof), laid out as they go on the wire: each [4-byte little-endian sealed
// length][ciphertext][tag], all of MaxPlaintext but the last. Shared by the loop, which
// writes the records out in order as they are ready, and the workers that seal them.
struct SealedRun {
  static constexpr std::size_t MaxPlaintext = 65536;
  static constexpr std::size_t RecordOverhead = 4 + RecordKey::TagSize;

  // The run's plaintext: `head` (at most 16 bytes), then `rest`, which stays valid while
  // `keeper` is held, or was copied into the wire at once (`laidOut`).
  SealedRun(std::shared_ptr<const RecordKey> key, std::uint64_t firstCount, std::span<const std::uint8_t> head,
            std::span<const std::uint8_t> rest, std::shared_ptr<const void> keeper);

  std::size_t Records() const { return records; }
  std::size_t WireSize() const { return plaintext + records * RecordOverhead; }
  std::size_t RecordWireSize(std::size_t record) const;
  // Makes room for the wire (not for a run laid out already), then seals record `record`
  // and marks it sealed; any thread, once per record.
  void Allocate(std::unique_ptr<std::uint8_t[]> spare, std::size_t spareCapacity);
  void SealRecord(std::size_t record);
  // A worker's share: records taken one by one from `next` until none is left or the run
  // was abandoned; after each, `wake` if the loop waits for one.
  void Work();
  bool Sealed(std::size_t record) const { return sealed[record].load(); }

  std::shared_ptr<const RecordKey> key;
  std::uint64_t first = 0;
  std::size_t plaintext = 0;
  std::size_t records = 0;
  std::uint8_t head[16] = {};
  std::size_t headSize = 0;
  std::span<const std::uint8_t> rest;
  std::shared_ptr<const void> keeper;
  bool laidOut = false;
  std::unique_ptr<std::uint8_t[]> wire;
  std::size_t wireCapacity = 0;
  std::unique_ptr<std::atomic<bool>[]> sealed;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> waiting{false};    // the loop waits for a record not sealed yet
  std::atomic<bool> abandoned{false};  // its connection closed: the records left are skipped
  std::function<void()> wake;          // posts the loop's next step; set before any worker starts
};

// The records of one frame coming in, opened in place in the frame's buffer by the
// workers while the loop reads the next ones.
struct OpeningFrame {
  OpeningFrame(std::shared_ptr<const RecordKey> key, std::shared_ptr<std::uint8_t[]> buffer);
  // Opens one record (its ciphertext at `at` in the buffer, its tag apart) and counts it
  // done; `wake` once the last one the loop waits for is done, or at once when it failed.
  void Open(std::size_t at, std::size_t size, std::uint64_t count, const std::uint8_t (&tag)[RecordKey::TagSize]);

  std::shared_ptr<const RecordKey> key;
  std::shared_ptr<std::uint8_t[]> buffer;  // released by the loop once every record opened
  std::uint8_t* bytes = nullptr;
  std::atomic<int> pending{0};         // records handed to the workers, not yet opened
  std::atomic<bool> waiting{false};    // the loop has read the whole frame and waits
  std::atomic<bool> failed{false};
  std::atomic<bool> abandoned{false};
  std::function<void()> wake;
};

}  // namespace tandrel::files
