// The logic of the progress window `TFormProgress`: the two bars, the file name and the
// speed text, kept in a view that the window shows. Bars behave as the toolkit's do: a
// position is clamped to 0..maximum, and a lower maximum pulls the position down.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Platform.h"

namespace tandrel::files {

// "12.5000MB/s": bytes per millisecond divided by 1048.576, four decimals, the given
// decimal separator, no thousands separators.
std::string SpeedText(std::int64_t bytes, std::uint64_t elapsedMs, char decimalSeparator);

class TransferProgress {
 public:
  // `window` may be null (no window to show; the view is still kept).
  explicit TransferProgress(platform::ProgressWindow* window) : window_(window) {}

  // An offer was accepted: the first bar counts `fileCount` files from 0, the second
  // is hidden, the window shows.
  void Prepare(std::int32_t fileCount);
  // A file begins: its path as it arrived (shown with this computer's separator);
  // `chunkCount` is 0 for a whole file.
  void NewFile(const std::string& name, std::int32_t chunkCount);
  void NewChunk();
  void UpdateSpeed(std::uint64_t startTick, std::uint64_t lastTick, std::int64_t bytes);
  void Hide();

  const platform::ProgressView& View() const { return view_; }

 private:
  static void SetMaximum(int& maximum, int& position, std::int64_t value);
  static void SetPosition(int maximum, int& position, std::int64_t value);
  void Show();

  platform::ProgressWindow* window_;
  platform::ProgressView view_;
};

}  // namespace tandrel::files
