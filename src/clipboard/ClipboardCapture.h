// Clipboard capture and send: when input changes hands, or the peer asks, a clipboard that
// changed since it was last sent or received goes to the peer as one payload on the
// clipboard channel, holding the formats that make sense on another computer, within the
// size limit. A copied list of files goes to the file transfer instead.
//
// Reading the clipboard waits on the program that owns it, which may be slow or never
// answer, so a capture runs beside the loop: the offer and then the data are asked for, and
// their answers come later as loop events. Input keeps flowing meanwhile; the payload goes
// out when it is complete, to whoever is CurrentPeer then. An owner that does not answer
// within OwnerTimeoutMs is given up: nothing is sent and a log line says so. A newer
// capture replaces one that still waits; the older one's answers are dropped.
//
// While connected with sharing on, a clipboard that another program takes is read at once
// and packed, up to ReadAheadBytes, and held: the hand-over then sends it without asking
// its owner again, so text is on the other computer moments after the pointer. A
// hand-over while that read still runs adopts it. A larger clipboard, or one that changed
// since, is read at the hand-over as before.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/Log.h"
#include "files/FileWorker.h"
#include "core/RunState.h"
#include "net/Transport.h"
#include "platform/Platform.h"
#include "wire/ClipboardPayload.h"

namespace tandrel::clipboard {

// The registered format names shared while custom formats are not allowed; compared
// ignoring the case of ASCII letters.
extern const std::array<std::string_view, 25> ShareableCustomFormats;

// Whether a format of this computer's clipboard is worth sending: standard formats except
// those that only make sense here or that another format carries better; registered
// formats all, or with `skipCustomClip` only the listed names.
bool IsShareableFormat(const platform::ClipboardFormat& format, bool skipCustomClip);

// What the capture asks of the rest of the program. Unset hooks do nothing.
struct CaptureHooks {
  // The clipboard holds copied files: the file transfer offers them.
  std::function<void(const std::vector<std::string>& files)> TakeCopiedFiles;
  // Runs an answer from the platform as an entry point of the loop (so that what it
  // changed is shown). Unset: the answer runs as it is.
  std::function<void(const std::function<void()>& work)> EntryPoint;
};

class ClipboardCapture {
 public:
  static constexpr int OwnerTimeoutMs = 3000;
  // The data may take long to come when it is large; the platform itself gives up on an
  // owner that stops answering (a few seconds per answer), so this is the last resort.
  static constexpr int DataTimeoutMs = 60000;
  // The most a clipboard read ahead of the hand-over may hold (the payload's data).
  static constexpr std::uint32_t ReadAheadBytes = 4u << 20;

  ClipboardCapture(core::RunState& state, core::Log& log, net::Transport& transport,
                   platform::Platform& platform);
  ~ClipboardCapture();
  ClipboardCapture(const ClipboardCapture&) = delete;
  ClipboardCapture& operator=(const ClipboardCapture&) = delete;

  void SetHooks(CaptureHooks hooks) { hooks_ = std::move(hooks); }

  // Starts a capture when the clipboard's sequence number differs from
  // LastClipboardSequence, and stores the number at once: a clipboard that was too big,
  // had nothing to share or whose owner did not answer is not read again until it changes.
  // Returns at once; never waits on the clipboard's owner.
  void SendClipboardIfChanged();
  // The peer asks for the clipboard (ChannelWindow sub-command 5): answered only while this
  // computer's input is forwarded to it, else refused with a log line.
  void ClipboardRequest();
  // The input is this computer's again: a clipboard found too big meanwhile is told of now.
  void InputReturned();

  // Another program took the clipboard: read it ahead of the hand-over. Unless it is the
  // clipboard last sent or received, there is no connection, sharing is off or a capture
  // for a hand-over is under way (that one goes on; the hand-over after it reads anew).
  void ClipboardChanged();

