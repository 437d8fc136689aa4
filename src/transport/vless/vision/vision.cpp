/*
 * Frames the start of a VLESS stream with padding while watching both directions for an inner TLS
 * handshake, then stops framing, either staying on the VLESS connection or moving to the raw one
 * beneath the outer session. Write cuts data into pieces, wraps them in frames and picks the
 * command that ends padding; Read undoes the peer's frames in a small state machine. The two
 * directions switch independently, each under its own lock, but share one filter: a server hello
 * seen by Read decides which command Write sends. NewConn finds the raw connection and the source
 * of bytes the outer layer has already buffered.
 */
#include "transport/vless/vision/vision.h"

#include "transport/vless/encryption/encryption.h"

#include <algorithm>
#include <random>
#include <string_view>

#include "common/utils/uuid.h"
#include "log/log.h"
#include "platform/crypto/compare.h"
#include "runtime/errorf.h"

namespace zantor::transport::vless::vision {

namespace net = platform::net;

namespace {

constexpr uint8_t kServerHandshakeStart[] = {0x16, 0x03, 0x03};
constexpr uint8_t kClientHandshakeStart[] = {0x16, 0x03};
constexpr uint8_t kApplicationDataStart[] = {0x17, 0x03, 0x03};
// A TLS server hello names the single version it chose, so finding this whole extension inside the
// hello is enough to recognise TLS 1.3.
constexpr uint8_t kTLS13SupportedVersions[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};

long find(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : long(it - hay.begin());
}

long findLast(std::span<const uint8_t> hay, std::span<const uint8_t> needle) {
  auto it = std::find_end(hay.begin(), hay.end(), needle.begin(), needle.end());
  return it == hay.end() ? -1 : long(it - hay.begin());
}

bool startsWith(std::span<const uint8_t> b, std::span<const uint8_t> prefix) {
  return b.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), b.begin());
}

std::string_view cipherName(uint16_t code) {
  switch (code) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return {};
  }
}

// Padding lengths only need to look irregular; they are not secrets.
uint32_t randBelow(uint32_t n) {
  // One generator per thread, so concurrent connections need no lock here. The result lies in [0,
  // n), and n must not be zero.
  thread_local std::minstd_rand rng{std::random_device{}()};
  return uint32_t(rng() % n);
}

}  // namespace

// Inspects one chunk from either direction and uses up one of packetsToFilter. The verdict goes
// into s_, which Write reads through Get; once the budget is spent, or a verdict sets it to zero,
// later chunks return at once.
long TLSFilter::Filter(std::span<const uint8_t> b) {
  std::lock_guard lk(mu_);
  if (s_.packetsToFilter <= 0) return 0;
  s_.packetsToFilter--;
  long n = long(b.size());
  long i = find(b, kServerHandshakeStart);
  if (i == -1) {
    i = find(b, kClientHandshakeStart);
    // The byte after the five-byte record header is the handshake type, and 1 is a client hello.
    // The shorter pattern leaves the minor version open, since a client hello's record may carry
    // an older one.
    if (i != -1 && i + 5 < n && b[size_t(i) + 5] == 1) s_.isTLS = true;
  } else if (i + 5 < n && startsWith(b, kServerHandshakeStart)) {
    s_.isTLS = true;
    if (b[5] == 2) {
      // The record length excludes its own header, hence the 5: length bytes 00 7a give 122 + 5 =
      // 127 bytes to examine.
      s_.remainingServerHello = (uint32_t(b[3]) << 8 | b[4]) + 5;
      s_.isTLS12orAbove = true;
      if (n - i >= 79 && s_.remainingServerHello >= 79) {
        // Offset 43 holds the session id length, after the record header (5), handshake header
        // (4), version (2) and random (32). The cipher suite follows the id: with a 32-byte id it
        // sits at 76 and 77, so at least 78 bytes are needed.
        long s = b[size_t(i) + 43];
        if (n >= i + s + 46) s_.cipher = uint16_t(b[size_t(i + s + 44)] << 8 | b[size_t(i + s + 45)]);
      }
    }
  }
  if (s_.remainingServerHello > 0) {
    // A hello may span chunks. With 127 bytes due and a first chunk of 100, this scans 100 and
    // leaves 27; the next chunk, where no handshake start is found, is scanned from 0 to 27.
    long start = std::max(i, 0L);
    long end = start + long(s_.remainingServerHello);
    if (end > n) {
      s_.remainingServerHello = uint32_t(end - n);
      end = n;
    } else {
      s_.remainingServerHello = 0;
    }
    if (start < end && find(b.subspan(size_t(start), size_t(end - start)), kTLS13SupportedVersions) != -1) {
      auto name = cipherName(s_.cipher);
      // An unlisted suite, or one that could not be read from a short chunk, has an empty name and
      // does not enable the direct switch. TLS 1.3 is still settled then, and filtering ends.
      if (!name.empty() && name != "TLS_AES_128_CCM_8_SHA256") s_.enableXTLS = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength={}\uff0c CipherSuite={}", n, name);
      s_.packetsToFilter = 0;
      return i;
    }
    // The whole hello has passed without the TLS 1.3 extension, so the version question is closed
    // and enableXTLS is left unset.
    if (s_.remainingServerHello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", n);
      s_.packetsToFilter = 0;
      return i;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength={}, remainingServerHelloBytes={}", n,
                 s_.remainingServerHello);
  }
  if (s_.packetsToFilter <= 0) log::Debugln("XTLS Vision stop filtering");
  return i;
}

