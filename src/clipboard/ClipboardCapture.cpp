// Clipboard capture and send: the offer, the choice of formats, the size limit and the
// payload, each step an answer of the clipboard's owner arriving on the loop.
#include "clipboard/ClipboardCapture.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "core/Hook.h"
#include "core/Memory.h"
#include "net/Channels.h"
#include "wire/ClipboardPayload.h"
#include "wire/ClipboardPiece.h"
#include "wire/ControlRecord.h"
#include "wire/PeerExtension.h"

namespace tandrel::clipboard {

namespace {

constexpr std::uint32_t UnicodeText = 13;
constexpr std::uint32_t LastStandardFormat = 511;
// At most this many offered formats are looked at.
constexpr std::size_t MaxCandidates = 256;
// The size estimate: each format's data plus this, plus the payload's own allowance.
constexpr std::uint64_t EntryAllowance = 128;
constexpr std::uint64_t PayloadAllowance = 8;
constexpr std::uint32_t BytesPerMegabyte = 1048576;
constexpr int BalloonMs = 2000;
// Payloads from this size on are written into their message away from the loop.
constexpr std::size_t LargePayloadBytes = 1u << 20;
// The payload's bytes in each piece of a payload too large for one message: small enough
// that the receiver holds little beside the payload itself while a piece is on its way.
constexpr std::size_t PieceBytes = 4u << 20;

// Standard formats that stay here: the older forms of text and pictures that the system
// converts on demand (text travels as 13, pictures as 17), handles that mean nothing on
// another computer, the file drop list (the file transfer's), the locale.
constexpr std::array<std::uint32_t, 14> LocalOnlyFormats{1, 2, 3, 7, 8, 9, 14, 15, 16, 128, 129, 130, 131, 142};

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

bool IsPicture(const platform::ClipboardFormat& format) {
  if (format.id <= LastStandardFormat) return format.id == 2 || format.id == 8 || format.id == 17;
  for (std::string_view name : {"PNG", "JFIF", "GIF", "JPEG", "JPG"})
    if (EqualIgnoringAsciiCase(format.name, name)) return true;
  return format.name.size() > 6 && EqualIgnoringAsciiCase(std::string_view(format.name).substr(0, 6), "image/");
}

}  // namespace

const std::array<std::string_view, 25> ShareableCustomFormats{
    "PNG",
    "Rich Text Format",
    "HTML Format",
    "JFIF",
    "GIF",
    "Art::GVML ClipFormat",
    "text/html",
    "UniformResourceLocatorW",
    "Biff12",
    "Biff8",
    "Biff5",
    "XML Spreadsheet",
    "Csv",
    "HTML",
    "text/csv",
    "text/richtext",
    "Rich Text Format Without Objects",
    "RichEdit Text and Objects",
    "RTF As Text",
    "image/gif",
    "image/jpeg",
    "JPEG",
    "JPG",
    "image/png",
    "image/tiff",
};

bool IsShareableFormat(const platform::ClipboardFormat& format, bool skipCustomClip) {
  if (format.id == 0) return false;
  if (format.id <= LastStandardFormat) return std::ranges::find(LocalOnlyFormats, format.id) == LocalOnlyFormats.end();
  // Private and object-handle formats have no meaning outside their program.
  if (format.id <= wire::LastUnregisteredClipboardId) return false;
  // A registered format travels by its name; one without a name cannot be told apart.
  if (format.name.empty()) return false;
  if (!skipCustomClip) return true;
  return std::ranges::any_of(ShareableCustomFormats,
                             [&](std::string_view name) { return EqualIgnoringAsciiCase(name, format.name); });
}

ClipboardCapture::ClipboardCapture(core::RunState& state, core::Log& log, net::Transport& transport,
                                   platform::Platform& platform)
    : state_(state), log_(log), transport_(transport), platform_(platform), writer_(platform.Loop()) {
  platform_.SystemClipboard().SetChangeHandler([this] { ClipboardChanged(); });
}

ClipboardCapture::~ClipboardCapture() { platform_.SystemClipboard().SetChangeHandler(nullptr); }

template <typename... Args, typename Step>
std::function<void(Args...)> ClipboardCapture::Later(Step step) {
  return [this, alive = std::weak_ptr<int>(alive_), generation = generation_, step](Args... args) {
    if (alive.expired()) return;
    auto run = [&] {
      if (capturing_ && generation == generation_) step(std::move(args)...);
    };
    core::RunAsEntryPoint(hooks_.EntryPoint, run);
  };
}

ClipboardCapture::Terms ClipboardCapture::CurrentTerms(std::uint32_t sequence) const {
  return {sequence, state_.AskClip, state_.SkipCustomClip};
}

std::uint32_t ClipboardCapture::WholeLimit() const {
  // A 32-bit product, as both computers' settings state it.
  return static_cast<std::uint32_t>(state_.AskClip) * BytesPerMegabyte;
}

bool ClipboardCapture::Holds(const Terms& terms) const { return ahead_ && ahead_->terms == terms; }

bool ClipboardCapture::ReadingAhead(const Terms& terms) const {
  return aheadGeneration_ == generation_ && aheadTerms_ == terms && (capturing_ || packing_ == generation_);
}

void ClipboardCapture::SendClipboardIfChanged() {
  const std::uint32_t sequence = platform_.SystemClipboard().SequenceNumber();
  if (sequence != state_.LastClipboardSequence) {
    const Terms terms = CurrentTerms(sequence);
    if (Holds(terms)) {
      Ahead held = std::move(*ahead_);
      ahead_.reset();
      if (state_.ShareClip) SendInTurn(std::move(held.message), held.length);
    } else if (ReadingAhead(terms)) {
      // Being read ahead just now: that read is the hand-over's.
      sendGeneration_ = generation_;
    } else {
      CaptureAndSendClipboard(true);
    }
  }
  state_.LastClipboardSequence = sequence;
}

void ClipboardCapture::ClipboardRequest() {
  if (!state_.HandshakeDone || !state_.ShareClip) return;
  // Only while this computer's input is forwarded to the peer is its user over there, where
  // the clipboard is wanted; at any other moment the request would read what the user
  // copies here.
  const bool forwarding = !state_.FocusLocal && !state_.ReturnOnLocalInput;
  if (!forwarding) {
    log_.LogLine("Clipboard request from the other computer refused: the input is not with it");
    return;
  }
  SendClipboardIfChanged();
}

void ClipboardCapture::ClipboardChanged() {
  const std::uint32_t sequence = platform_.SystemClipboard().SequenceNumber();
  // What was read ahead is not kept past its clipboard (a password cleared from it, say).
  if (ahead_ && ahead_->terms.sequence != sequence) ahead_.reset();
  if (!state_.HandshakeDone || !state_.ShareClip || (capturing_ && Sends())) return;
  if (sequence == state_.LastClipboardSequence) return;
  const Terms terms = CurrentTerms(sequence);
  if (Holds(terms) || ReadingAhead(terms)) return;
  CaptureAndSendClipboard(false);
}

void ClipboardCapture::CaptureAndSendClipboard(bool send) {
  ++generation_;  // a capture still waiting is replaced: its answers no longer count
  capturing_ = true;
  ahead_.reset();  // the clipboard changed since, or is read anew
  limit_ = WholeLimit();
  if (send) {
    sendGeneration_ = generation_;
    tooBigUntold_ = false;  // that clipboard is no longer the one to paste
  } else {
    aheadGeneration_ = generation_;
    aheadTerms_ = CurrentTerms(platform_.SystemClipboard().SequenceNumber());
    limit_ = std::min(limit_, ReadAheadBytes);
  }
  AwaitOwner(OwnerTimeoutMs);
  platform_.SystemClipboard().ReadOffer(Later<bool, platform::ClipboardOffer>(
      [this](bool answered, platform::ClipboardOffer offer) { OnOffer(answered, std::move(offer)); }));
}

void ClipboardCapture::OnOffer(bool answered, platform::ClipboardOffer offer) {
  if (!answered) return GiveUp();
  if (offer.isFileList) {
    End();
    // Copied files are offered at the hand-over, not before.
    if (Sends()) core::Call(hooks_.TakeCopiedFiles, offer.files);
    return;
  }
  std::vector<platform::ClipboardFormat> shareable;
  const std::size_t listed = std::min(offer.formats.size(), MaxCandidates);
  for (std::size_t index = 0; index < listed; ++index) {
    if (IsShareableFormat(offer.formats[index], state_.SkipCustomClip)) shareable.push_back(offer.formats[index]);
  }
  if (shareable.empty()) return End();
  // Pictures are read at the hand-over only: they are often larger than a read ahead may
  // hold, and each copy of one would be read and converted for nothing.
  if (!Sends() && std::ranges::any_of(shareable, IsPicture)) return End();
  AwaitOwner(DataTimeoutMs);
  platform_.SystemClipboard().ReadData(std::move(shareable), limit_,
                                       Later<platform::ClipboardRead>([this](platform::ClipboardRead read) {
                                         OnData(std::move(read));
                                       }));
}

void ClipboardCapture::OnData(platform::ClipboardRead answer) {
  if (!answer.answered) return GiveUp();
  End();
  // Sharing was switched off while the owner was asked.
  if (!state_.ShareClip) return;
  // More than the limit was read: the estimate is above it too.
  if (answer.tooBig) {
    return OnTooBig(limit_, true,
                    "Clipboard too big for transfer: more than the limit of " + std::to_string(limit_) + " bytes");
  }
  const auto read = std::make_shared<const platform::ClipboardRead>(std::move(answer));

  // The formats with data, Unicode text first (the receiver drops whatever comes before
  // it): text takes the first place and the format that held it moves to the end.
  std::vector<const platform::ClipboardData*> candidates;
  std::uint64_t estimate = PayloadAllowance;
  for (const platform::ClipboardData& data : read->data) {
    if (data.bytes.empty()) continue;
    estimate += data.bytes.size() + EntryAllowance;
    candidates.push_back(&data);
    if (data.format.id == UnicodeText) std::swap(candidates.front(), candidates.back());
  }
  if (candidates.empty()) return;
  if (estimate > limit_) {
    return OnTooBig(estimate, false,
                    "Clipboard too big for transfer: " + std::to_string(estimate) + " bytes, the limit is " +
                        std::to_string(limit_));
  }
  Pack(read, std::move(candidates));
}

namespace {
constexpr std::uint32_t Bitmap = 17;

// The payload of these formats, in this order.
wire::ClipboardPayload PayloadOf(const std::vector<const platform::ClipboardData*>& candidates) {
  wire::ClipboardPayload payload;
  payload.Entries.reserve(candidates.size());
  for (const platform::ClipboardData* data : candidates) {
    const bool registered = data->format.id > wire::LastUnregisteredClipboardId;
    payload.Entries.push_back({data->format.id, registered ? std::string_view(data->format.name) : std::string_view(),
                               data->bytes});
  }
  return payload;
}

bool IsPng(const platform::ClipboardData* data) {
  return data->format.id > wire::LastUnregisteredClipboardId && EqualIgnoringAsciiCase(data->format.name, "PNG");
}
}  // namespace

void ClipboardCapture::Pack(std::shared_ptr<const platform::ClipboardRead> read,
                            std::vector<const platform::ClipboardData*> candidates) {
  wire::ClipboardPayload payload = PayloadOf(candidates);
  std::optional<std::size_t> size = wire::EncodedSize(payload);
  if (!size) return;  // a length beyond 32 bits: cannot pass a 32-bit limit, never sent

  // One message carries the whole payload, and a message has a largest size. A picture
  // that comes as a bitmap and as PNG too goes as PNG alone when both do not fit, to a
  // Tandrel too (which would take both in pieces): the bitmap holds the same picture,
  // several times larger, and would only make the crossing slower.
  const std::size_t largest = transport_.LargestMessage();
  if (*size > largest && std::ranges::any_of(candidates, IsPng)) {
    std::erase_if(candidates, [](const platform::ClipboardData* data) { return data->format.id == Bitmap; });
    payload = PayloadOf(candidates);
    size = wire::EncodedSize(payload);
    if (!size) return;
  }
  if (*size > largest) {
    // A Tandrel takes it in pieces, up to the limit already checked.
    if (Sends() && PeerTakesPieces() && *size <= std::numeric_limits<std::uint32_t>::max() &&
        largest > wire::ClipboardPiece::HeaderSize)
      return PackPieces(std::move(read), std::move(payload), *size, largest);
    return OnTooBig(*size, false,
                    "Clipboard too big for transfer: " + std::to_string(*size) + " bytes, one message carries " +
                        std::to_string(largest));
  }

  // Written straight into the message: no buffer of its own and no copy, whatever its
  // size; a large one away from the loop, the payload's data held until it is written.
  auto write = [read, payload = std::move(payload), size = *size] {
    auto message = std::make_shared<net::Message>(net::Transport::NewReliableMessage(size));
    std::optional<std::size_t> length;
    if (*message != nullptr) {
      core::TakePagesForWriting((*message)->data, size);
      length = wire::Encode(payload, std::span<std::uint8_t>((*message)->data, size));
    }
    return std::pair{message, length};
  };
  const std::uint64_t generation = generation_;
  const bool send = Sends();
  if (*size < LargePayloadBytes && writing_ == 0) {
    auto [message, length] = write();
    if (length) Deliver(generation, send, std::move(*message), *length);
    return;
  }
  ++writing_;
  packing_ = generation;
  writer_.Submit([this, write, generation, send]() -> files::FileWorker::Result {
    auto written = write();
    return [this, message = written.first, length = written.second, generation, send] {
      --writing_;
      if (packing_ == generation) packing_ = 0;
      if (length) Deliver(generation, send, std::move(*message), *length);
    };
  });
}

bool ClipboardCapture::PeerTakesPieces() const {
  return state_.HandshakeDone && (state_.PeerCapabilities & wire::CapabilityLargeClipboard) != 0;
}

void ClipboardCapture::PackPieces(std::shared_ptr<const platform::ClipboardRead> read, wire::ClipboardPayload payload,
                                  std::size_t size, std::size_t largest) {
  const std::size_t pieceBytes = std::min(PieceBytes, largest - wire::ClipboardPiece::HeaderSize);
  // Each piece written straight into its message, as a payload of one message is: the
  // payload's bytes are held once, and each piece goes when the peer has taken it.
  auto write = [read, payload = std::move(payload), size, pieceBytes] {
    auto pieces = std::make_shared<std::vector<Piece>>();
    for (std::size_t offset = 0; offset < size; offset += pieceBytes) {
      const std::size_t length = wire::ClipboardPiece::HeaderSize + std::min(pieceBytes, size - offset);
      net::Message message = net::Transport::NewReliableMessage(length);
      if (message == nullptr) return std::make_shared<std::vector<Piece>>();
      core::TakePagesForWriting(message->data, length);
      const std::span<std::uint8_t> bytes(message->data, length);
      const bool written =
          wire::EncodePieceHeader(static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(offset), bytes) &&
          wire::EncodeRange(payload, offset, bytes.subspan(wire::ClipboardPiece::HeaderSize));
      if (!written) return std::make_shared<std::vector<Piece>>();
      pieces->push_back({std::move(message), length});
    }
    return pieces;
  };
  const std::uint64_t generation = generation_;
  ++writing_;
  packing_ = generation;
  writer_.Submit([this, write, generation]() -> files::FileWorker::Result {
    auto pieces = write();
    return [this, pieces, generation] {
      --writing_;
      if (packing_ == generation) packing_ = 0;
      if (!state_.ShareClip) return;
      for (Piece& piece : *pieces) SendInTurn(std::move(piece.message), piece.length, true);
    };
  });
}

void ClipboardCapture::Deliver(std::uint64_t generation, bool send, net::Message message, std::size_t length) {
  if (send || generation == sendGeneration_) {
    if (state_.ShareClip) SendInTurn(std::move(message), length);
  } else if (generation == generation_) {
    ahead_ = Ahead{aheadTerms_, std::move(message), length};
  }
}

void ClipboardCapture::SendInTurn(net::Message message, std::size_t length, bool piece) {
  auto send = [this, piece](net::Message message, std::size_t length) {
    // Pieces go only to a Tandrel: the peer may have changed while they were written.
    if (piece && !PeerTakesPieces()) return;
    transport_.SendMessage(net::ChannelClipboard, std::move(message), length);
  };
  if (writing_ == 0) {
    send(std::move(message), length);
    return;
  }
  ++writing_;
  writer_.Submit([this, send, message = std::make_shared<net::Message>(std::move(message)), length] {
    return [this, send, message, length] {
      --writing_;
      send(std::move(*message), length);
    };
  });
}

void ClipboardCapture::OnTooBig(std::uint64_t size, bool atLeast, const std::string& line) {
  if (limit_ < WholeLimit()) {
    // Too big to be read ahead: the hand-over reads it with the whole limit, now if one
    // came meanwhile.
    if (Sends()) CaptureAndSendClipboard(true);
    return;
  }
  if (!Sends()) return;  // the hand-over finds it too big and says so
  log_.LogLine(line);
  TellTooBig(size, atLeast);
}

void ClipboardCapture::TellTooBig(std::uint64_t size, bool atLeast) {
  // Told where the user will paste: a Tandrel shows it there; otherwise here, but only
  // while this computer has the input (its screen is shaded while the input is away).
  if (PeerTakesPieces()) {
    const auto bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::uint32_t>::max()));
    const wire::ControlRecord notice{wire::ClipboardTooBig, static_cast<std::int32_t>(bytes),
                                     static_cast<std::uint8_t>(atLeast ? 1 : 0), 0, 0, 0};
    transport_.SendReliable(net::ChannelControl, wire::Encode(notice));
    return;
  }
  if (state_.FocusLocal) {
    ShowTooBig();
  } else {
    tooBigUntold_ = true;
  }
}

void ClipboardCapture::ShowTooBig() {
  platform_.Panel().ShowBalloon("Tandrel Clipboard too big for transfer", "Clipboard too big for transfer",
                                BalloonMs);
}

void ClipboardCapture::InputReturned() {
  if (!tooBigUntold_) return;
  tooBigUntold_ = false;
  ShowTooBig();
}

void ClipboardCapture::AwaitOwner(int timeoutMs) {
  if (deadline_ == nullptr) {
    deadline_ = platform_.Loop().CreateTimer(timeoutMs, false, [this] {
      core::RunAsEntryPoint(hooks_.EntryPoint, [this] { GiveUp(); });
    });
  }
  deadline_->SetEnabled(false);  // restarts the count
  deadline_->SetInterval(timeoutMs);
  deadline_->SetEnabled(true);
}

void ClipboardCapture::GiveUp() {
  if (!capturing_) return;
  End();
  // A read ahead that was not answered is tried again at the hand-over.
  if (Sends()) log_.LogLine("Clipboard owner did not answer");
}

void ClipboardCapture::End() {
  capturing_ = false;
  if (deadline_ != nullptr) deadline_->SetEnabled(false);
}

}  // namespace tandrel::clipboard
