// The protected connection and the header mask in the connection contract
// suite: two ends of a TCP connection, each sealing with the key the other
// opens with, as after a handshake.
#include "platform/net/nettest/contract.h"

#include "platform/net/tcp.h"
#include "transport/vless/encryption/encryption.h"

namespace zantor::transport::vless::encryption {
namespace {

namespace pnet = platform::net;

// Small socket buffers: the header mask goes through the keystream five
// bytes at a time on data that is no record.
runtime::Result<std::pair<pnet::ConnPtr, pnet::ConnPtr>> tcpPair() {
  auto p = pnet::nettest::TcpPair(32 * 1024);
  if (!p) return p.error();
  return std::pair{p->a, p->b};
}

const Bytes kKey(96, 0x5a);
const Bytes kIvA(16, 1), kIvB(16, 2);
const Bytes kCtxA{'c', '2', 's'}, kCtxB{'s', '2', 'c'};

pnet::ConnPtr xorEnd(pnet::ConnPtr c, const Bytes& out, const Bytes& in) {
  return std::make_shared<XorConn>(std::move(c), NewCTR(kKey, out), NewCTR(kKey, in), 0, 0);
}

runtime::Result<pnet::nettest::ConnPair> commonPair(bool masked, bool aes) {
  auto p = tcpPair();
  if (!p) return p.error();
  auto [a, b] = *p;
  if (masked) {
    a = xorEnd(a, kIvA, kIvB);
    b = xorEnd(b, kIvB, kIvA);
  }
  auto ca = std::make_shared<CommonConn>(a, aes);
  auto cb = std::make_shared<CommonConn>(b, aes);
  for (auto& c : {ca, cb}) c->SetUnitedKey(kKey);
  ca->SetAEAD(NewAEAD(kCtxA, kKey, aes));
  ca->SetPeerAEAD(NewAEAD(kCtxB, kKey, aes));
  cb->SetAEAD(NewAEAD(kCtxB, kKey, aes));
  cb->SetPeerAEAD(NewAEAD(kCtxA, kKey, aes));
  return pnet::nettest::ConnPair{ca, cb, nullptr};
}

runtime::Result<pnet::nettest::ConnPair> xorPair() {
  auto p = tcpPair();
  if (!p) return p.error();
  return pnet::nettest::ConnPair{xorEnd(p->first, kIvA, kIvB), xorEnd(p->second, kIvB, kIvA), nullptr};
}

ZANTOR_CONN_CONTRACT(VlessEncryptionConn, [] { return commonPair(false, true); });
ZANTOR_CONN_CONTRACT(VlessEncryptionConnChaCha, [] { return commonPair(false, false); });
ZANTOR_CONN_CONTRACT(VlessEncryptionMaskedConn, [] { return commonPair(true, true); });
ZANTOR_CONN_CONTRACT(VlessXorConn, xorPair);

}  // namespace
}  // namespace zantor::transport::vless::encryption
