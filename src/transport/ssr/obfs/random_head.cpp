// random_head: the connection opens with a random block closed by a CRC;
// the data waits until the server's own random block has been read.
#include <cstring>
#include <mutex>

#include "platform/bufio/forward.h"
#include "runtime/io.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/tools/tools.h"

namespace zantor::transport::ssr::obfs {

namespace {

namespace net = platform::net;
using runtime::Error;
using runtime::IoResult;

class RandomHeadConn final : public platform::bufio::ForwardingConn<> {
 public:
  explicit RandomHeadConn(net::ConnPtr inner) : ForwardingConn(std::move(inner)) {}

  IoResult Write(std::span<const uint8_t> p) override {
    // The flag changes, the held data and its flush by the first read
    // happen under one lock, so a write never overtakes the flush.
    std::lock_guard lk(mu_);
    if (rawSent_) return inner_->Write(p);
    buf_.insert(buf_.end(), p.begin(), p.end());
    if (!sentHeader_) {
      sentHeader_ = true;
      std::vector<uint8_t> head;
      tools::AppendRandBytes(head, 4 + tools::RandIntn(96));
      uint32_t crc = 0xFFFFFFFFu - tools::Crc32(head);
      for (int i = 0; i < 4; ++i) head.push_back(uint8_t(crc >> (8 * i)));
      auto r = inner_->Write(head);
      return {r.err ? 0 : p.size(), r.err};
    }
    if (!rawRecv_) return {p.size(), {}};
    return {p.size(), flush()};
  }

  IoResult Read(std::span<uint8_t> p) override {
    if (rawRecv_.load()) return inner_->Read(p);
    // The server's random block: one read, discarded.
    std::vector<uint8_t> tmp(kMaxHandshake);
    auto r = inner_->Read(tmp);
    if (r.err) return {0, r.err};
    {
      std::lock_guard lk(mu_);
      rawRecv_ = true;
      if (!sentHeader_) {
        sentHeader_ = true;
        std::vector<uint8_t> head;
        tools::AppendRandBytes(head, 4 + tools::RandIntn(96));
        uint32_t crc = 0xFFFFFFFFu - tools::Crc32(head);
        for (int i = 0; i < 4; ++i) head.push_back(uint8_t(crc >> (8 * i)));
        buf_.insert(buf_.begin(), head.begin(), head.end());
      }
      if (Error e = flush()) return {0, e};
    }
    // The answer to the data just sent.
    return inner_->Read(p);
  }

 private:
  Error flush() {
    rawSent_ = true;
    if (buf_.empty()) return {};
    auto r = inner_->Write(buf_);
    buf_.clear();
    return r.err;
  }

  std::mutex mu_;
  bool sentHeader_ = false, rawSent_ = false;
  std::atomic<bool> rawRecv_{false};
  std::vector<uint8_t> buf_;
};

class RandomHead final : public Obfs {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return std::make_shared<RandomHeadConn>(std::move(c)); }
};

}  // namespace

ObfsPtr NewRandomHead(const Base&) { return std::make_shared<RandomHead>(); }

}  // namespace zantor::transport::ssr::obfs
