// The data link's records laid out and worked on by their count, and the threads that do it.
#include "files/LinkRecords.h"

#include <algorithm>
#include <cstring>

#include "core/BackgroundThread.h"

namespace tandrel::files {

namespace {


void WriteLength(std::uint8_t* into, std::size_t length) {
  const auto value = static_cast<std::uint32_t>(length);
  into[0] = static_cast<std::uint8_t>(value);
  into[1] = static_cast<std::uint8_t>(value >> 8);
  into[2] = static_cast<std::uint8_t>(value >> 16);
  into[3] = static_cast<std::uint8_t>(value >> 24);
}

}  // namespace

RecordWorkers::RecordWorkers(std::size_t threads) : wanted_(std::max<std::size_t>(threads, 1)) {}

RecordWorkers::~RecordWorkers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    tasks_.clear();
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::size_t RecordWorkers::DefaultThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 2, 4);
}

bool RecordWorkers::Submit(std::function<void()> task) {
  while (threads_.size() < wanted_) {
    std::thread thread;
    if (!core::StartGivingWay(thread, [this] { Main(); })) break;
    threads_.push_back(std::move(thread));
  }
  if (threads_.empty()) return false;
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void RecordWorkers::Main() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

SealedRun::SealedRun(std::shared_ptr<const RecordKey> runKey, std::uint64_t firstCount,
                     std::span<const std::uint8_t> runHead, std::span<const std::uint8_t> runRest,
                     std::shared_ptr<const void> runKeeper)
    : key(std::move(runKey)), first(firstCount), keeper(std::move(runKeeper)) {
  headSize = std::min(runHead.size(), sizeof head);
  std::memcpy(head, runHead.data(), headSize);
  plaintext = headSize + runRest.size();
  records = (plaintext + MaxPlaintext - 1) / MaxPlaintext;
  sealed = std::make_unique<std::atomic<bool>[]>(records);
  if (keeper) {
    rest = runRest;
    return;
  }
  // Not held by its sender: copied now, each record's plaintext where it is sealed.
  laidOut = true;
  wireCapacity = WireSize();
  wire.reset(new std::uint8_t[wireCapacity]);
  for (std::size_t record = 0; record < records; ++record) {
    std::uint8_t* into = wire.get() + record * (MaxPlaintext + RecordOverhead) + 4;
    const std::size_t from = record * MaxPlaintext;
    const std::size_t size = std::min(MaxPlaintext, plaintext - from);
    const std::size_t headPart = from < headSize ? std::min(size, headSize - from) : 0;
    if (headPart > 0) std::memcpy(into, head + from, headPart);
    if (size > headPart) std::memcpy(into + headPart, runRest.data() + (from + headPart - headSize), size - headPart);
  }
}

std::size_t SealedRun::RecordWireSize(std::size_t record) const {
  return std::min(MaxPlaintext, plaintext - record * MaxPlaintext) + RecordOverhead;
}

void SealedRun::Allocate(std::unique_ptr<std::uint8_t[]> spare, std::size_t spareCapacity) {
  if (laidOut) return;
  if (spare && spareCapacity >= WireSize()) {
    wire = std::move(spare);
    wireCapacity = spareCapacity;
  } else {
    // Not zeroed: every byte is written by the record that holds it.
    wireCapacity = WireSize();
    wire.reset(new std::uint8_t[wireCapacity]);
  }
}

void SealedRun::SealRecord(std::size_t record) {
  std::uint8_t* at = wire.get() + record * (MaxPlaintext + RecordOverhead);
  const std::size_t from = record * MaxPlaintext;
  const std::size_t size = std::min(MaxPlaintext, plaintext - from);
  WriteLength(at, size + RecordKey::TagSize);
  std::uint8_t* into = at + 4;
  if (laidOut) {
    key->Seal(first + record, std::span<const std::uint8_t>(into, size), into);
  } else if (from < headSize) {
    // The head and the start of the rest are one record: put together, then sealed in place.
    const std::size_t headPart = std::min(size, headSize - from);
    std::memcpy(into, head + from, headPart);
    std::memcpy(into + headPart, rest.data(), size - headPart);
    key->Seal(first + record, std::span<const std::uint8_t>(into, size), into);
  } else {
    key->Seal(first + record, rest.subspan(from - headSize, size), into);
  }
  sealed[record].store(true, std::memory_order_seq_cst);
}

void SealedRun::Work() {
  for (;;) {
    const std::size_t record = next.fetch_add(1);
    if (record >= records || abandoned.load()) return;
    SealRecord(record);
    if (waiting.exchange(false)) wake();
  }
}

OpeningFrame::OpeningFrame(std::shared_ptr<const RecordKey> frameKey, std::shared_ptr<std::uint8_t[]> frameBuffer)
    : key(std::move(frameKey)), buffer(std::move(frameBuffer)), bytes(buffer.get()) {}

void OpeningFrame::Open(std::size_t at, std::size_t size, std::uint64_t count,
                        const std::uint8_t (&tag)[RecordKey::TagSize]) {
  const bool opened = abandoned.load() || key->Open(count, std::span<std::uint8_t>(bytes + at, size), tag);
  if (!opened) failed.store(true);
  // The last use of the frame's bytes here is before the count goes down: the loop may
  // hand the frame over as soon as it reads none pending.
  const int left = pending.fetch_sub(1) - 1;
  if (!opened) {
    // At once, whether the loop waits or still reads: the link closes on it.
    waiting.store(false);
    wake();
  } else if (left == 0 && waiting.exchange(false)) {
    wake();
  }
}

}  // namespace tandrel::files
