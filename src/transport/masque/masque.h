// The CONNECT-IP tunnel (IP proxying over HTTP, RFC 9484) of the MASQUE
// adapter, in two forms:
// - over HTTP/3 on a QUIC connection the adapter dialled: an extended
//   CONNECT with the protocol "cf-connect-ip", IP packets in HTTP datagrams
//   (context id 0), the route advertisement sent as a capsule;
// - over HTTP/2 on one TLS connection: a CONNECT whose request and response
//   bodies carry DATAGRAM capsules, one IP packet each.
// Both offer IpConn. The client authenticates with a certificate made on
// the spot from its ECDSA key and accepts a server only if every certificate
// it presents carries the configured ECDSA public key.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/net/conn.h"
#include "platform/tls/tls.h"
#include "runtime/context.h"
#include "runtime/result.h"
#include "transport/masque/packet.h"

namespace zantor::platform::quic {
class Connection;
}

namespace zantor::transport::masque {

using runtime::Context;
using runtime::Error;
using runtime::Result;

class IpConn {
 public:
  virtual ~IpConn() = default;
  virtual Error Close() = 0;
  // One IP packet from the server (packets that fail the incoming check
  // are dropped on the way).
  virtual Result<Bytes> ReadPacket() = 0;
  // Sends one IP packet (changed in place: its TTL goes down). A packet
  // that cannot be proxied is dropped with success; one too large for the
  // tunnel gives back the ICMP answer for the sender.
  virtual Result<Bytes> WritePacket(std::span<uint8_t> pkt) = 0;
};
using IpConnPtr = std::shared_ptr<IpConn>;

// The message of a server that refused the client certificate.
extern const std::string kLoginFailed;

// A self-signed certificate for key's public key (serial 0, valid for 24
// hours from now, empty names), as one DER block.
Result<std::vector<Bytes>> GenerateCert(EVP_PKEY* key);

// The TLS settings of both forms: the client certificate from key, the
// server name, ALPN "h3", no platform verification and, unless insecure,
// the check that every presented certificate carries serverKey.
Result<std::shared_ptr<platform::tls::Config>> PrepareTlsConfig(std::shared_ptr<EVP_PKEY> key,
                                                                std::shared_ptr<EVP_PKEY> serverKey,
                                                                const std::string& serverName, bool insecure);
// That check alone.
Error CheckServerKeys(const std::vector<platform::tls::Certificate>& certs, EVP_PKEY* want);

// A tunnel and what to close when it ends.
struct Tunnel {
  IpConnPtr conn;
  std::function<void()> closer;
};

// The HTTP/3 form on conn (which the tunnel then owns).
Result<Tunnel> ConnectTunnel(const Context& ctx, std::shared_ptr<platform::quic::Connection> conn,
                             const std::string& uriTemplate);

// The HTTP/2 form: dial gives the TLS connection (ALPN h2) to speak
// HTTP/2 on.
using DialTLSFunc = std::function<Result<platform::net::ConnPtr>(const Context&)>;
Result<Tunnel> ConnectTunnelH2(const Context& ctx, const DialTLSFunc& dial, const std::string& uriTemplate);

// The payload of the next DATAGRAM capsule of r; capsules of other types
// are read and skipped. A capsule announcing more than the HTTP/3 client's
// capsule cap fails (the stream is then out of step).
Result<Bytes> ReceiveDatagramCapsule(runtime::Reader& r);

}  // namespace zantor::transport::masque
