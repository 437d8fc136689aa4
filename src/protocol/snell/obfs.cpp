/*
 * Wraps a client connection so that its first write goes out as an HTTP upgrade request or a TLS
 * ClientHello, and its first read drops the head the server answers with. WrapObfs picks the
 * wrapper from the configured mode and otherwise hands back the connection it was given. After the
 * opening, HTTP mode passes bytes on unchanged, while TLS mode keeps cutting them into records and
 * strips the record headers on reading. Each wrapper has one lock for writing and another for
 * reading, so a blocked read does not hold up a write.
 */
#include "protocol/snell/obfs.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/encoding/base64.h"
#include "transport/simple_obfs/obfs.h"

namespace zantor::protocol::snell {

const Error ErrUnknownObfsMode = Error::New("snell: unknown obfs mode");

namespace {

// The process cannot go on without its random source.
void mustRandom(std::span<uint8_t> b) {
  if (RAND_bytes(b.data(), int(b.size())) != 1) {
    fmt::print(stderr, "snell: random source failed\n");
    std::abort();
  }
}

// High byte first: 1976 goes out as 07 B8. Higher bits are dropped, so a caller must keep v at
// 65535 or less.
void putU16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

constexpr uint16_t kTLSObfsSuites[] = {0xC02C, 0xC030, 0x009F, 0xCCA9, 0xCCA8, 0xCCAA, 0xC02B, 0xC02F, 0x009E, 0xC024,
                                       0xC028, 0x006B, 0xC023, 0xC027, 0x0067, 0xC00A, 0xC014, 0x0039, 0xC009, 0xC013,
                                       0x0033, 0x009D, 0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x00FF};
// These 66 bytes are counted in the constants 79, 208, 212 and 217 of TLSObfsClientHello; a table
// of another size needs all four changed.
constexpr uint8_t kTLSObfsTail[] = {
    // point formats: uncompressed and the two compressed forms
    0x00, 0x0B, 0x00, 0x04, 0x03, 0x00, 0x01, 0x02,
    // groups x25519, secp256r1, secp521r1, secp384r1
    0x00, 0x0A, 0x00, 0x0A, 0x00, 0x08, 0x00, 0x1D, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,
    // signature schemes
    0x00, 0x0D, 0x00, 0x20, 0x00, 0x1E, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02, 0x05, 0x03, 0x04,
    0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01, 0x02, 0x02, 0x02, 0x03,
    // encrypt-then-MAC, extended master secret
    0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00};
constexpr size_t kTLSObfsTicketMax = 1024;
constexpr size_t kTLSObfsRecordMax = 16384;
constexpr size_t kTLSObfsServerHello = 105;

// Empty input appends no record, so a first write that fits in the ticket leaves the hello
// standing alone. 40000 bytes become bodies of 16384, 16384 and 7232.
void appendAppData(Bytes& out, ByteView p) {
  for (size_t off = 0; off < p.size(); off += kTLSObfsRecordMax) {
    size_t n = std::min(kTLSObfsRecordMax, p.size() - off);
    out.insert(out.end(), {0x17, 0x03, 0x03});
    putU16(out, n);
    out.insert(out.end(), p.begin() + off, p.begin() + off + n);
  }
}

}  // namespace

std::string_view ObfsModeString(ObfsMode m) {
  switch (m) {
    case ObfsMode::HTTP:
      return "http";
    case ObfsMode::TLS:
      return "tls";
    default:
      return "none";
  }
}

Result<ObfsMode> ParseObfsMode(std::string_view text) {
  std::string lower(text);
  // The parameter is unsigned because tolower is undefined for the negative values a plain char
  // can give.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.empty() || lower == "none") return ObfsMode::None;
  if (lower == "http") return ObfsMode::HTTP;
  if (lower == "tls") return ObfsMode::TLS;
  // The error quotes the caller's spelling, not the lowered copy.
  return Extend(ErrUnknownObfsMode, text);
}

platform::net::ConnPtr WrapObfs(platform::net::ConnPtr conn, const ObfsConfig& cfg) {
  switch (cfg.Mode) {
    case ObfsMode::HTTP:
      return std::make_shared<HTTPObfsClientConn>(std::move(conn), cfg);
    case ObfsMode::TLS:
      return std::make_shared<TLSObfsClientConn>(std::move(conn), cfg);
    default:
      return conn;
  }
}

const HTTPObfsFingerprint& HTTPFingerprint() {
  // A local static is built once, even when several connections ask at the same time, so they all
  // show the same values until the process ends.
  static const HTTPObfsFingerprint fp = [] {
    uint8_t key[16];
    mustRandom(key);
    std::random_device seed;
    std::mt19937 rng(seed());
    int minor = std::uniform_int_distribution<int>(9, 14)(rng);
    int firefox = std::uniform_int_distribution<int>(22, 64)(rng);
    return HTTPObfsFingerprint{
        fmt::format("Mozilla/5.0 (Macintosh; Intel Mac OS X 10.{}; rv:64.0) Gecko/20100101 Firefox/{}.0", minor,
                    firefox),
        platform::encoding::StdBase64.Encode(ByteView(key))};
  }();
  return fp;
}

// HTTP.

HTTPObfsClientConn::HTTPObfsClientConn(platform::net::ConnPtr conn, ObfsConfig cfg)
    : ForwardingConn(std::move(conn)), cfg_(std::move(cfg)) {}

IoResult HTTPObfsClientConn::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(writeMu_);
  if (requestSent_) return inner_->Write(p);
  // Set first: a failed request is not sent again.
  requestSent_ = true;
  const auto& fp = HTTPFingerprint();
  // Content-Length counts this first write alone; later writes follow without any framing.
  std::string head = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Content-Length: {}\r\nSec-WebSocket-Key: {}\r\n\r\n",
      cfg_.URI.empty() ? "/" : cfg_.URI,
      cfg_.Host.empty() ? std::string_view(transport::simple_obfs::kDefaultHost) : std::string_view(cfg_.Host),
      fp.userAgent, p.size(), fp.key);
  Bytes buf(head.begin(), head.end());
  buf.insert(buf.end(), p.begin(), p.end());
  // Head and data go down in a single write. The result counts p alone, as the caller does not
  // know of the added head.
  if (IoResult r = inner_->Write(buf); r.err) return {0, Error::Wrap(r.err, "write http obfs request")};
  return {p.size(), {}};
}

