// Clipboard hand-over on two virtual X displays: the time from the crossing to the moment
// the other display's clipboard is ready to paste, crossing a moment after the copy and at
// once (beside the time another program takes to paste the same text on its own
// display), for 1 KB text, 1 MB text, 35 MB text (more than one message carries: in
// pieces, with the peak memory of both programs) and a 40 MB
// image (3200x3200 pixels, 40 MB as a bitmap); for the image, the latency of pointer moves
// forwarded while the clipboard travels and is applied, then while it is pasted (xclip),
// beside the latency right after and while other programs take the image from its owner
// on the giving display (that display's load alone): xclip, and a minimal reader that
// does no more than the protocol asks (the floor of any reader); and the in-process cost
// of building and applying the payload.
//
// Usage: bench_Clipboard [--runs N] [--timeline]
//   --runs N     N pairs of programs per case, median and range
//   --timeline   for each image hand-over, when each move slower than 2 ms was sent
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include <QBuffer>
#include <QImage>

#include "e2e/Harness.h"
#include "platform/linux/clipboard/ClipboardFormats.h"
#include "support/FreePort.h"
#include "wire/ClipboardPayload.h"

using namespace tandrel::e2e;
namespace cf = tandrel::platform::linux_desktop::clipboard_formats;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Width = 1024, Height = 768;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

std::string LargeImagePng() {
  QImage image(3200, 3200, QImage::Format_ARGB32);
  std::mt19937 random(3);
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x)
      row[x] = qRgba((x / 13) & 0xFF, (y / 13) & 0xFF, ((x + y) / 25) & 0xFF, 255) ^ (random() & 0x070707);
  }
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return encoded.toStdString();
}

struct Pair : TwoComputers {
  bool Start() {
    if (!serverDisplay.Ready() || !clientDisplay.Ready()) return false;
    for (VirtualDisplay* display : {&serverDisplay, &clientDisplay}) {
      XChangePointerControl(display->X(), True, True, 1, 1, 0);
      XSync(display->X(), False);
    }
    SeedSettings(serverFolder.path, 1111, {2222});
    SeedSettings(clientFolder.path, 2222);
    const std::string port = std::to_string(tandrel::testing::FreePort());
    server = std::make_unique<Program>(serverDisplay, serverFolder.path,
                                       std::vector<std::string>{"--server", "--allow-nonlocal", "--port", port});
    if (!server->WaitForLine("Accepting connections")) return false;
    client = std::make_unique<Program>(clientDisplay, clientFolder.path,
                                       std::vector<std::string>{"--client", "127.0.0.1", "--right", "--auto-connect", "--port", port});
    return client->WaitForText("Handshake with: ") && server->WaitForText("UDP Connection accepted from: ");
  }
};

// The least any program does to take `target` from the CLIPBOARD owner: ask, then read the
// answer in pieces of 1 MB, whole or in increments, keeping nothing. The bytes read, or -1.
long long ReadFromOwner(const std::string& displayName, const std::string& target) {
  Display* x = XOpenDisplay(displayName.c_str());
  if (x == nullptr) return -1;
  const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(x, window, PropertyChangeMask);
  const Atom clipboard = XInternAtom(x, "CLIPBOARD", False), incr = XInternAtom(x, "INCR", False);
  const Atom property = XInternAtom(x, "_BENCH_READ", False);
  XConvertSelection(x, clipboard, XInternAtom(x, target.c_str(), False), property, window, CurrentTime);
  XEvent event;
  do XNextEvent(x, &event);
  while (event.type != SelectionNotify);
  long long total = event.xselection.property == None ? -1 : 0;
  // One value of the property, read and deleted: its bytes and type.
  auto readValue = [&](Atom& type) {
    long long bytes = 0;
    for (long offset = 0;;) {
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(x, window, property, offset, (1 << 20) / 4, False, AnyPropertyType, &type, &format, &items,
                             &after, &data) != Success)
        break;
      const long long length = static_cast<long long>(items) * (format / 8);
      XFree(data);
      bytes += length;
      if (after == 0 || length == 0) break;
      offset += static_cast<long>(length / 4);
    }
    XDeleteProperty(x, window, property);
    XFlush(x);
    return bytes;
  };
  Atom type = None;
  if (total == 0) total = readValue(type);
  if (type == incr) {
    for (total = 0;;) {
      do XNextEvent(x, &event);
      while (event.type != PropertyNotify || event.xproperty.atom != property || event.xproperty.state != PropertyNewValue);
      const long long piece = readValue(type);
      if (piece == 0) break;
      total += piece;
    }
  }
  XCloseDisplay(x);
  return total;
}

