// tls1.2_ticket_auth: the connection dresses as a TLS 1.2 session resumed
// with a ticket. The ClientHello's random and session id carry tags keyed
// with the cipher key and the adapter's client id; the server's flight is
// checked the same way; the data then travels in application-data records.
#include <openssl/crypto.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "ntp/time.h"
#include "platform/bufio/forward.h"
#include "runtime/io.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/tools/tools.h"

namespace zantor::transport::ssr::obfs {

namespace {

namespace net = platform::net;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;
using runtime::Error;
using runtime::IoResult;

const Error kTooShort = Error::New("tls1.2_ticket_auth too short data");
const Error kHmacFailed = Error::New("tls1.2_ticket_auth hmac verifying failed");
const Error kMagic = Error::New("tls1.2_ticket_auth incorrect magic number");
const Error kFlightTooLong = Error::New("tls1.2_ticket_auth server flight too long");

void be16(Bytes& b, size_t v) {
  b.push_back(uint8_t(v >> 8));
  b.push_back(uint8_t(v));
}

void append(Bytes& b, std::initializer_list<uint8_t> l) { b.insert(b.end(), l.begin(), l.end()); }

// The length field has 16 bits, so callers must pass at most 65535 bytes.
void packData(Bytes& out, ByteView data) {
  append(out, {0x17, 0x03, 0x03});
  be16(out, data.size());
  out.insert(out.end(), data.begin(), data.end());
}

// Built once per adapter and then held as const, so connections read it without a lock and may
// outlive the adapter.
struct Shared {
  Base base;
  std::array<uint8_t, 32> clientID{};

  // The HMAC key is the cipher key followed by the client id. All 20 bytes are returned, though
  // the handshake puts only the first 10 on the wire.
  std::array<uint8_t, 20> tag(ByteView data) const {
    Bytes key = base.Key;
    key.insert(key.end(), clientID.begin(), clientID.end());
    return tools::HmacSHA1(key, data);
  }

  // Picks the server name for the hello: a comma-separated parameter wins over the host, and one
  // entry is drawn at random. The list holds at least one entry, even an empty one, so the draw
  // has a nonzero bound.
  std::string host() const {
    std::string h = base.Param.empty() ? base.Host : base.Param;
    if (!h.empty() && h.back() >= '0' && h.back() <= '9') h.clear();
    std::vector<std::string> list;
    for (std::string_view rest = h;;) {
      size_t at = rest.find(',');
      list.emplace_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + 1);
    }
    return list[tools::RandIntn(list.size())];
  }
};

// The server flight is complete once the record after its ChangeCipherSpec
// (the Finished) has arrived; records are told apart by their headers.
bool flightComplete(ByteView b) {
  bool sawCCS = false;
  size_t off = 0;
  // off moves only past records that are fully present, so the subtraction cannot wrap.
  while (b.size() - off >= 5) {
    size_t len = size_t(b[off + 3]) << 8 | b[off + 4];
    if (b.size() - off < 5 + len) return false;
    // finishHandshake takes its second tag from the end of the buffer, so this record must end
    // exactly there. Records of 81, 6 and 37 bytes put off at 81, then 87, and 87 + 37 = 124 must
    // be the size.
    if (sawCCS) return off + 5 + len == b.size();
    if (b[off] == 0x14) sawCCS = true;
    off += 5 + len;
  }
  return false;
}

class TicketConn final : public platform::bufio::ForwardingConn<> {
 public:
  TicketConn(net::ConnPtr inner, std::shared_ptr<const Shared> s) : ForwardingConn(std::move(inner)), s_(std::move(s)) {}

  IoResult Write(std::span<const uint8_t> p) override {
    // The state, the queue and the finish the first read sends change
    // under one lock, so queued data leaves in order with the finish.
    std::lock_guard lk(mu_);
    if (state_ == 8) {
      Bytes& out = out_;
      out.clear();
      ByteView rest = p;
      // Anything above 2048 bytes sheds records of 100 to 4195 bytes, capped by what is left,
      // until the rest fits in one. The records go out in a single write.
      while (rest.size() > 2048) {
        size_t n = std::min(rest.size(), size_t(100 + tools::RandIntn(4096)));
        packData(out, rest.first(n));
        rest = rest.subspan(n);
      }
      if (!rest.empty()) packData(out, rest);
      auto r = inner_->Write(out);
      if (r.err) return {0, r.err};
      return {p.size(), {}};
    }
    // Records carry at most 65535 bytes each.
    for (ByteView rest = p; !rest.empty();) {
      size_t n = std::min<size_t>(rest.size(), 65535);
      packData(sendBuf_, rest.first(n));
      rest = rest.subspan(n);
    }
    // Even an empty first write sends the hello, since only the queueing loop is skipped.
    if (state_ == 0) {
      state_ = 1;
      Bytes hello = clientHello();
      auto r = inner_->Write(hello);
      if (r.err) return {0, r.err};
    }
    return {p.size(), {}};
  }

