// Name lookups on worker threads, answered through the loop.
#include "net/NameLookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>
#include <system_error>
#include <thread>

namespace tandrel::net {

// Resolves a name on a detached thread and posts the result to the loop, where Finish compares
// lookup numbers before calling the stored answer. Worker and posted work reach this object only
// through the shared state, whose two pointers the destructor clears.
NameLookup::NameLookup(platform::EventLoop& loop) : shared_(std::make_shared<Shared>()) {
  shared_->loop = &loop;
  shared_->owner = this;
}

NameLookup::~NameLookup() {
  // Waits out a worker that is just posting; work already posted then finds no owner.
  std::lock_guard lock(shared_->mutex);
  shared_->loop = nullptr;
  shared_->owner = nullptr;
}

std::optional<std::uint32_t> NameLookup::ReadNumeric(const std::string& text) {
  in_addr address{};
  if (inet_pton(AF_INET, text.c_str(), &address) != 1) return std::nullopt;
  return address.s_addr;
}

std::optional<std::uint32_t> NameLookup::SystemResolver(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // One socket type, so that an address is not listed once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return std::nullopt;
  std::optional<std::uint32_t> host;
  for (const addrinfo* entry = found; entry != nullptr && !host; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET && entry->ai_addr != nullptr)
      host = reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr;
  }
  freeaddrinfo(found);
  return host;
}

void NameLookup::Start(const std::string& name, Answer answer) {
  Cancel();
  // Cancel has already counted up: from 4, it makes 5 and this lookup is 6.
  const std::uint64_t lookup = ++current_;
  answer_ = std::move(answer);
  auto deliver = [shared = shared_, lookup](std::optional<std::uint32_t> host) {
    // Held across Post, so the loop pointer cannot be cleared between the check and its use.
    std::lock_guard lock(shared->mutex);
    if (shared->loop == nullptr) return;
    shared->loop->Post([shared, lookup, host] {
      if (shared->owner != nullptr) shared->owner->Finish(lookup, host);
    });
  };
  try {
    // The thread gets its own copies of resolver and name, as it may outlive both.
    std::thread([resolver = resolver_, name, deliver] { deliver(resolver(name)); }).detach();
  } catch (const std::system_error&) {
    deliver(std::nullopt);  // no thread to be had: the name cannot be resolved now
  }
}

void NameLookup::Cancel() {
  ++current_;
  answer_ = nullptr;
}

void NameLookup::Finish(std::uint64_t lookup, std::optional<std::uint32_t> host) {
  if (lookup != current_ || !answer_) return;  // cancelled, or an older lookup's answer
  // Moved out before the call, so an answer that calls Start again does not lose the new one.
  Answer answer = std::move(answer_);
  answer_ = nullptr;
  answer(host);
}

}  // namespace tandrel::net
