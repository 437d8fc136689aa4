// The Sudoku address form (SOCKS families: 1 IPv4, 3 name, 4 IPv6, then
// the port), UDP datagrams over one Sudoku connection, and the multiplex
// client the adapter shares among its dials.
#pragma once

#include <mutex>

#include "common/net/conn.h"
#include "platform/bufio/forward.h"
#include "runtime/context.h"
#include "runtime/result.h"
#include "transport/sudoku/config.h"
#include "transport/sudoku/multiplex/session.h"
#include "transport/sudoku/obfs/httpmask/tunnel.h"

namespace zantor::transport::sudoku {

runtime::Result<std::vector<uint8_t>> EncodeAddress(std::string_view hostPort);
runtime::Result<std::string> DecodeAddress(runtime::Reader& r);

// Header (address length, payload length), address, payload: three writes.
runtime::Error WriteDatagram(runtime::Writer& w, std::string_view dst, std::span<const uint8_t> payload);

class UoTPacketConn final : public platform::bufio::StreamPacketConn<> {
 public:
  explicit UoTPacketConn(platform::net::ConnPtr conn) : StreamPacketConn(std::move(conn)) {}
  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override;
  runtime::IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr& addr) override;

 private:
  std::mutex writeMu_;
};

class MultiplexClient {
 public:
  explicit MultiplexClient(multiplex::SessionPtr s) : sess_(std::move(s)) {}
  runtime::Result<platform::net::ConnPtr> Dial(const runtime::Context& ctx, std::string_view target);
  runtime::Error Close();
  bool IsClosed() const { return !sess_ || sess_->IsClosed(); }
  const multiplex::SessionPtr& Session() const { return sess_; }

 private:
  multiplex::SessionPtr sess_;
};

// Sends the start-multiplex message and runs the client session over conn.
runtime::Result<std::shared_ptr<MultiplexClient>> StartMultiplexClient(platform::net::ConnPtr conn);

// Opens the HTTP tunnel of cfg's mode to serverAddress through dial; the
// upgrade step (the Sudoku handshake) runs on the new tunnel connection.
runtime::Result<platform::net::ConnPtr> DialHTTPMaskTunnel(
    const runtime::Context& ctx, const std::string& serverAddress, const ProtocolConfig* cfg,
    const platform::http::DialFunc& dial, const obfs::httpmask::UpgradeFunc& upgrade);

}  // namespace zantor::transport::sudoku