  IoResult Read(std::span<uint8_t> p) override {
    // Loops until there is decoded data or an error to return, because one inner read may bring
    // only part of the flight or of a record.
    for (;;) {
      if (decodedOff_ < decoded_.size()) {
        size_t n = std::min(p.size(), decoded_.size() - decodedOff_);
        if (n) std::memcpy(p.data(), decoded_.data() + decodedOff_, n);
        decodedOff_ += n;
        if (decodedOff_ == decoded_.size()) {
          decoded_.clear();
          decodedOff_ = 0;
        }
        return {n, {}};
      }
      // Handshake and framing errors stick, but decoded bytes are handed out first. Errors of the
      // inner connection are not stored.
      if (failed_) return {0, failed_};
      rbuf_.resize(32768);
      auto r = inner_->Read(rbuf_);
      // The bytes are kept before the error is looked at, so data arriving together with EOF still
      // counts.
      underDecoded_.insert(underDecoded_.end(), rbuf_.begin(), rbuf_.begin() + r.n);
      if (!finished_) {
        if (flightComplete(underDecoded_)) {
          if (Error e = finishHandshake()) return {0, failed_ = e};
        } else if (underDecoded_.size() > kMaxHandshake) {
          return {0, failed_ = kFlightTooLong};
        } else if (r.err) {
          // EOF in the middle of the flight becomes the short-data error; EOF before the first
          // byte is passed on as it is.
          return {0, r.err == runtime::ErrEOF && !underDecoded_.empty() ? kTooShort : r.err};
        }
        continue;
      }
      if (Error e = unwrap()) return {0, failed_ = e};
      // An error that came with usable data is held back, and the next turn of the loop delivers
      // the data.
      if (r.err && decodedOff_ == decoded_.size()) return {0, r.err};
    }
  }

 private:
  Bytes clientHello() {
    Bytes random;
    // Four big-endian bytes of time and 18 random ones make the 22 tagged bytes; 10 bytes of tag
    // fill the 32-byte random.
    uint32_t now = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(ntp::EngineTime().time_since_epoch()).count());
    for (int i = 3; i >= 0; --i) random.push_back(uint8_t(now >> (8 * i)));
    tools::AppendRandBytes(random, 18);
    auto t = s_->tag(random);
    random.insert(random.end(), t.begin(), t.begin() + 10);

    std::string host = s_->host();
    size_t h = host.size();
    Bytes ticket;
    // A multiple of 16 from 128 to 384 bytes.
    tools::AppendRandBytes(ticket, 16 * (8 + tools::RandIntn(17)));
    size_t T = ticket.size();

    Bytes body;
    append(body, {0x03, 0x03});
    body.insert(body.end(), random.begin(), random.end());
    body.push_back(0x20);
    body.insert(body.end(), s_->clientID.begin(), s_->clientID.end());
    append(body, {0x00, 0x1C, 0xC0, 0x2B, 0xC0, 0x2F, 0xCC, 0xA9, 0xCC, 0xA8, 0xCC, 0x14, 0xCC, 0x13, 0xC0,
                  0x0A, 0xC0, 0x14, 0xC0, 0x09, 0xC0, 0x13, 0x00, 0x9C, 0x00, 0x35, 0x00, 0x2F, 0x00, 0x0A});
    append(body, {0x01, 0x00});
    // 81 is the size of the extensions below without the name and the ticket, so adding or
    // resizing one means changing this number.
    be16(body, 81 + h + T);
    append(body, {0xFF, 0x01, 0x00, 0x01, 0x00});
    append(body, {0x00, 0x00});
    // The lengths nest: the name is h, its type byte and length add 3, and the list length adds 2
    // more.
    be16(body, h + 5);
    be16(body, h + 3);
    body.push_back(0x00);
    be16(body, h);
    body.insert(body.end(), host.begin(), host.end());
    append(body, {0x00, 0x17, 0x00, 0x00});
    append(body, {0x00, 0x23});
    be16(body, T);
    body.insert(body.end(), ticket.begin(), ticket.end());
    append(body, {0x00, 0x0D, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05, 0x03, 0x04,
                  0x01, 0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03});
    append(body, {0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00});
    append(body, {0x00, 0x12, 0x00, 0x00});
    append(body, {0x75, 0x50, 0x00, 0x00});
    append(body, {0x00, 0x0B, 0x00, 0x02, 0x01, 0x00});
    append(body, {0x00, 0x0A, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18});

