// BufferedConn: a connection with a read buffer in front, so a handshake can
// read ahead and the bytes it read too many are not lost.
#pragma once

#include <memory>
#include <optional>

#include "common/net/conn.h"
#include "platform/bufio/reader.h"

namespace zantor::common::net {

using platform::bufio::BufReader;

class BufferedConn final : public ExtendedConn,
                           public WithUpstream,
                           public ReaderWithUpstream,
                           public WriterWithUpstream,
                           public CachedReader {
 public:
  BufferedConn(std::shared_ptr<BufReader> r, ExtendedConnPtr c) : r_(std::move(r)), conn_(std::move(c)) {}

  // Through the buffered reader (the connection itself once the reader has
  // been dropped by ReadCached).
  IoResult Read(std::span<uint8_t> p) override { return r_ ? r_->Read(p) : conn_->Read(p); }
  runtime::Result<uint8_t> ReadByte();
  Error UnreadByte();
  // Bytes already buffered when there are any (no read of the connection in
  // the same call), else the connection's ReadBuffer.
  Error ReadBuffer(platform::buf::Buffer& b) override;
  // Takes every buffered byte out as an unmanaged view, valid until the next
  // read through this wrapper. With none buffered, drops the reader for good
  // and returns nothing.
  std::optional<platform::buf::Buffer> ReadCached() override;

  IoResult Write(std::span<const uint8_t> p) override { return conn_->Write(p); }
  Error WriteBuffer(platform::buf::Buffer& b) override { return conn_->WriteBuffer(b); }
  Error Close() override { return conn_->Close(); }
  Addr LocalAddr() const override { return conn_->LocalAddr(); }
  Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  Error SetDeadline(TimePoint t) override { return conn_->SetDeadline(t); }
  Error SetReadDeadline(TimePoint t) override { return conn_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return conn_->SetWriteDeadline(t); }

  Layer Upstream() const override { return conn_; }
  bool ReaderReplaceable() const override { return !r_ || r_->Buffered() == 0; }
  bool WriterReplaceable() const override { return true; }

  const std::shared_ptr<BufReader>& Reader() const { return r_; }

 private:
  std::shared_ptr<BufReader> r_;
  ExtendedConnPtr conn_;
};

// c behind a new 4096-byte buffered reader; a BufferedConn stays as it is.
std::shared_ptr<BufferedConn> NewBufferedConn(platform::net::ConnPtr c);

// c read through r, so bytes r read past a handshake reach the caller: c
// itself when r is absent or holds nothing, the BufferedConn that already
// reads through r, else a new BufferedConn over r.
platform::net::ConnPtr WarpConnWithBioReader(platform::net::ConnPtr c, std::shared_ptr<BufReader> r);

}  // namespace zantor::common::net
