// The Sudoku client handshake: an optional legacy HTTP header, the
// obfuscation layers, the record layer under the seed's keys, the KIP
// key exchange, and the switch to session keys.
#pragma once

#include "common/net/conn.h"
#include "transport/sudoku/config.h"
#include "transport/sudoku/crypto/record.h"
#include "transport/sudoku/kip.h"

namespace zantor::transport::sudoku {

runtime::Result<crypto::RecordConnPtr> ClientHandshake(platform::net::ConnPtr raw, const ProtocolConfig& cfg);

// Reads through one layer and writes through another over the same raw
// connection (an asymmetric table pair or the packed downlink).
class directionalConn final : public common::net::ForwardingConn<common::net::ExtendedConn, platform::net::Conn> {
 public:
  directionalConn(platform::net::ConnPtr raw, platform::net::ConnPtr reader, platform::net::ConnPtr writer)
      : ForwardingConn(std::move(raw)), reader_(std::move(reader)), writer_(std::move(writer)) {}
  runtime::IoResult Read(std::span<uint8_t> p) override { return reader_->Read(p); }
  runtime::IoResult Write(std::span<const uint8_t> p) override { return writer_->Write(p); }

 private:
  platform::net::ConnPtr reader_, writer_;
};

// The uplink stream over raw, and the downlink reader when it is not the
// same object (a directionalConn then carries both).
platform::net::ConnPtr buildClientObfsConn(platform::net::ConnPtr raw, const ProtocolConfig& cfg,
                                           const TablePtr& table);

std::array<std::vector<uint8_t>, 2> derivePSKDirectionalBases(std::string_view seed);
runtime::Result<std::array<std::vector<uint8_t>, 2>> deriveSessionDirectionalBases(
    std::string_view seed, std::span<const uint8_t> shared, std::span<const uint8_t> nonce);

// A client hello stamped now, with a fresh nonce, offering clientPub.
KIPClientHello newKIPClientHello(const std::array<uint8_t, 32>& clientPub, uint32_t features, uint32_t tableHint,
                                 bool sendHint, std::array<uint8_t, 8> userHash);

runtime::Result<uint32_t> kipHandshakeClient(crypto::RecordConn& rc, std::string_view seed, uint32_t features,
                                             uint32_t tableHint, bool sendHint, std::array<uint8_t, 8> userHash);

bool isLegacyHTTPMaskMode(std::string_view mode);

}  // namespace zantor::transport::sudoku
