/*
 * Makes a stream look like a websocket upgrade or a TLS session to the simple-obfs server. In both
 * modes the first write carries the caller's bytes inside a fake opening message, and the first
 * read removes the server's fake answer. After that HTTPObfs passes bytes straight through, while
 * TLSObfs goes on adding and removing record headers. Flags mark the first message of each
 * direction, and bytes or counts left over from one read are used up before the next is taken from
 * the connection.
 */
#include "transport/simple_obfs/obfs.h"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <random>
#include <string_view>

#include "ntp/time.h"
#include "platform/encoding/base64.h"
#include "platform/http/http.h"

namespace zantor::transport::simple_obfs {

namespace {

namespace pool = platform::pool;

// The most payload in one hello or record, which is also the TLS limit for a record's plaintext.
// It keeps a record's length well within the two bytes put16 writes.
constexpr size_t kMaxPiece = 16384;
constexpr std::string_view kHeadEnd = "\r\n\r\n";

void cryptoRandom(uint8_t* p, size_t n) {
  if (RAND_bytes(p, int(n)) != 1) std::abort();  // the process has no randomness left to trust
}

// Gives 0 to bound - 1, so 54 yields 0 to 53; bound must be at least 1, as 0 would wrap round. The
// generator is per thread and needs no lock, but is predictable: use it for cosmetic values only.
uint32_t weakRandom(uint32_t bound) {
  thread_local std::minstd_rand gen{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, bound - 1)(gen);
}

void add(std::vector<uint8_t>& v, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) v.push_back(b);
}

// High byte first, as TLS lengths are: 3616 becomes 0x0e 0x20. Bits above the lowest 16 are
// dropped.
void put16(std::vector<uint8_t>& v, size_t x) {
  v.push_back(uint8_t(x >> 8));
  v.push_back(uint8_t(x));
}

// 28 suites, 56 bytes. The fixed sizes in MakeClientHelloMsg include them, so a change here must
// change 217, 212 and 208 there too.
const uint16_t kCipherSuites[] = {0xc02c, 0xc030, 0x009f, 0xcca9, 0xcca8, 0xccaa, 0xc02b, 0xc02f, 0x009e, 0xc024,
                                  0xc028, 0x006b, 0xc023, 0xc027, 0x0067, 0xc00a, 0xc014, 0x0039, 0xc009, 0xc013,
                                  0x0033, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff};

}  // namespace

std::string MakeHTTPRequest(std::string_view host, std::string_view port, std::span<const uint8_t> body) {
  uint8_t key[16];
  cryptoRandom(key, sizeof key);
  std::string hostValue(host);
  // 80 is the default port of HTTP, and clients leave it out of the Host header.
  if (port != "80") (hostValue += ':') += port;
  std::string r = "GET / HTTP/1.1\r\nHost: " + hostValue + "\r\nUser-Agent: curl/7." +
                  std::to_string(weakRandom(54)) + "." + std::to_string(weakRandom(2)) + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "Connection: Upgrade\r\nSec-Websocket-Key: " + platform::encoding::URLBase64.Encode(key) +
       "\r\nUpgrade: websocket\r\n\r\n";
  r.append(reinterpret_cast<const char*>(body.data()), body.size());
  return r;
}

Error CheckHTTPHost(std::string_view host) {
  if (!platform::http::ValidHeaderFieldValue(host)) return Error::New("simple-obfs: invalid http host");
  return {};
}

HTTPObfs::HTTPObfs(platform::net::ConnPtr conn, std::string host, std::string port)
    : ForwardingConn(std::move(conn)), host_(std::move(host)), port_(std::move(port)) {}

HTTPObfs::~HTTPObfs() { pool::Put(buf_); }

IoResult HTTPObfs::Write(std::span<const uint8_t> b) {
  if (!firstRequest_) return inner_->Write(b);
  // Checked while firstRequest_ is still set, so with a bad host each later write fails here too
  // and none slips through undisguised.
  if (Error e = CheckHTTPHost(host_)) return {0, e};
  std::string req = MakeHTTPRequest(host_, port_, b);
  firstRequest_ = false;
  auto r = inner_->Write(runtime::AsBytes(req));
  // r.n would count the request's head as well, so the caller is given the length of its own
  // bytes.
  return {b.size(), r.err};
}

