// BufferedConn: a connection with a read buffer in front, so a handshake can
// read ahead and the bytes it read too many are not lost.
#pragma once

#include <memory>
#include <optional>

#include "common/net/conn.h"
#include "platform/bufio/reader.h"

namespace zantor::common::net {

using platform::bufio::BufReader;

class BufferedConn final : public ForwardingConn<ExtendedConn, ExtendedConn>,
                           public ReaderWithUpstream,
                           public WriterWithUpstream,
                           public CachedReader {
 public:
  BufferedConn(std::shared_ptr<BufReader> r, ExtendedConnPtr c)
      : ForwardingConn(std::move(c)), r_(std::move(r)) {}

  // Through the buffered reader (the connection itself once the reader has
  // been dropped by ReadCached).
  IoResult Read(std::span<uint8_t> p) override { return r_ ? r_->Read(p) : inner_->Read(p); }
  runtime::Result<uint8_t> ReadByte();
  Error UnreadByte();
  // Bytes already buffered when there are any (no read of the connection in
  // the same call), else the connection's ReadBuffer.
  Error ReadBuffer(platform::buf::Buffer& b) override;
  // Takes every buffered byte out as an unmanaged view, valid until the next
  // read through this wrapper. With none buffered, drops the reader for good
  // and returns nothing.
  std::optional<platform::buf::Buffer> ReadCached() override;

  Error WriteBuffer(platform::buf::Buffer& b) override { return inner_->WriteBuffer(b); }

  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }

  const std::shared_ptr<BufReader>& Reader() const { return r_; }

 private:
  std::shared_ptr<BufReader> r_;
};

// c behind a new 4096-byte buffered reader; a BufferedConn stays as it is.
std::shared_ptr<BufferedConn> NewBufferedConn(platform::net::ConnPtr c);

// c read through r, so bytes r read past a handshake reach the caller: c
// itself when r is absent or holds nothing, the BufferedConn that already
// reads through r, else a new BufferedConn over r.
platform::net::ConnPtr WarpConnWithBioReader(platform::net::ConnPtr c, std::shared_ptr<BufReader> r);

}  // namespace zantor::common::net
