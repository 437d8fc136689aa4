// Test helpers of the Snell transport: an in-memory connection, the
// server's side of a stream sealed by hand, and a connected TCP pair.
#pragma once

#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/tcp.h"
#include "transport/snell/snell.h"

namespace zantor::transport::snell::snelltest {

// Records each write; reads come from input, then ErrEOF.
class MemConn final : public net::Conn {
 public:
  std::vector<Bytes> writes;
  Bytes input;
  size_t off = 0;
  bool closed = false;
  IoResult Read(std::span<uint8_t> p) override {
    if (closed) return {0, runtime::ErrClosed};
    if (off == input.size()) return {0, runtime::ErrEOF};
    size_t n = std::min(p.size(), input.size() - off);
    std::memcpy(p.data(), input.data() + off, n);
    off += n;
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    if (closed) return {0, runtime::ErrClosed};
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
  Bytes All() const {
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  Error Close() override {
    closed = true;
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

inline Bytes B(std::string_view s) {
  return {s.begin(), s.end()};
}

// What a server sends, as the AEAD stream seals it with the Snell cipher:
// each message a Write (one chunk up to 16383 bytes), an empty message a
// zero chunk.
inline Bytes ServerBytes(const Bytes& psk, int version, const std::vector<Bytes>& messages) {
  auto rec = std::make_shared<MemConn>();
  shadowaead::Conn s(rec, NewCipher(psk, version));
  for (const auto& m : messages) {
    if (m.empty())
      s.WriteEndOfStream();
    else
      s.Write(m);
  }
  return rec->All();
}

// A Snell client connection reading input (the server's bytes) and
// recording what it writes in *wire.
inline std::shared_ptr<Snell> ClientOver(const Bytes& psk, int version, Bytes input,
                                         std::shared_ptr<MemConn>* wire = nullptr) {
  auto mc = std::make_shared<MemConn>();
  mc->input = std::move(input);
  if (wire) *wire = mc;
  return std::make_shared<Snell>(std::make_shared<shadowaead::Conn>(mc, NewCipher(psk, version)));
}

// Two ends of one loopback TCP connection.
inline Result<std::pair<net::ConnPtr, net::ConnPtr>> TcpPair() {
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return ln.error();
  auto a = net::DialTcp(runtime::Background(), (*ln)->Addr());
  if (!a) return a.error();
  auto b = (*ln)->Accept();
  if (!b) return b.error();
  (*ln)->Close();
  return std::pair<net::ConnPtr, net::ConnPtr>{*a, *b};
}

}  // namespace zantor::transport::snell::snelltest