IoResult HTTPObfs::Read(std::span<uint8_t> b) {
  // Bytes held back by readHead come before anything still on the connection, or the stream would
  // be out of order.
  if (buf_.cap != 0) {
    size_t n = std::min(b.size(), buf_.len - offset_);
    std::memcpy(b.data(), buf_.ptr + offset_, n);
    offset_ += n;
    if (offset_ == buf_.len) {
      pool::Put(buf_);
      // Cleared so the destructor does not give the same slice back again and the next Read goes
      // to the connection.
      buf_ = {};
    }
    return {n, {}};
  }
  if (firstResponse_) return readHead(b);
  return inner_->Read(b);
}

// The server's head may come in several reads: read on until its blank line,
// within a bound, so a slow or split answer does not end the connection.
IoResult HTTPObfs::readHead(std::span<uint8_t> b) {
  pool::Slice s = pool::Get(kMaxResponseHead);
  size_t filled = 0;
  size_t end = std::string_view::npos;
  while (end == std::string_view::npos) {
    if (filled == s.len) {
      pool::Put(s);
      return {0, Error::New("simple-obfs: http response head exceeds 32768 bytes")};
    }
    auto r = inner_->Read({s.ptr + filled, s.len - filled});
    // The blank line may be split between reads, so the search starts up to three bytes before the
    // new data: with 100 bytes already held, at 97.
    size_t from = filled >= 3 ? filled - 3 : 0;
    filled += r.n;
    std::string_view seen(reinterpret_cast<const char*>(s.ptr), filled);
    end = seen.find(kHeadEnd, from);
    if (end == std::string_view::npos && r.err) {
      pool::Put(s);
      return {0, r.err};
    }
  }
  firstResponse_ = false;
  size_t start = end + kHeadEnd.size();
  if (start == filled) {
    // A head with nothing after it: the caller gets data or an error, never
    // an empty answer, so the read goes on to the connection.
    pool::Put(s);
    return inner_->Read(b);
  }
  size_t n = std::min(b.size(), filled - start);
  std::memcpy(b.data(), s.ptr + start, n);
  // What does not fit in b stays in the pooled slice, now owned by buf_. Its len is cut to filled
  // so that Read stops at the last byte received: with 10 body bytes and a 4-byte b, 6 remain.
  if (start + n < filled) {
    s.len = filled;
    buf_ = s;
    offset_ = start + n;
  } else {
    pool::Put(s);
  }
  return {n, {}};
}

// The lengths are nested and computed up front from the payload size d and name size sl. For 10
// payload bytes and the name "abc" the message is 230 bytes: 225 after the 5-byte record header,
// 221 after the 4-byte handshake header, with 92 bytes of extensions. Any field added or resized
// must be counted in every length that encloses it.
std::vector<uint8_t> MakeClientHelloMsg(std::span<const uint8_t> payload, std::string_view server) {
  const size_t d = payload.size(), sl = server.size();
  std::vector<uint8_t> v;
  v.reserve(217 + d + sl);
  add(v, {0x16, 0x03, 0x01});
  put16(v, 212 + d + sl);
  add(v, {0x01, 0x00});
  put16(v, 208 + d + sl);
  add(v, {0x03, 0x03});
  // In TLS 1.2 the 32-byte random starts with the time in seconds; 28 random bytes follow.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(ntp::EngineTime().time_since_epoch()).count();
  uint32_t t = uint32_t(uint64_t(secs));
  add(v, {uint8_t(t >> 24), uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)});
  size_t at = v.size();
  v.resize(at + 28);
  cryptoRandom(v.data() + at, 28);
  v.push_back(32);
  at = v.size();
  v.resize(at + 32);
  cryptoRandom(v.data() + at, 32);
  put16(v, sizeof kCipherSuites);
  for (uint16_t c : kCipherSuites) put16(v, c);
  add(v, {0x01, 0x00});
  // 79 is the extensions' fixed part: 4 for the ticket header, 9 around the server name, then 8,
  // 14, 36 and 8 for the rest.
  put16(v, 79 + d + sl);
  add(v, {0x00, 0x23});
  put16(v, d);
  v.insert(v.end(), payload.begin(), payload.end());
  add(v, {0x00, 0x00});
  // Extension, name list and name each have a length: 8, 6 and 3 for "abc".
  put16(v, sl + 5);
  put16(v, sl + 3);
  v.push_back(0x00);
  put16(v, sl);
  v.insert(v.end(), server.begin(), server.end());
  add(v, {0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02});
  add(v, {0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18});
  add(v, {0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e});
  for (uint16_t a : {0x0601, 0x0602, 0x0603, 0x0501, 0x0502, 0x0503, 0x0401, 0x0402, 0x0403, 0x0301, 0x0302,
                     0x0303, 0x0201, 0x0202, 0x0203})
    put16(v, a);
  add(v, {0x00, 0x16, 0x00, 0x00, 0x00, 0x17, 0x00, 0x00});
  return v;
}

