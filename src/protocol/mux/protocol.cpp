/*
 * Wraps connections so that session requests, padding frames and stream errors are handled inside
 * ordinary Read and Write calls, and codes the small messages exchanged beside them. The wrappers
 * build on ForwardingConn and override just the calls they change. The request and padding
 * wrappers alter a connection's opening traffic and then pass bytes straight through, while the
 * stream wrapper rewrites errors and leaves data alone. The read functions take exactly the bytes
 * they decode, so whatever follows stays in the reader for the next caller.
 */
#include "protocol/mux/protocol.h"

#include <atomic>
#include <random>
#include <vector>

#include "protocol/yamux/config.h"

namespace zantor::protocol::mux {

namespace {

using platform::bufio::ForwardingConn;

// Lengths of paddings need no secrecy, only spread.
int paddingLength() {
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937 gen{std::random_device{}()};
  // The remainder is 0 to 511, giving 256 to 767, which fits the 16-bit length fields it is
  // written to.
  return 256 + static_cast<int>(gen() % 512);
}

void putLength16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

std::span<const uint8_t> bytes(const std::string& s) {
  return runtime::AsBytes(s);
}

class protocolConn final : public ForwardingConn<>, public common::net::HandshakeNeeder {
 public:
  protocolConn(ConnPtr inner, Request r) : ForwardingConn(std::move(inner)), request_(r) {}

  // An empty first write still sends the request, since EncodeRequest then returns the header
  // alone.
  IoResult Write(std::span<const uint8_t> p) override {
    if (requestWritten_) return inner_->Write(p);
    std::string buf = EncodeRequest(request_, p);
    requestWritten_ = true;
    auto r = inner_->Write(bytes(buf));
    if (r.err) return {0, r.err};
    // The count covers the caller's bytes only; including the request would report more than p
    // holds.
    return {p.size(), {}};
  }
  bool NeedHandshake() const override { return !requestWritten_; }

 private:
  Request request_;
  // Only the multiplexer's single writing task touches it.
  bool requestWritten_ = false;
};

class paddingConn final : public ForwardingConn<> {
 public:
  explicit paddingConn(ConnPtr inner) : ForwardingConn(std::move(inner)) {}

  IoResult Write(std::span<const uint8_t> p) override {
    size_t total = 0;
    while (!p.empty()) {
      // The frame's length field has 16 bits, so a write of 70000 bytes becomes pieces of 65535
      // and 4465 and uses up two padded frames.
      size_t n = std::min<size_t>(p.size(), 65535);
      auto r = writePiece(p.first(n));
      total += r.n;
      if (r.err) return {total, r.err};
      p = p.subspan(n);
    }
    return {total, {}};
  }

  // Works through a frame over several calls: rest of the data, then its padding, then the next
  // header. With 1000 data bytes, 300 of padding and a 400-byte buffer, full inner reads return
  // 400, 400 and 200, and the following call drops the 300 before reading on.
  IoResult Read(std::span<uint8_t> p) override {
    if (readRemaining_ > 0) {
      // Capped at the frame's remaining data, or padding would reach the caller as payload.
      auto r = inner_->Read(p.first(std::min<size_t>(readRemaining_, p.size())));
      if (!r.err) readRemaining_ -= r.n;
      return r;
    }
    if (paddingRemaining_ > 0) {
      std::vector<uint8_t> skip(paddingRemaining_);
      auto r = runtime::ReadFull(*inner_, skip);
      if (r.err) return {0, r.err};
      paddingRemaining_ = 0;
    }
    // Tested only after the leftovers above, because the last padded frame's data and padding must
    // be consumed before raw reading starts.
    if (readPadding_ >= kPaddingFrames) return inner_->Read(p);
    uint8_t scratch[4];
    // The header may land in the caller's buffer; both lengths are decoded before the data
    // overwrites it.
    std::span<uint8_t> head = p.size() >= 4 ? p.first(4) : std::span<uint8_t>(scratch);
    auto h = runtime::ReadFull(*inner_, head);
    if (h.err) return {0, h.err};
    size_t length = (size_t(head[0]) << 8) | head[1];
    size_t padding = (size_t(head[2]) << 8) | head[3];
    if (length == 0) {
      // An empty frame still counts and its padding is skipped next time.
      ++readPadding_;
      paddingRemaining_ = padding;
      // Zero bytes without an error is not end of stream here; the caller has to read again.
      return {0, {}};
    }
    auto r = inner_->Read(p.first(std::min(length, p.size())));
    if (!r.err) {
      ++readPadding_;
      readRemaining_ = length - r.n;
      paddingRemaining_ = padding;
    }
    return r;
  }