IoResult HTTPObfsClientConn::Read(std::span<uint8_t> p) {
  {
    std::lock_guard lk(headMu_);
    if (!reader_) {
      // The reader may take in payload together with the head, so it is kept for the later reads;
      // going back to inner_ would lose what it has buffered.
      auto reader = std::make_shared<platform::bufio::BufReader>(inner_, 4096);
      // The head ends at CR LF CR LF; nothing in it is looked at.
      static constexpr char kEnd[] = "\r\n\r\n";
      size_t matched = 0;
      while (matched < 4) {
        auto c = reader->ReadByte();
        if (!c) return {0, Error::Wrap(c.error(), "read http obfs head")};
        if (*c == uint8_t(kEnd[matched])) {
          ++matched;
        } else {
          // A CR that breaks the match may itself begin the end mark: in CR CR LF CR LF the second
          // CR sets the count back to 1, not 0, and the end is still found.
          matched = *c == '\r' ? 1 : 0;
        }
      }
      reader_ = std::move(reader);
    }
  }
  return reader_->Read(p);
}

// TLS.

Bytes TLSObfsClientHello(ByteView ticket, std::string_view host, uint32_t unixTime, ByteView random60) {
  const size_t c = ticket.size(), d = host.size();
  Bytes b;
  b.reserve(217 + c + d);
  b.insert(b.end(), {0x16, 0x03, 0x01});
  putU16(b, 212 + c + d);
  // The handshake type, then the top byte of a three-byte length whose lower two follow.
  b.insert(b.end(), {0x01, 0x00});
  putU16(b, 208 + c + d);
  b.insert(b.end(), {0x03, 0x03});
  for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(unixTime >> s));
  b.insert(b.end(), random60.begin(), random60.begin() + 28);
  b.push_back(32);
  b.insert(b.end(), random60.begin() + 28, random60.begin() + 60);
  putU16(b, sizeof kTLSObfsSuites);
  for (uint16_t s : kTLSObfsSuites) putU16(b, s);
  b.insert(b.end(), {0x01, 0x00});
  putU16(b, 79 + c + d);
  b.insert(b.end(), {0x00, 0x23});
  putU16(b, c);
  b.insert(b.end(), ticket.begin(), ticket.end());
  b.insert(b.end(), {0x00, 0x00});
  // Three nested lengths: for an 8-byte host the extension holds 13 bytes, its name list 11 and
  // the name 8.
  putU16(b, d + 5);
  putU16(b, d + 3);
  b.push_back(0x00);
  putU16(b, d);
  b.insert(b.end(), host.begin(), host.end());
  b.insert(b.end(), std::begin(kTLSObfsTail), std::end(kTLSObfsTail));
  return b;
}