struct Run {
  double readyMs = -1;
  double pointerMs = -1;     // the pointer placed on the client by the crossing
  double localPasteMs = -1;  // the same clipboard pasted on its own display (xclip -o), before the crossing
  std::vector<double> during, pasting, after, byOwner, byMinimal;
  std::vector<double> duringRead, duringRest;  // `during` split at the owner's paste time
  double ownerPasteMs = -1;                    // how long xclip took to paste it from its owner
  double minimalReadMs = -1;                   // how long the minimal reader took
  // Peak resident memory (VmHWM) of each program before the copy and after the paste, KiB.
  long serverPeakBeforeKb = -1, serverPeakAfterKb = -1, clientPeakBeforeKb = -1, clientPeakAfterKb = -1;
  std::vector<std::pair<double, double>> slow;  // moves over 2 ms: sent after the crossing, took (ms)
};

Atom ClipboardAtom(Display* x) { return XInternAtom(x, "CLIPBOARD", False); }

// The peak resident memory of a process so far, in KiB; -1 when unknown.
long PeakKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// One hand-over of a clipboard copied on the server, `pause` after the copy (a person
// copies, then moves to the edge; with no pause the crossing comes at once); with `moves`,
// pointer moves are sent (one at a time, each waited for on the client) from the crossing
// until the clipboard is ready and pasted, then for as long again, then while xclip and
// then a minimal reader (five times) take the same image from its owner on the server's display.
Run HandOver(const std::string& type, const std::string& bytes, bool moves, std::chrono::milliseconds pause) {
  Run run;
  Pair pair;
  if (!pair.Start()) return run;
  Display* client = pair.clientDisplay.X();
  const Window before = XGetSelectionOwner(client, ClipboardAtom(client));
  RawWatcher watch(pair.clientDisplay.Name());
  MoveTo(pair.serverDisplay, Width / 2, Height / 2);
  std::this_thread::sleep_for(200ms);
  run.serverPeakBeforeKb = PeakKb(pair.server->Process().Pid());
  run.clientPeakBeforeKb = PeakKb(pair.client->Process().Pid());
  if (!CopyWithXclip(pair.serverDisplay, type, bytes)) return run;
  std::this_thread::sleep_for(pause);
  const auto start = Clock::now();
  MoveTo(pair.serverDisplay, Width - 1, Height / 2);
  auto ready = [&] { return XGetSelectionOwner(client, ClipboardAtom(client)) != before; };
  if (!moves) {
    // Looked at every quarter millisecond: when the pointer is on the client, and when
    // the clipboard is.
    auto pointer = [&] {
      Window root, child;
      int x, y, wx, wy;
      unsigned mask;
      XQueryPointer(client, DefaultRootWindow(client), &root, &child, &x, &y, &wx, &wy, &mask);
      return std::pair{x, y};
    };
    const auto pointerBefore = pointer();
    for (const auto end = start + 30s; Clock::now() < end && run.readyMs < 0;) {
      if (run.pointerMs < 0 && pointer() != pointerBefore) run.pointerMs = Ms(Clock::now() - start);
      if (ready()) run.readyMs = Ms(Clock::now() - start);
      std::this_thread::sleep_for(250us);
    }
    // What reading it from its owner costs any program: the floor under a hand-over that
    // reads it then. (Afterwards: a second reader at the same time would find the owner
    // busy, and this one serves one reader at a time.)
    const auto pasteStart = Clock::now();
    if (PasteWithXclip(pair.serverDisplay, type)) run.localPasteMs = Ms(Clock::now() - pasteStart);
    // Pasted on the client too, so that its peak includes serving the clipboard.
    if (run.readyMs >= 0) {
      const auto got = PasteWithXclip(pair.clientDisplay, type);
      if (!got || *got != bytes) std::fprintf(stderr, "the pasted text differs\n");
    }
    run.serverPeakAfterKb = PeakKb(pair.server->Process().Pid());
    run.clientPeakAfterKb = PeakKb(pair.client->Process().Pid());
    return run;
  }
  std::thread paste;
  std::atomic<bool> pasted = false;
  Clock::time_point pastedAt;
  std::thread ownerPaste;
  std::atomic<bool> ownerPasted = false;
  std::thread minimalRead;
  std::atomic<bool> minimalDone = false;
  std::vector<std::pair<double, double>> duringAt;
  int direction = 1;
  for (auto end = Clock::now() + 60s; Clock::now() < end;) {
    if (run.readyMs < 0 && ready()) {
      run.readyMs = Ms(Clock::now() - start);
      paste = std::thread([&] {
        const auto got = PasteWithXclip(pair.clientDisplay, "image/png");
        if (!got || got->size() != bytes.size()) std::fprintf(stderr, "the pasted image differs\n");
        pastedAt = Clock::now();
        pasted = true;
      });
    }
    if (pasted && !ownerPaste.joinable() &&
        Clock::now() - pastedAt > std::chrono::milliseconds(static_cast<int>(std::max(run.readyMs, 2000.0)))) {
      // The same image pasted from its owner on the giving display by another program:
      // the load of moving it through that display's X server, with no part of this
      // program in it (beside the forwarding of the moves themselves).
      ownerPaste = std::thread([&] {
        const auto pasteStart = Clock::now();
        if (PasteWithXclip(pair.serverDisplay, "image/png")) run.ownerPasteMs = Ms(Clock::now() - pasteStart);
        ownerPasted = true;
      });
    }
    if (ownerPasted && !minimalRead.joinable()) {
      // The floor of any reader: the same transfer with nothing done beside the protocol,
      // five times in a row (one takes a few tens of milliseconds: too few moves alone).
      minimalRead = std::thread([&] {
        constexpr int Reads = 5;
        const auto readStart = Clock::now();
        int whole = 0;
        for (int i = 0; i < Reads; ++i)
          whole += ReadFromOwner(pair.serverDisplay.Name(), "image/png") == static_cast<long long>(bytes.size());
        if (whole == Reads)
          run.minimalReadMs = Ms(Clock::now() - readStart) / Reads;
        else
          std::fprintf(stderr, "the minimal reader did not read the whole image\n");
        minimalDone = true;
      });
    }
    if (minimalDone) break;
    watch.Drain();
    const auto sent = Clock::now();
    MoveBy(pair.serverDisplay, direction, 0);
    direction = -direction;
    if (!watch.WaitFor([](const RawWatcher::Event& e) { return e.type == XI_RawMotion; }, 200ms)) continue;
    const double took = Ms(Clock::now() - sent);
    (minimalRead.joinable() ? run.byMinimal
     : ownerPaste.joinable() ? run.byOwner
     : pasted                ? run.after
     : run.readyMs < 0       ? run.during
                             : run.pasting)
        .push_back(took);
    if (took > 2) run.slow.emplace_back(Ms(sent - start), took);
    if (!pasted && run.readyMs < 0) duringAt.emplace_back(Ms(sent - start), took);
    std::this_thread::sleep_until(sent + 2ms);
  }
  if (paste.joinable()) paste.join();
  if (ownerPaste.joinable()) ownerPaste.join();
  if (minimalRead.joinable()) minimalRead.join();
  // The hand-over reads the image from the same owner as soon as the pointer is over:
  // the moves of about that long after the crossing share the display with that read.
  for (const auto& [at, took] : duringAt)
    (run.ownerPasteMs >= 0 && at < run.ownerPasteMs ? run.duringRead : run.duringRest).push_back(took);
  return run;
}

