// Turning the server's name into an IPv4 address without holding up the loop: a dotted
// address is read at once; any other name is resolved on a worker thread, whose answer
// comes back through the loop.
//
// The worker holds only state it shares with this object, never the object itself, so
// destroying it while a lookup runs is safe: the late answer is dropped. A resolver that
// never returns costs a parked thread, not the loop. One lookup at a time: starting a new
// one, or cancelling, drops the answer of the one before.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Platform.h"

namespace tandrel::net {

class NameLookup {
 public:
  // Resolves a name to an IPv4 address (network byte order), blocking; runs on a worker.
  using Resolver = std::function<std::optional<std::uint32_t>(const std::string& name)>;
  // Receives the answer on the loop's thread; nothing when the name cannot be resolved.
  using Answer = std::function<void(std::optional<std::uint32_t> host)>;

  explicit NameLookup(platform::EventLoop& loop);
  ~NameLookup();
  NameLookup(const NameLookup&) = delete;
  NameLookup& operator=(const NameLookup&) = delete;

  // The system's resolver (getaddrinfo) unless replaced, as tests do to script a slow one.
  void SetResolver(Resolver resolver) { resolver_ = std::move(resolver); }

  // A dotted IPv4 address ("10.0.0.5"), read without any lookup.
  static std::optional<std::uint32_t> ReadNumeric(const std::string& text);
  static std::optional<std::uint32_t> SystemResolver(const std::string& name);

  // Starts resolving `name`; `answer` runs later on the loop's thread, from posted work,
  // unless Cancel() or another Start() comes first.
  void Start(const std::string& name, Answer answer);
  void Cancel();

 private:
  // Shared with the workers. `loop` is cleared, under the mutex, when this object goes,
  // so no worker posts to a loop that may be gone; `owner` is read and written on the
  // loop's thread only.
  struct Shared {
    std::mutex mutex;
    platform::EventLoop* loop = nullptr;
    NameLookup* owner = nullptr;
  };
  void Finish(std::uint64_t lookup, std::optional<std::uint32_t> host);

  std::shared_ptr<Shared> shared_;
  Resolver resolver_ = SystemResolver;
  std::uint64_t current_ = 0;  // the lookup whose answer is awaited
  Answer answer_;
};

}  // namespace tandrel::net