// Splits b into consecutive views of the caller's memory, copying nothing, so b must outlive the
// result. Cutting just before an application data header makes the next piece begin with it, which
// is what Write tests to end padding.
std::vector<std::span<const uint8_t>> Reshape(std::span<const uint8_t> b) {
  std::vector<std::span<const uint8_t>> out;
  while (b.size() >= MaxPiece) {
    long at = findLast(b, kApplicationDataStart);
    // The lower bound also guarantees progress: a match at 0 would cut an empty piece and the loop
    // would never end.
    size_t cut = at >= 21 && at <= long(MaxPiece) ? size_t(at) : 4096;
    out.push_back(b.first(cut));
    b = b.subspan(cut);
  }
  out.push_back(b);
  return out;
}

// Builds a frame: optional 16-byte UUID, command, content length and padding length (two bytes
// each, big-endian), content, then zero bytes as padding. Both lengths must fit 16 bits.
std::vector<uint8_t> ApplyPadding(std::span<const uint8_t> content, uint8_t command,
                                  const std::array<uint8_t, 16>* uuid, bool longPadding) {
  size_t n = content.size();
  size_t padding = 0;
  // Long padding brings content plus padding to between 900 and 1399 bytes: 100 content bytes get
  // 800 to 1299 of padding. Content of 900 bytes or more gets none, which also keeps the unsigned
  // subtraction from wrapping.
  if (n < 900) padding = longPadding ? 900 - n + randBelow(500) : randBelow(256);
  std::vector<uint8_t> out;
  out.reserve(21 + n + padding);
  if (uuid) out.insert(out.end(), uuid->begin(), uuid->end());
  out.push_back(command);
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  out.push_back(uint8_t(padding >> 8));
  out.push_back(uint8_t(padding));
  out.insert(out.end(), content.begin(), content.end());
  out.resize(out.size() + padding);
  log::Debugln("XTLS Vision write padding: command={}, payloadLen={}, paddingLen={}", command, n, padding);
  return out;
}

// The lambda holds its own reference to outer, so the TLS session outlives the switch and can
// still give up its buffered bytes.
Conn::Conn(net::ConnPtr vless, std::shared_ptr<platform::utls::UConn> outer, const std::array<uint8_t, 16>& uuid)
    : Conn(std::move(vless), outer->NetConn(), [outer] { return outer->TakeHeld(); }, uuid) {}

Conn::Conn(net::ConnPtr vless, net::ConnPtr netConn, TakeHeld takeHeld, const std::array<uint8_t, 16>& uuid)
    : vless_(std::move(vless)), takeHeld_(std::move(takeHeld)), netConn_(std::move(netConn)), uuid_(uuid) {}

platform::bufio::Layer Conn::Upstream() const {
  if (writeDirect_.load() || readDirect_.load()) return platform::bufio::Layer(netConn_);
  return platform::bufio::Layer(vless_);
}

// Either direction having gone direct is enough to close the raw connection here, whereas
// CloseRead and CloseWrite look only at their own direction.
Error Conn::Close() {
  if (writeDirect_.load() || readDirect_.load()) return netConn_->Close();
  return vless_->Close();
}

Error Conn::CloseRead() {
  return platform::bufio::ChainCloseRead(platform::bufio::Layer(readDirect_.load() ? netConn_ : vless_));
}