 private:
  // Header, data and padding go out in one inner write. Five bytes with 300 of padding give 00 05
  // 01 2c, the data and 300 zeros, 309 bytes in all.
  IoResult writePiece(std::span<const uint8_t> piece) {
    if (writePadding_ >= kPaddingFrames) return inner_->Write(piece);
    int pad = paddingLength();
    std::string buf;
    buf.reserve(4 + piece.size() + pad);
    putLength16(buf, static_cast<uint16_t>(piece.size()));
    putLength16(buf, static_cast<uint16_t>(pad));
    buf.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    buf.append(static_cast<size_t>(pad), '\0');
    ++writePadding_;
    auto r = inner_->Write(bytes(buf));
    if (r.err) return {0, r.err};
    return {piece.size(), {}};
  }

  // One reading and one writing task at a time (the multiplexer's).
  int readPadding_ = 0, writePadding_ = 0;
  // Unread data of the current frame and the padding behind it, each at most 65535.
  size_t readRemaining_ = 0, paddingRemaining_ = 0;
};

// Also gives the engine's connection contract on top of every multiplexer's
// stream: after a local Close calls fail with the closed error, and an
// expired deadline is the shared deadline error.
class wrapStream final : public ForwardingConn<> {
 public:
  explicit wrapStream(ConnPtr inner) : ForwardingConn(std::move(inner)) {}
  IoResult Read(std::span<uint8_t> p) override { return fix(inner_->Read(p)); }
  IoResult Write(std::span<const uint8_t> p) override { return fix(inner_->Write(p)); }
  Error Close() override {
    // Set before the inner Close, so a Read that this close wakes already sees the flag and
    // reports ErrClosed, not end of file.
    closed_.store(true);
    return inner_->Close();
  }

