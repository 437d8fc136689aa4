// What a SOCKS5 upstream proxy and a Mieru UDP association send, as
// arbitrary bytes: the first byte picks the upstream dialer's handshake
// (user/password CONNECT, or UDP ASSOCIATE and its relay address), the
// relay datagram parser, or the association's frame reader through its
// address wrapper. Every input ends in a result or an error, never a crash
// or a read past the input.
#include <cstdint>
#include <cstdlib>

#include "../common/byte_conn.h"
#include "protocol/mieru/apis/client/udp_associate.h"
#include "protocol/mieru/socks5/client.h"

namespace {
namespace net = zantor::platform::net;
namespace mieru = zantor::protocol::mieru;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t pick = data[0] % 4;
  auto conn = std::make_shared<fuzzing::ByteConn>(data + 1, size - 1);
  mieru::apis::model::AddrSpec target;
  target.FQDN = "example.test";
  target.Port = 443;
  switch (pick) {
    case 0: {
      auto r = mieru::socks5::clientHandshake(*conn, mieru::socks5::Credential{"user", "pass"},
                                              mieru::apis::model::kConnectCommand, target);
      if (r.ok() && r->Reply != 0) abort();
      break;
    }
    case 1: {
      auto r = mieru::socks5::clientHandshake(*conn, std::nullopt, mieru::apis::model::kUDPAssociateCommand, target);
      if (r.ok()) {
        auto relay =
            mieru::socks5::socks5RelayAddr(r->BindAddr, net::Addr::Tcp(*net::AddrPort::Parse("127.0.0.1:1080")));
        if (relay.ok() && (relay->port == 0 || relay->ip.IsUnspecified())) abort();
      }
      break;
    }
    case 2: {
      auto d = mieru::socks5::parseSocks5UDPDatagram(std::span(data + 1, size - 1));
      if (d.ok() && d->Header.size() + d->Payload.size() != size - 1) abort();
      break;
    }
    case 3: {
      auto tunnel = std::make_shared<mieru::apis::client::PacketOverStreamTunnel>(conn);
      mieru::apis::client::UDPAssociateWrapper wrapper(tunnel);
      uint8_t buf[512];
      for (int i = 0; i < 64; i++) {
        auto r = wrapper.ReadFrom(buf);
        if (r.err && r.n != 0) abort();
        if (r.n > sizeof buf) abort();
        if (r.err && !zantor::runtime::Is(r.err, zantor::runtime::ErrShortBuffer)) break;
      }
      break;
    }
  }
  return 0;
}
