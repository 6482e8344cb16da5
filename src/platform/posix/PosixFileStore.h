// Files and disks on a POSIX system: the sender's reading and the receiver's safe writing
// (temporary files renamed into place, every name resolved below the target folder's
// descriptor without following links). No toolkit: the real and the test platform share it.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

#include "platform/Platform.h"

namespace tandrel::platform::posix {

// Temporary files of a file being received start with this; one left by a crash is
// removed the next time a file is received into its folder.
inline constexpr const char* PartFilePrefix = ".tandrel-part-";

// A modification time as a DOS date-time in local time (2-second steps), sign-extended
// from 32 bits; -1 when it cannot be expressed (before 1980 or after 2107).
std::int64_t DosDateFromTime(std::time_t time);
// The low 32 bits of a DOS date-time, as local time; nothing when they name no valid time.
std::optional<std::time_t> TimeFromDosDate(std::int64_t dosDate);

class PosixFileStore final : public FileStore {
 public:
  bool IsFolder(const std::string& path) override;
  void ListTree(const std::string& folder, std::vector<std::string>& folders, std::vector<std::string>& files,
                std::vector<PassedOver>& passedOver) override;
  std::unique_ptr<ReadableFile> OpenRead(const std::string& path) override;
  std::int64_t FileSize(const std::string& path) override;
  std::uint32_t Attributes(const std::string& path) override;
  std::unique_ptr<TargetFolder> OpenTarget(const std::string& folder) override;
};

}  // namespace tandrel::platform::posix