    Bytes out;
    append(out, {0x16, 0x03, 0x01});
    // The extra 4 are the handshake type and its 3-byte length, whose top byte is written as a
    // fixed zero.
    be16(out, body.size() + 4);
    append(out, {0x01, 0x00});
    be16(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
  }

  Error finishHandshake() {
    const Bytes& b = underDecoded_;
    // 76 is the end of the session id in the ServerHello, which also keeps the fixed offsets below
    // inside the buffer.
    if (b.size() < 76) return kTooShort;
    auto t1 = s_->tag(ByteView(b.data() + 11, 22));
    // The second tag covers the flight up to its last 10 bytes, so a change in any record shows,
    // not just in the random.
    auto t2 = s_->tag(ByteView(b.data(), b.size() - 10));
    if (CRYPTO_memcmp(t1.data(), b.data() + 33, 10) != 0 || CRYPTO_memcmp(t2.data(), b.data() + b.size() - 10, 10) != 0)
      return kHmacFailed;
    underDecoded_.clear();
    // Held until the finish is written: a concurrent Write either queued its data before this
    // point or waits, sees state 8 and sends after it.
    std::lock_guard lk(mu_);
    Bytes fin;
    append(fin, {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    tools::AppendRandBytes(fin, 22);
    // Covers the 33 bytes so far, ChangeCipherSpec included, and must be taken before the queued
    // records are appended.
    auto t = s_->tag(fin);
    fin.insert(fin.end(), t.begin(), t.begin() + 10);
    fin.insert(fin.end(), sendBuf_.begin(), sendBuf_.end());
    sendBuf_.clear();
    state_ = 8;
    finished_ = true;
    auto r = inner_->Write(fin);
    return r.err;
  }

  Error unwrap() {
    size_t off = 0;
    // Moves whole records to decoded_ and leaves a partial one for the next read. A bare 5-byte
    // header also waits until another byte follows.
    while (underDecoded_.size() - off > 5) {
      const uint8_t* q = underDecoded_.data() + off;
      if (q[0] != 0x17 || q[1] != 0x03 || q[2] != 0x03) {
        underDecoded_.clear();
        return kMagic;
      }
      size_t size = size_t(q[3]) << 8 | q[4];
      if (underDecoded_.size() - off < 5 + size) break;
      decoded_.insert(decoded_.end(), q + 5, q + 5 + size);
      off += 5 + size;
    }
    underDecoded_.erase(underDecoded_.begin(), underDecoded_.begin() + off);
    return {};
  }

  std::shared_ptr<const Shared> s_;
  // Guards state_, sendBuf_ and out_. The decoding buffers, finished_ and failed_ are used by Read
  // without it, so only one Read may run at a time.
  std::mutex mu_;
  // 0 before the hello, 1 once it is being sent, 8 from the finish on, when writes go straight out
  // as records.
  int state_ = 0;
  bool finished_ = false;  // read side's view of state 8
  Bytes sendBuf_, decoded_, underDecoded_, rbuf_;
  // Each write's records, built under mu_: kept for the connection's life and
  // reused, so a write costs no allocation, nor a take and give-back of a
  // pool (the same holds for the other buffers here).
  Bytes out_;
  size_t decodedOff_ = 0;
  Error failed_;
};

class TLS12Ticket final : public Obfs {
 public:
  explicit TLS12Ticket(const Base& b) {
    auto s = std::make_shared<Shared>();
    s->base = b;
    Bytes id;
    // Drawn once per adapter, so its connections all present the same session id and derive the
    // same tag key.
    tools::AppendRandBytes(id, 32);
    std::copy(id.begin(), id.end(), s->clientID.begin());
    s_ = std::move(s);
  }
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return std::make_shared<TicketConn>(std::move(c), s_); }

 private:
  std::shared_ptr<const Shared> s_;
};

}  // namespace

ObfsPtr NewTLS12Ticket(const Base& b) { return std::make_shared<TLS12Ticket>(b); }

}  // namespace zantor::transport::ssr::obfs
