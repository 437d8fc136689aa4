// The UDP association of the Snell library's clients (versions 4 and 6)
// over one server connection: the request 01 06 (user key) once, with the
// first datagram; the reply once, before the first datagram leaves (so a
// refusal reaches the caller); then one record per datagram each way:
// client 01 · destination · datagram, server family (4 or 6) · address ·
// port · datagram.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/bufio/forward.h"
#include "protocol/snell/internal/reuse/stream.h"

namespace zantor::protocol::snell::reuse {

extern const Error ErrUDPResponseTooShort;  // "snell: udp response too short"

// Where the versions differ.
struct PacketRules {
  // The largest record payload (01, destination and datagram).
  size_t maxRecord = 0;
  // Version 4 skips server records whose first byte is not a family and
  // refuses those shorter than 8 bytes; version 6 reads every record's
  // source (an unknown family is an error).
  bool skipOtherRecords = false;
};

class PacketStream : public platform::bufio::StreamPacketConn<> {
 public:
  PacketStream(net::ConnPtr conn, std::shared_ptr<const Codec> codec, PacketRules rules);

  net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;

 private:
  Error writeRequest();
  Error readReply();

  std::shared_ptr<const Codec> codec_;
  PacketRules rules_;
  std::mutex writeMu_, readMu_;
  std::unique_ptr<RecordWriter> writer_;
  std::unique_ptr<RecordReader> reader_;
  std::atomic<bool> requestSent_{false}, replyRead_{false};
};

}  // namespace zantor::protocol::snell::reuse