  // A capture waits for the clipboard's owner.
  bool Capturing() const { return capturing_; }
  // A clipboard read ahead is packed and held, ready for the next hand-over.
  bool HoldsReadAhead() const { return ahead_.has_value(); }
  // A captured payload is being packed on the worker and is not sent yet.
  bool Packing() const { return !writer_.Idle(); }

 private:
  // What a read ahead was made under: it stands for the clipboard only while these hold.
  struct Terms {
    std::uint32_t sequence = 0;
    std::int32_t askClip = 0;
    bool skipCustomClip = false;
    bool operator==(const Terms&) const = default;
  };
  struct Ahead {
    Terms terms;
    net::Message message;
    std::size_t length = 0;
  };
  struct Piece {
    net::Message message;
    std::size_t length = 0;
  };

  Terms CurrentTerms(std::uint32_t sequence) const;
  // The limit the settings give a payload.
  std::uint32_t WholeLimit() const;
  // A read ahead made under these terms is held, or is still being read or packed.
  bool Holds(const Terms& terms) const;
  bool ReadingAhead(const Terms& terms) const;
  // Starts a capture of the clipboard: sent when complete, or (`send` false) read ahead.
  void CaptureAndSendClipboard(bool send);
  void OnOffer(bool answered, platform::ClipboardOffer offer);
  void OnData(platform::ClipboardRead read);
  void Pack(std::shared_ptr<const platform::ClipboardRead> read, std::vector<const platform::ClipboardData*> candidates);
  // A packed payload of capture `generation`: sent, held as the read ahead, or dropped.
  void Deliver(std::uint64_t generation, bool send, net::Message message, std::size_t length);
  // Sends a payload (or, with `piece`, a piece of one) after those still being packed, so
  // that payloads go out in order.
  void SendInTurn(net::Message message, std::size_t length, bool piece = false);
  // Both computers announced large clipboards: a payload in pieces, a notice when too big.
  bool PeerTakesPieces() const;
  // Packs a payload of `size` bytes, more than one message of `largest` carries, in pieces.
  void PackPieces(std::shared_ptr<const platform::ClipboardRead> read, wire::ClipboardPayload payload,
                  std::size_t size, std::size_t largest);
  // The current capture's payload goes to the peer when complete.
  bool Sends() const { return sendGeneration_ == generation_; }
  // More than can be sent (`size` bytes, or more when `atLeast`): read again with the whole
  // limit when the read was ahead and the hand-over has come; else, for a hand-over's
  // payload, `line` in the log and the user told (TellTooBig).
  void OnTooBig(std::uint64_t size, bool atLeast, const std::string& line);
  void TellTooBig(std::uint64_t size, bool atLeast);
  void ShowTooBig();
  void AwaitOwner(int timeoutMs);
  void GiveUp();
  void End();
  // Wraps a step of the current capture for the platform to call later: dropped when the
  // capture has ended or been replaced, or this object is gone.
  template <typename... Args, typename Step>
  std::function<void(Args...)> Later(Step step);

  core::RunState& state_;
  core::Log& log_;
  net::Transport& transport_;
  platform::Platform& platform_;
  CaptureHooks hooks_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  std::uint64_t generation_ = 0;
  bool capturing_ = false;
  std::uint64_t sendGeneration_ = 0;   // the capture whose payload is sent when complete
  std::uint64_t aheadGeneration_ = 0;  // the last capture that read ahead
  Terms aheadTerms_;                   // and what it read under
  std::uint64_t packing_ = 0;          // the capture whose payload is being packed away from the loop
  std::uint32_t limit_ = 0;            // what the current capture may read
  std::optional<Ahead> ahead_;
  std::unique_ptr<platform::Timer> deadline_;
  // Large payloads are written into their message here, away from the loop; while one
  // is, later payloads queue behind it, so they go out in order.
  files::FileWorker writer_;
  int writing_ = 0;
  bool tooBigUntold_ = false;  // a clipboard too big to send, not yet shown to this user
};

}  // namespace tandrel::clipboard
