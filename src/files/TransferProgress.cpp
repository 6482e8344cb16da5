// The progress window's logic.
#include "files/TransferProgress.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "files/FileNames.h"

namespace tandrel::files {

// Keeps the state of two progress bars, a file name and a speed text in one view, and passes that
// view to the window after each change. Prepare sets the file bar's range, then NewFile and
// NewChunk advance the bars by one step per call. Position changes go through the clamping
// setters, so surplus calls leave a bar full.
std::string SpeedText(std::int64_t bytes, std::uint64_t elapsedMs, char decimalSeparator) {
  // 1048576 bytes in 1000 ms give 1048576 / 1048576 = 1, shown as 1.0000. The caller must keep
  // elapsedMs above zero.
  const long double speed = static_cast<long double>(bytes) / (static_cast<long double>(elapsedMs) * 1048.576L);
  char text[64];
  std::snprintf(text, sizeof text, "%.4Lf", speed);
  std::string result = text;
  std::replace(result.begin(), result.end(), '.', decimalSeparator);
  return result + "MB/s";
}

void TransferProgress::SetMaximum(int& maximum, int& position, std::int64_t value) {
  maximum = static_cast<int>(std::clamp<std::int64_t>(value, 0, std::numeric_limits<int>::max()));
  position = std::min(position, maximum);
}

void TransferProgress::SetPosition(int maximum, int& position, std::int64_t value) {
  position = static_cast<int>(std::clamp<std::int64_t>(value, 0, maximum));
}

void TransferProgress::Prepare(std::int32_t fileCount) {
  SetMaximum(view_.filesMaximum, view_.filesPosition, fileCount);
  SetPosition(view_.filesMaximum, view_.filesPosition, 0);
  view_.chunksVisible = false;
  view_.visible = true;
  Show();
}

void TransferProgress::NewFile(const std::string& name, std::int32_t chunkCount) {
  view_.fileName = ShownFileName(name);
  // Widened before adding, so the step cannot overflow int at the largest position.
  SetPosition(view_.filesMaximum, view_.filesPosition, std::int64_t{view_.filesPosition} + 1);
  if (chunkCount > 0) {
    SetMaximum(view_.chunksMaximum, view_.chunksPosition, chunkCount);
    // The first chunk counts as begun here, so with chunkCount 3 two NewChunk calls fill the bar.
    SetPosition(view_.chunksMaximum, view_.chunksPosition, 1);
    view_.chunksVisible = true;
  }
  Show();
}

void TransferProgress::NewChunk() {
  SetPosition(view_.chunksMaximum, view_.chunksPosition, std::int64_t{view_.chunksPosition} + 1);
  Show();
}

void TransferProgress::UpdateSpeed(std::uint64_t startTick, std::uint64_t lastTick, std::int64_t bytes) {
  // Equal ticks would divide by zero, and a smaller lastTick would wrap the unsigned difference;
  // the previous speed text stays.
  if (lastTick <= startTick) return;
  view_.speed = SpeedText(bytes, lastTick - startTick, window_ != nullptr ? window_->DecimalSeparator() : '.');
  Show();
}

void TransferProgress::Hide() {
  view_.visible = false;
  Show();
}

void TransferProgress::Show() {
  if (window_ != nullptr) window_->Refresh(view_);
}

}  // namespace tandrel::files