TLSObfs::TLSObfs(platform::net::ConnPtr conn, std::string server)
    : ForwardingConn(std::move(conn)), server_(std::move(server)) {}

// A first write of 20000 bytes sends 16384 in the hello and 3616 in a record. An empty write never
// enters the loop, so the hello waits for data.
IoResult TLSObfs::Write(std::span<const uint8_t> b) {
  for (size_t off = 0; off < b.size(); off += kMaxPiece) {
    auto r = write(b.subspan(off, std::min(kMaxPiece, b.size() - off)));
    if (r.err) return r;
  }
  return {b.size(), {}};
}

IoResult TLSObfs::write(std::span<const uint8_t> piece) {
  if (firstRequest_) {
    auto hello = MakeClientHelloMsg(piece, server_);
    auto r = inner_->Write(hello);
    firstRequest_ = false;
    return {piece.size(), r.err};
  }
  // Header and piece are joined so that they go to the connection in one write.
  pool::Slice rec = pool::Get(5 + piece.size());
  rec.ptr[0] = 0x17;
  rec.ptr[1] = 0x03;
  rec.ptr[2] = 0x03;
  rec.ptr[3] = uint8_t(piece.size() >> 8);
  rec.ptr[4] = uint8_t(piece.size());
  if (!piece.empty()) std::memcpy(rec.ptr + 5, piece.data(), piece.size());
  auto r = inner_->Write(rec.Span());
  pool::Put(rec);
  if (r.err) return {0, r.err};
  return {piece.size(), {}};
}

IoResult TLSObfs::Read(std::span<uint8_t> b) {
  if (remain_ > 0) {
    size_t want = std::min(b.size(), remain_);
    auto r = runtime::ReadFull(*inner_, b.first(want));
    remain_ -= r.n;
    return r;
  }
  if (firstResponse_) {
    firstResponse_ = false;
    // The first answer has 102 bytes of fake handshake before the first data record; with that
    // record's type and version, 105 bytes precede its length.
    return read(b, 105);
  }
  return read(b, 3);
}

IoResult TLSObfs::read(std::span<uint8_t> b, size_t discard) {
  size_t length = 0;
  // An empty record carries nothing for the caller: read on to the next one
  // rather than answer with neither data nor an error.
  while (length == 0) {
    pool::Slice skip = pool::Get(discard);
    auto d = runtime::ReadFull(*inner_, skip.Span());
    pool::Put(skip);
    if (d.err) return {0, d.err};
    uint8_t len[2];
    auto l = runtime::ReadFull(*inner_, len);
    if (l.err) return {0, l.err};
    length = size_t(len[0]) << 8 | len[1];
    discard = 3;
  }
  // The record is larger than b, so one read gives what has arrived and remain_ keeps the rest for
  // later calls: a 100-byte record with 35 bytes read leaves 65. Since r.n is at most b.size(),
  // the subtraction cannot wrap.
  if (length > b.size()) {
    auto r = inner_->Read(b);
    if (r.err) return r;
    remain_ = length - r.n;
    return r;
  }
  return runtime::ReadFull(*inner_, b.first(length));
}

}  // namespace zantor::transport::simple_obfs
