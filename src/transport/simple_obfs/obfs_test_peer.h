// The server side of both modes, for tests: enough of the plug-in's server
// to hand the client's payload back out and frame answers as the server
// does (response head or 105-byte fake handshake, then records).
#pragma once

#include <cstring>
#include <string>

#include "platform/bufio/forward.h"

namespace zantor::transport::simple_obfs::obfstest {

// Plays the server half of the HTTP and TLS disguises over an inner connection. Each class strips
// the client's framing on Read and adds the server's framing on Write. Bytes unwrapped but not yet
// taken wait in pending_, which is served before the wire is read again. The HTTP side frames just
// the first message in each direction and then passes bytes through, while the TLS side frames
// every write as a record.
class ServerHTTP final : public platform::bufio::ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  runtime::IoResult Read(std::span<uint8_t> b) override {
    if (first_) {
      first_ = false;
      std::string head;
      uint8_t c;
      // Reading one byte at a time stops exactly after the blank line, so nothing that follows the
      // head is swallowed.
      while (!head.ends_with("\r\n\r\n")) {
        auto r = runtime::ReadFull(*inner_, {&c, 1});
        if (r.err) return {0, r.err};
        head += char(c);
      }
      auto at = head.find("Content-Length: ");
      // The label is 16 characters long, so at + 16 is the first digit; stoul stops at the line
      // end. Without the label there is no body to wait for.
      size_t len = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
      if (len > 0) {
        pending_.resize(len);
        auto r = runtime::ReadFull(*inner_, pending_);
        if (r.err) return {0, r.err};
      }
    }
    if (!pending_.empty()) {
      // A short buffer leaves the rest for later calls: a 10-byte body read through 4-byte buffers
      // comes out as 4, 4 and 2.
      size_t n = std::min(b.size(), pending_.size());
      std::memcpy(b.data(), pending_.data(), n);
      pending_.erase(pending_.begin(), pending_.begin() + n);
      return {n, {}};
    }
    return inner_->Read(b);
  }
  runtime::IoResult Write(std::span<const uint8_t> b) override {
    if (!wrote_) {
      wrote_ = true;
      std::string m = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
      m.append(reinterpret_cast<const char*>(b.data()), b.size());
      auto r = inner_->Write(runtime::AsBytes(m));
      // The count covers the caller's bytes alone; including the response head would report more
      // than was passed in.
      return {r.err ? 0 : b.size(), r.err};
    }
    return inner_->Write(b);
  }

 private:
  bool first_ = true, wrote_ = false;
  std::vector<uint8_t> pending_;
};

class ServerTLS final : public platform::bufio::ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  runtime::IoResult Read(std::span<uint8_t> b) override {
    // Looping skips records with an empty body, which would otherwise look like a read of zero
    // bytes.
    while (pending_.empty()) {
      uint8_t h[5];
      if (auto r = runtime::ReadFull(*inner_, h); r.err) return {0, r.err};
      // Bytes 3 and 4 hold the body length, high byte first: 01 02 means 258 bytes.
      std::vector<uint8_t> rec(size_t(h[3]) << 8 | h[4]);
      if (auto r = runtime::ReadFull(*inner_, rec); r.err) return {0, r.err};
      if (h[0] == 0x16) {  // ClientHello: the payload is the session ticket at 137
        size_t d = size_t(rec[135]) << 8 | rec[136];
        pending_.assign(rec.begin() + 137, rec.begin() + 137 + d);
      } else {
        pending_ = std::move(rec);
      }
    }
    size_t n = std::min(b.size(), pending_.size());
    std::memcpy(b.data(), pending_.data(), n);
    pending_.erase(pending_.begin(), pending_.begin() + n);
    return {n, {}};
  }
  runtime::IoResult Write(std::span<const uint8_t> b) override {
    std::vector<uint8_t> m;
    if (!wrote_) {
      wrote_ = true;
      // These 102 filler bytes plus the 3-byte record start make up the 105 bytes that precede the
      // first length field.
      m.assign(102, 0x16);
      m.insert(m.end(), {0x17, 0x03, 0x03});
    } else {
      m = {0x17, 0x03, 0x03};
    }
    // The length goes out high byte first, so a 300-byte payload is written as 01 2C.
    m.push_back(uint8_t(b.size() >> 8));
    m.push_back(uint8_t(b.size()));
    m.insert(m.end(), b.begin(), b.end());
    auto r = inner_->Write(m);
    return {r.err ? 0 : b.size(), r.err};
  }

 private:
  bool wrote_ = false;
  std::vector<uint8_t> pending_;
};

}  // namespace zantor::transport::simple_obfs::obfstest