 private:
  // The local close is tested first and so overrides every other error, timeouts included. The
  // byte count is kept.
  IoResult fix(IoResult r) {
    if (!r.err) return r;
    if (closed_.load()) {
      r.err = runtime::ErrClosed;
    } else if (runtime::Is(r.err, yamux::ErrStreamClosed)) {
      r.err = runtime::ErrEOF;
    } else if (r.err.IsTimeout() && !runtime::Is(r.err, runtime::ErrDeadlineExceeded)) {
      r.err = runtime::ErrDeadlineExceeded;
    }
    return r;
  }
  std::atomic<bool> closed_{false};
};

}  // namespace

const char* const kPlaceholderDomain = "sp.mux.arpa";
const Error ErrMessageTooLong = Error::New("message too long");

Destination PlaceholderDestination() {
  return Destination::FromFqdn(kPlaceholderDomain, kPlaceholderPort);
}

std::string EncodeRequest(const Request& r, std::span<const uint8_t> payload) {
  std::string out;
  out.push_back(static_cast<char>(r.Version));
  out.push_back(static_cast<char>(r.Protocol));
  // Version 0 has no padding byte, so Padding is ignored there and the payload follows the first
  // two bytes directly.
  if (r.Version > 0) {
    out.push_back(r.Padding ? 1 : 0);
    if (r.Padding) {
      int n = paddingLength();
      putLength16(out, static_cast<uint16_t>(n));
      out.append(static_cast<size_t>(n), '\0');
    }
  }
  out.append(reinterpret_cast<const char*>(payload.data()), payload.size());
  return out;
}

ConnPtr NewProtocolConn(ConnPtr conn, Request r) {
  return std::make_shared<protocolConn>(std::move(conn), r);
}
ConnPtr NewPaddingConn(ConnPtr conn) {
  return std::make_shared<paddingConn>(std::move(conn));
}
ConnPtr WrapStream(ConnPtr stream) {
  return std::make_shared<wrapStream>(std::move(stream));
}

// The flags combine: "udp" with packetAddr gives 3, sent as 00 03. The address is encoded before
// anything is appended, so a failure leaves out unchanged.
Error EncodeStreamRequest(std::string_view network, const Destination& d, bool packetAddr, std::string& out) {
  uint16_t flags = network == "udp" ? 1 : 0;
  Destination dest = d;
  if (packetAddr) {
    if (!dest.ip.IsValid() && !platform::socksaddr::IsDomainName(dest.fqdn)) dest = PlaceholderDestination();
    flags |= 2;
  }
  auto addr = platform::socksaddr::DefaultSerializer.Encode(dest);
  if (!addr) return addr.error();
  putLength16(out, flags);
  out += addr.value();
  return {};
}

Error RemoteError(std::string_view msg) {
  return Error::New("remote error: " + std::string(msg));
}

// Reads single bytes so as not to run past the number. The low seven bits come first: ac 02 is 44
// + (2 << 7) = 300.
Result<uint64_t> ReadUvarint(runtime::Reader& r) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    uint8_t b;
    auto res = runtime::ReadFull(r, std::span<uint8_t>(&b, 1));
    // An error before the first byte is passed on unchanged, so a clean end stays recognisable;
    // later it means a truncated number.
    if (res.err) return i == 0 ? res.err : runtime::ErrUnexpectedEOF;
    // Nine bytes fill 63 bits, leaving one for the tenth, which may therefore be only 0 or 1.
    if (i == 9 && b > 1) break;
    v |= uint64_t(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return Error::New("varint overflows a 64-bit integer");
}

void AppendUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  // Outside the loop, so zero still produces one byte.
  out.push_back(static_cast<char>(v));
}

namespace {
Result<std::string> readMessage(runtime::Reader& r) {
  auto n = ReadUvarint(r);
  if (!n) return n.error();
  // Checked before the allocation; the text itself stays unread in the stream.
  if (n.value() > kMaxMessageLength) return ErrMessageTooLong;
  std::string msg(n.value(), '\0');
  auto res = runtime::ReadFull(r, std::span<uint8_t>(reinterpret_cast<uint8_t*>(msg.data()), msg.size()));
  if (res.err) return res.err;
  return msg;
}
}  // namespace

// A refusal is still a successful result, so callers must check Status; Message is filled only for
// StatusError.
Result<StreamResponse> ReadStreamResponse(runtime::Reader& r) {
  uint8_t status;
  auto res = runtime::ReadFull(r, std::span<uint8_t>(&status, 1));
  if (res.err) return res.err;
  StreamResponse out{status, {}};
  if (status == StatusError) {
    auto msg = readMessage(r);
    if (!msg) return msg.error();
    out.Message = std::move(msg.value());
  }
  return out;
}

Result<uint64_t> ReadBrutalResponse(runtime::Reader& r) {
  uint8_t ok;
  auto res = runtime::ReadFull(r, std::span<uint8_t>(&ok, 1));
  if (res.err) return res.err;
  // Zero means refusal here, the reverse of the stream response, and the refusal comes back as an
  // error.
  if (ok == 0) {
    auto msg = readMessage(r);
    if (!msg) return msg.error();
    return RemoteError(msg.value());
  }
  uint8_t b[8];
  res = runtime::ReadFull(r, b);
  if (res.err) return res.err;
  uint64_t v = 0;
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

}  // namespace zantor::protocol::mux