Error Conn::CloseWrite() {
  return platform::bufio::ChainCloseWrite(platform::bufio::Layer(writeDirect_.load() ? netConn_ : vless_));
}

IoResult Conn::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(wmu_);
  if (!writeFilterApplicationData_) return (writeDirect_.load() ? netConn_ : vless_)->Write(p);
  auto frameWrite = [&](std::span<const uint8_t> content, uint8_t command, bool longPadding) {
    bool first = !uuidSent_.load();
    auto frame = ApplyPadding(content, command, first ? &uuid_ : nullptr, longPadding);
    auto w = vless_->Write(frame);
    // Marked only after a successful write, because the peer expects the UUID in front of the
    // first frame and nowhere else.
    if (!w.err) uuidSent_.store(true);
    return w.err;
  };
  // An empty write still sends a frame, with padding alone, and bypasses the filter so that it
  // uses none of the packet budget.
  if (p.empty()) {
    if (Error e = frameWrite({}, CommandPaddingContinue, true)) return {0, e};
    return {0, {}};
  }
  filter_.Filter(p);
  size_t written = 0;
  for (auto piece : Reshape(p)) {
    if (writeFilterApplicationData_) {
      auto st = filter_.Get();
      uint8_t command = CommandPaddingContinue;
      // Application data from the client means the inner handshake is over. This piece is the last
      // one framed; later pieces, even of this same call, go out bare.
      if (st.isTLS && piece.size() > 6 && startsWith(piece, kApplicationDataStart)) {
        command = st.enableXTLS ? CommandPaddingDirect : CommandPaddingEnd;
        writeFilterApplicationData_ = false;
      } else if (!st.isTLS12orAbove && st.packetsToFilter <= 1) {
        command = CommandPaddingEnd;
        writeFilterApplicationData_ = false;
      }
      // On failure only earlier whole pieces are counted, as a partly written frame does not tell
      // how much content went out.
      if (Error e = frameWrite(piece, command, st.isTLS)) return {written, e};
      if (command == CommandPaddingDirect) {
        // Set after the frame has gone through vless_, so the peer gets the command before any raw
        // bytes. It is atomic because Upstream and Close read it without wmu_.
        writeDirect_.store(true);
        log::Debugln("XTLS Vision direct write start");
      }
    } else {
      auto w = (writeDirect_.load() ? netConn_ : vless_)->Write(piece);
      if (w.err) return {written + w.n, w.err};
    }
    written += piece.size();
  }
  return {written, {}};
}

IoResult Conn::takeHold(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), hold_.size() - holdPos_);
  std::copy_n(hold_.begin() + long(holdPos_), n, p.begin());
  holdPos_ += n;
  if (holdPos_ == hold_.size()) {
    hold_.clear();
    holdPos_ = 0;
    // Only now may a caller read the raw connection in our place.
    if (directPending_) {
      directPending_ = false;
      readDirect_.store(true);
      log::Debugln("XTLS Vision direct read start");
    }
  }
  return {n, {}};
}

IoResult Conn::Read(std::span<uint8_t> p) {
  std::lock_guard lk(rmu_);
  return readLocked(p);
}