template <typename F>
double TimeMs(F work, int times) {
  const auto start = Clock::now();
  for (int i = 0; i < times; ++i) work();
  return Ms(Clock::now() - start) / times;
}

void PayloadCost(const char* label, std::vector<tandrel::platform::ClipboardData> formats, int times) {
  tandrel::wire::ClipboardPayload payload;
  for (const auto& f : formats) payload.Entries.push_back({f.format.id == 0 ? 0xC000u : f.format.id, f.format.name, f.bytes});
  std::vector<std::uint8_t> encoded;
  const double build = TimeMs([&] { encoded = tandrel::wire::Encode(payload); }, times);
  tandrel::wire::ClipboardPayload decoded;
  const double decode = TimeMs([&] { (void)tandrel::wire::Decode(encoded, decoded); }, times);
  const double serve = TimeMs([&] { (void)cf::TargetsForFormats(formats); }, times);
  std::printf("  %-10s payload %9zu bytes: encode %8.2f ms, decode %8.3f ms, to X targets %8.2f ms\n", label,
              encoded.size(), build, decode, serve);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  bool timeline = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[i + 1]));
    if (std::string(argv[i]) == "--timeline") timeline = true;
  }

  const std::string kb(1024, 'k'), mb(1 << 20, 'm');
  const std::string large = [] {
    std::string text(35000000, 't');
    for (std::size_t i = 0; i < text.size(); i += 61) text[i] = static_cast<char>('a' + i % 26);
    return text;
  }();
  const std::string png = LargeImagePng();
  const auto dib = cf::PngToDib(cf::Bytes(png.begin(), png.end()));
  std::printf("40 MB image: %zu bytes as a bitmap, %zu bytes as PNG\n", dib ? dib->size() : 0, png.size());

  std::printf("\nHand-over to paste-ready on the other display, crossing 0.3 s after the copy (median, min..max of %d runs):\n", runs);
  std::vector<double> during, pasting, after, byOwner, byMinimal, duringRead, duringRest;
  for (const auto& [label, type, bytes, moves] :
       {std::tuple{"1 KB text", "UTF8_STRING", &kb, false}, std::tuple{"1 MB text", "UTF8_STRING", &mb, false},
        std::tuple{"35 MB text", "UTF8_STRING", &large, false}, std::tuple{"40 MB image", "image/png", &png, true}}) {
    std::vector<double> ready, local, atOnce, pointer;
    std::vector<std::string> peaks;
    for (int r = 0; r < runs; ++r) {
      Run run = HandOver(type, *bytes, moves, 300ms);
      if (run.readyMs >= 0) ready.push_back(run.readyMs);
      if (run.pointerMs >= 0) pointer.push_back(run.pointerMs);
      if (run.localPasteMs >= 0) local.push_back(run.localPasteMs);
      if (bytes->size() > (32u << 20) && run.serverPeakAfterKb >= 0) {
        peaks.push_back(std::to_string(run.serverPeakBeforeKb / 1024) + " -> " +
                        std::to_string(run.serverPeakAfterKb / 1024) + " MiB sending, " +
                        std::to_string(run.clientPeakBeforeKb / 1024) + " -> " +
                        std::to_string(run.clientPeakAfterKb / 1024) + " MiB receiving");
      }
      if (!moves) {
        const Run soon = HandOver(type, *bytes, moves, 0ms);
        if (soon.readyMs >= 0) atOnce.push_back(soon.readyMs);
      }
      auto add = [](std::vector<double>& all, const std::vector<double>& more) { all.insert(all.end(), more.begin(), more.end()); };
      add(during, run.during);
      add(pasting, run.pasting);
      add(after, run.after);
      add(byOwner, run.byOwner);
      add(byMinimal, run.byMinimal);
      add(duringRead, run.duringRead);
      add(duringRest, run.duringRest);
      if (timeline && moves) {
        std::printf("  run %d: ready after %.1f ms, xclip pasted it from its owner in %.1f ms, the minimal reader read it in %.1f ms (a read of five); moves over 2 ms (sent at ms: took ms):",
                    r + 1, run.readyMs, run.ownerPasteMs, run.minimalReadMs);
        for (const auto& [at, took] : run.slow) std::printf(" %.0f:%.1f", at, took);
        std::printf("\n");
      }
    }
    if (ready.empty()) {
      std::printf("  %-12s never ready\n", label);
      continue;
    }
    std::printf("  %-12s %8.1f ms  (%.1f..%.1f)", label, Percentile(ready, 0.5), *std::min_element(ready.begin(), ready.end()),
                *std::max_element(ready.begin(), ready.end()));
    if (!pointer.empty()) std::printf("   pointer over after %.1f ms", Percentile(pointer, 0.5));
    if (!atOnce.empty()) std::printf("   crossing at once after the copy: %.1f ms", Percentile(atOnce, 0.5));
    if (!local.empty())
      std::printf("   pasted on its own display (xclip -o): %.1f ms", Percentile(local, 0.5));
    std::printf("\n");
    for (const std::string& peak : peaks) std::printf("  %-12s peak memory (VmHWM) before the copy -> after the paste: %s\n", "", peak.c_str());
  }
  std::printf("\nPointer moves (XTest on one display to raw event on the other), 40 MB image:\n");
  auto line = [](const char* label, const std::vector<double>& moves) {
    std::printf("  %-40s p50 %.2f ms  p99 %.2f ms  max %.2f ms  (%zu moves)\n", label, Percentile(moves, 0.5),
                Percentile(moves, 0.99), moves.empty() ? 0 : *std::max_element(moves.begin(), moves.end()), moves.size());
  };
  line("from the crossing until ready to paste:", during);
  line("  of which as long as xclip's paste:", duringRead);
  line("  of which the rest:", duringRest);
  line("while another program pastes it:", pasting);
  line("right after it:", after);
  line("while xclip pastes it from its owner:", byOwner);
  line("while a minimal reader takes it from there:", byMinimal);

  std::printf("\nPayload build and apply cost, in process:\n");
  PayloadCost("1 KB text", {{{13, {}}, cf::Utf8ToUtf16(kb)}}, 200);
  PayloadCost("1 MB text", {{{13, {}}, cf::Utf8ToUtf16(mb)}}, 20);
  if (dib) {
    PayloadCost("40 MB img", {{{17, {}}, *dib}, {{0xC000, "PNG"}, cf::Bytes(png.begin(), png.end())}}, 3);
    std::printf("  40 MB img  PNG to bitmap (the reader's thread): %.0f ms; bitmap to PNG when no PNG came (the owner's thread): %.0f ms\n",
                TimeMs([&] { (void)cf::PngToDib(cf::Bytes(png.begin(), png.end())); }, 1),
                TimeMs([&] { (void)cf::DibToPng(*dib); }, 1));
  }
  return 0;
}
