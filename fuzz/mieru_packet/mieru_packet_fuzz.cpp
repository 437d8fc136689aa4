// One datagram into the packet underlay's reader, in the client role (a
// fixed key) or the server role (a registry with one user), on a fixed
// clock. Random bytes never open, so the input may also give the metadata
// in the clear: the harness seals it (and the payload that follows) with
// the user's key, and the reader's length, padding, low-entropy and
// direction checks see the fuzzer's fields. Every input ends in a segment
// or a dropped datagram, never a crash or a read past the input.
//
// Input: flags (bit 0 server role, bit 1 seal), then either the datagram
// or: 32 bytes of metadata, one byte n, n bytes of payload, the rest as
// the bytes after the payload.
#include <cstdint>
#include <cstdlib>

#include "platform/net/udp.h"
#include "protocol/mieru/cipher/cipher.h"
#include "protocol/mieru/common/clock.h"
#include "protocol/mieru/protocol/registry.h"
#include "protocol/mieru/protocol/underlay_packet.h"

namespace {

namespace net = zantor::platform::net;
namespace mieru = zantor::protocol::mieru;
using mieru::protocol::PacketUnderlay;

struct packetFuzzState {
  net::Addr server = net::Addr::Udp(*net::AddrPort::Parse("127.0.0.1:5555"));
  net::Addr client = net::Addr::Udp(*net::AddrPort::Parse("127.0.0.1:4000"));
  mieru::cipher::BlockCipherPtr key;
  std::shared_ptr<PacketUnderlay> clientRole, serverRole;

  packetFuzzState() {
    zantor::protocol::mieru::appctl::User u;
    u.name = "fuzz";
    u.password = "fuzz";
    auto hashed = mieru::protocol::HashedUserPassword(u);
    auto c = mieru::cipher::BlockCipherFromPassword(*hashed, true);
    if (!c) abort();
    key = *c;
    key->SetBlockContext(mieru::cipher::BlockContext{"fuzz"});
    auto sock = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
    if (!sock) abort();
    clientRole = std::make_shared<PacketUnderlay>(*sock, 1400, server, key, nullptr);
    auto users = std::make_shared<mieru::protocol::Registry>();
    if (users->SetUsers({u})) abort();
    serverRole = PacketUnderlay::NewServerPacketUnderlay(*sock, 1400, nullptr, users);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // 2024-01-01 12:00:30 UTC.
  static auto* clock = new mieru::common::ScopedWallSource(mieru::common::FromUnixMilli(1'704'110'430'000));
  (void)clock;
  static auto* st = new packetFuzzState();
  const bool serverRole = data[0] & 1;
  std::vector<uint8_t> d;
  if (data[0] & 2) {
    if (size < 1 + 32 + 1) return 0;
    const uint8_t* meta = data + 1;
    const size_t n = std::min<size_t>(data[33], size - 34);
    const uint8_t* payload = data + 34;
    d.resize(72 + (n > 0 ? n + 16 : 0));
    if (!st->key->Encrypt(d, std::span(meta, 32))) abort();
    if (n > 0 && !st->key->EncryptWithNonce(std::span(d).subspan(72), std::span(d).first(24), std::span(payload, n)))
      abort();
    d.insert(d.end(), payload + n, data + size);
  } else {
    d.assign(data + 1, data + size);
  }
  auto& u = serverRole ? st->serverRole : st->clientRole;
  auto seg = u->handleDatagram(d, serverRole ? st->client : st->server);
  if (seg && (!seg->meta || seg->payload.size() > d.size())) abort();
  return 0;
}