// Each pass takes the first state that applies: held bytes, direct reading, frame content, frame
// padding, then the last command. That order makes a command take effect only after its own frame
// has been consumed.
IoResult Conn::readLocked(std::span<uint8_t> p) {
  if (p.empty()) return {};
  for (;;) {
    if (holdPos_ < hold_.size()) return takeHold(p);
    if (readDirect_.load() || directPending_) return netConn_->Read(p);
    if (remainingContent_ > 0) {
      // Never asks beyond the current frame's content, so padding and the next header are not
      // mistaken for data. With 3000 bytes left and a 512-byte buffer, want is 3000 and goes
      // through hold_; with a 4096-byte buffer it is read straight into p.
      size_t want = std::min(remainingContent_, std::max(p.size(), size_t(8192)));
      if (p.size() < want) {
        // A small caller buffer does not force small reads: the rest waits
        // in the holding buffer.
        hold_.resize(want);
        auto r = vless_->Read(hold_);
        hold_.resize(r.n);
        remainingContent_ -= r.n;
        filter_.Filter(hold_);
        if (r.err && r.n == 0) return r;
        continue;
      }
      auto r = vless_->Read(p.first(want));
      remainingContent_ -= r.n;
      filter_.Filter(p.first(r.n));
      return r;
    }
    if (remainingPadding_ > 0) {
      uint8_t scratch[1400];
      while (remainingPadding_ > 0) {
        size_t k = std::min(remainingPadding_, sizeof scratch);
        auto r = runtime::ReadFull(*vless_, std::span(scratch, k));
        if (r.err) return {0, r.err};
        remainingPadding_ -= k;
      }
    }
    if (!readProcess_) return vless_->Read(p);
    switch (readLastCommand_) {
      case CommandPaddingContinue: {
        uint8_t header[21];
        // Only the first frame carries the 16-byte UUID ahead of the five-byte head.
        size_t len = readFilterUUID_ ? 21 : 5;
        auto r = runtime::ReadFull(*vless_, std::span(header, len));
        if (r.err) return {0, r.err};
        const uint8_t* h = header;
        if (readFilterUUID_) {
          readFilterUUID_ = false;
          if (!platform::crypto::ConstantTimeEqual(uuid_, std::span<const uint8_t>(header, 16))) {
            common::utils::UUID got;
            std::copy_n(header, 16, got.bytes.begin());
            Error e = runtime::Errorf("XTLS Vision server responded unknown UUID: {}", got.String());
            log::Errorln("{}", e.Text());
            return {0, e};
          }
          h += 16;
        }
        readLastCommand_ = h[0];
        // Length bytes 00 64 and 01 2c mean 100 bytes of content followed by 300 of padding.
        remainingContent_ = size_t(h[1]) << 8 | h[2];
        remainingPadding_ = size_t(h[3]) << 8 | h[4];
        log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", h[0],
                     remainingContent_, remainingPadding_);
        continue;
      }
      case CommandPaddingEnd:
        readProcess_ = false;
        continue;
      case CommandPaddingDirect: {
        // What the outer session already holds came before the raw bytes.
        auto held = takeHeld_();
        // Plaintext goes first, since the session decrypted it from bytes that arrived before
        // those still held raw.
        hold_ = std::move(held.plaintext);
        hold_.insert(hold_.end(), held.raw.begin(), held.raw.end());
        holdPos_ = 0;
        readProcess_ = false;
        if (hold_.empty()) {
          readDirect_.store(true);
          log::Debugln("XTLS Vision direct read start");
        } else {
          directPending_ = true;
        }
        continue;
      }
      default: {
        Error e = runtime::Errorf("XTLS Vision read unknown command: {}", readLastCommand_);
        log::Debugln("{}", e.Text());
        return {0, e};
      }
    }
  }
}

// Walks down from outer to the first TLS or encryption layer, passing only layers that say their
// reader can be replaced; any other may hold buffered bytes that a raw read would miss. The depth
// limit ends the walk on a cyclic chain.
Result<net::ConnPtr> NewConn(net::ConnPtr vless, net::ConnPtr outer, const std::array<uint8_t, 16>& uuid) {
  std::shared_ptr<platform::utls::UConn> tls;
  platform::bufio::Layer l(outer);
  for (int depth = 0; l && depth < 64; ++depth) {
    if (auto u = l.As<platform::utls::UConn>()) {
      tls = u;
      break;
    }
    if (auto e = l.As<encryption::CommonConn>()) {
      // The encryption layer reads whole records only: nothing of the raw
      // connection waits in it undecrypted.
      return net::ConnPtr(std::make_shared<Conn>(
          std::move(vless), e->NetConn(),
          [e] { return platform::utls::UConn::Held{e->TakeInput(), {}}; }, uuid));
    }
    auto r = l.As<platform::bufio::ReaderWithUpstream>();
    auto up = l.As<platform::bufio::WithUpstream>();
    if (!r || !up || !r->ReaderReplaceable()) break;
    l = up->Upstream();
  }
  if (!tls) {
    log::Warnln("vision: not a valid supported TLS connection: {}", outer ? typeid(*outer).name() : "none");
    return Error::New("failed to use vision, maybe \"tls\" is not enable and \"encryption\" is empty");
  }
  auto st = tls->State();
  // An unfinished handshake only logs a warning, as the version is not settled yet; a finished one
  // must be TLS 1.3.
  if (!st.handshakeComplete) {
    log::Warnln("vision: TLS connection not handshake complete: {}", typeid(*tls).name());
  } else if (st.version != 0x0304) {
    return Error::New("XTLS Vision based on TLS 1.3 outer connection");
  }
  return net::ConnPtr(std::make_shared<Conn>(std::move(vless), std::move(tls), uuid));
}

}  // namespace zantor::transport::vless::vision