TLSObfsClientConn::TLSObfsClientConn(platform::net::ConnPtr conn, ObfsConfig cfg)
    : ForwardingConn(std::move(conn)), cfg_(std::move(cfg)) {}

IoResult TLSObfsClientConn::Write(std::span<const uint8_t> p) {
  std::lock_guard lk(writeMu_);
  if (clientHelloSent_) {
    // Only a later empty write is dropped; an empty first write still sends the hello.
    if (p.empty()) return {};
    Bytes out;
    out.reserve(p.size() + (p.size() / kTLSObfsRecordMax + 1) * 5);
    appendAppData(out, p);
    if (IoResult r = inner_->Write(out); r.err) return {0, Error::Wrap(r.err, "write tls obfs payload")};
    return {p.size(), {}};
  }
  // Set before the write, so a hello that failed is not sent a second time.
  clientHelloSent_ = true;
  uint8_t random60[60];
  mustRandom(random60);
  auto now = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  // The ticket takes the first 1024 bytes: of a 3000-byte write, 1976 are left for a record after
  // the hello.
  const size_t c = std::min(p.size(), kTLSObfsTicketMax);
  Bytes out = TLSObfsClientHello(p.first(c), cfg_.Host.empty() ? kDefaultTLSObfsHost : std::string_view(cfg_.Host),
                                 now, random60);
  appendAppData(out, p.subspan(c));
  if (IoResult r = inner_->Write(out); r.err) return {0, Error::Wrap(r.err, "write tls obfs client hello")};
  return {p.size(), {}};
}

IoResult TLSObfsClientConn::Read(std::span<uint8_t> p) {
  if (p.empty()) return {};
  std::lock_guard lk(readMu_);
  // An empty record carries nothing: read on to the next one, so that a
  // read never returns 0 bytes without an error.
  while (readRemaining_ == 0) {
    // Sized for the longer first skip, 105 bytes plus a two-byte length. Later headers take 3 + 2.
    uint8_t skip[kTLSObfsServerHello + 2];
    size_t n = serverHelloReceived_ ? 3 : kTLSObfsServerHello;
    if (auto r = runtime::ReadFull(*inner_, std::span(skip, n + 2)); r.err) return {0, r.err};
    serverHelloReceived_ = true;
    readRemaining_ = size_t(skip[n]) << 8 | skip[n + 1];
  }
  // A read stops at the end of its record: with a 10-byte buffer, a 25-byte body comes out as 10,
  // 10 and 5.
  size_t want = std::min(p.size(), readRemaining_);
  if (auto r = runtime::ReadFull(*inner_, p.first(want)); r.err) return {0, r.err};
  readRemaining_ -= want;
  return {want, {}};
}

}  // namespace zantor::protocol::snell
