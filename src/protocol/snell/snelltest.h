// Test helpers of the Snell library: an in-memory connection that records
// each write and serves fixed input.
#pragma once

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "protocol/snell/snell.h"

namespace zantor::protocol::snell::snelltest {

namespace net = platform::net;

// Records each write; reads come from input, then ErrEOF.
class MemConn final : public net::Conn {
 public:
  // One entry per Write call, so tests can count writes as well as compare bytes.
  std::vector<Bytes> writes;
  Bytes input;
  // Position of the next unread byte of input; it never passes input.size().
  size_t off = 0;
  bool closed = false;
  IoResult Read(std::span<uint8_t> p) override {
    std::lock_guard lk(mu);
    if (closed) return {0, runtime::ErrClosed};
    if (off == input.size()) return {0, runtime::ErrEOF};
    // Gives at most what is left, so a read may be shorter than the caller's span, as on a real
    // connection.
    size_t n = std::min(p.size(), input.size() - off);
    std::memcpy(p.data(), input.data() + off, n);
    off += n;
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu);
    if (closed) return {0, runtime::ErrClosed};
    writes.emplace_back(p.begin(), p.end());
    return {p.size(), {}};
  }
  // The writes joined in order, ready to serve as another connection's input.
  Bytes All() const {
    std::lock_guard lk(mu);
    Bytes out;
    for (const auto& w : writes) out.insert(out.end(), w.begin(), w.end());
    return out;
  }
  Error Close() override {
    std::lock_guard lk(mu);
    closed = true;
    return {};
  }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }

 private:
  // Guards the fields inside the methods, and is mutable so that the const All can lock it. Direct
  // access to the public fields bypasses it, so use them only while no other thread is in a
  // method.
  mutable std::mutex mu;
};

inline Bytes B(std::string_view s) {
  return {s.begin(), s.end()};
}

}  // namespace zantor::protocol::snell::snelltest
