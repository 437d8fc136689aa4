/*
 * Builds a ShadowsocksR adapter and dials through it. Three parts are stacked on a server
 * connection: obfs next to the wire, the cipher over it and the protocol on top. NewShadowSocksR
 * makes them in an order where each supplies what the next needs, and StreamConnContext applies
 * them and sends the destination as the first write. Datagrams pass through the cipher and
 * protocol but not obfs, and ssrPacketConn adds or strips the address in front of each.
 */
#include "adapter/outbound/shadowsocksr.h"

#include <cstring>

#include "adapter/outbound/parse.h"
#include "adapter/outbound/util.h"
#include "common/net/context.h"
#include "platform/bufio/forward.h"
#include "runtime/errorf.h"
#include "transport/socks5/socks5.h"

namespace zantor::adapter::outbound {

namespace net = platform::net;
namespace core = transport::shadowsocks::core;
namespace socks5 = transport::socks5;
namespace ssr = transport::ssr;

namespace {

const Error kErrParseAddr = Error::New("parse addr error");

// Every datagram goes to the server; the destination travels inside as a
// SOCKS address in front of the payload.
class ssrPacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  ssrPacketConn(net::PacketConnPtr inner, net::Addr rAddr)
      : ForwardingPacketConn(std::move(inner)), rAddr_(std::move(rAddr)) {}

  // Reports the payload's size, not the number of bytes sent, so that callers do not see the
  // header. With an IPv4 destination the header is 1 + 4 + 2 = 7 bytes: a payload of 100 goes out
  // as 107 and 100 is returned.
  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    auto a = socks5::ParseAddrToSocksAddr(addr);
    if (!a) return {0, Error::New("address is invalid")};
    std::vector<uint8_t> pkt(*a);
    pkt.insert(pkt.end(), p.begin(), p.end());
    auto r = inner_->WriteTo(pkt, rAddr_);
    if (r.err) return {0, r.err};
    return {p.size(), {}};
  }

  // Receives header and payload into the caller's buffer and then closes the gap, so p needs room
  // for both: 19 bytes more than the payload for an IPv6 sender.
  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    auto r = inner_->ReadFrom(p);
    if (r.err) return {0, {}, r.err};
    auto a = socks5::SplitAddr(std::span<const uint8_t>(p.data(), r.n));
    // A host name is no UDP sender.
    if (!a || a->empty() || ((*a)[0] != 1 && (*a)[0] != 4)) return {0, {}, kErrParseAddr};
    auto from = socks5::UDPAddr(*a);
    if (!from) return {0, {}, kErrParseAddr};
    // Of 107 bytes with a 7-byte IPv4 header, n is 100. The ranges overlap, hence memmove, and the
    // sender has been read already, before the header is overwritten.
    size_t n = r.n - a->size();
    if (n) std::memmove(p.data(), p.data() + a->size(), n);
    return {n, net::Addr::Udp(*from), {}};
  }

 private:
  net::Addr rAddr_;
};

}  // namespace

// The order is fixed by what each part supplies: the cipher gives the key and IV size that obfs
// takes, and obfs gives the overhead that the protocol takes.
Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(const ShadowSocksROption& o) {
  // Cipher names are read in any case, "none" as well as the table's.
  std::string cipherName = common::structure::EqualFold(o.Cipher, "none") ? "dummy" : o.Cipher;
  std::string addr = net::JoinHostPort(o.Server, std::to_string(o.Port));
  auto cipher = core::PickCipher(cipherName, {}, o.Password);
  if (!cipher) return runtime::Wrapf(cipher.error(), "ssr {} cipher: {} initialize error", addr, cipherName);
  // A stream cipher's key comes from the password, as Shadowsocks's does,
  // which refuses an empty one too.
  if (o.Password.empty() && cipherName != "dummy") return Error::New("ssr password is empty");

  std::vector<uint8_t> key;
  int ivSize = 0;
  if (cipherName == "dummy") {
    // The dummy cipher has no key of its own, but obfs and protocol still take one, so 16 bytes
    // are derived from the password, which may be empty here. The IV size stays 0.
    key = core::Kdf(o.Password, 16);
  } else if (auto sc = std::dynamic_pointer_cast<const core::StreamCipher>(*cipher)) {
    key = sc->Key;
    ivSize = static_cast<int>(sc->IVSize());
  } else {
    // PickCipher also knows ciphers that are not stream ciphers; the cast above fails for them and
    // they are refused here.
    return runtime::Errorf("{} is not none or a supported stream cipher in ssr", cipherName);
  }

  ssr::obfs::Base ob{o.Server, o.Port, key, ivSize, o.ObfsParam};
  auto obfs = ssr::obfs::PickObfs(o.Obfs, ob);
  if (!obfs) return runtime::Wrapf(obfs.error(), "ssr {} initialize obfs error", addr);

  // Uses the overhead of the obfs just picked, so this cannot move above PickObfs.
  ssr::protocol::Base pb{key, obfs->Overhead, o.ProtocolParam};
  auto protocol = ssr::protocol::PickProtocol(o.Protocol, pb);
  if (!protocol) return runtime::Wrapf(protocol.error(), "ssr {} initialize protocol error", addr);

  BaseSettings s = o.Basic.Settings(o.Name, addr, constant::AdapterType::ShadowsocksR, o.UDP);
  return std::make_shared<ShadowSocksR>(s, o, std::move(cipher).value(), std::move(obfs->Obfs),
                                        std::move(protocol).value());
}

ShadowSocksR::ShadowSocksR(const BaseSettings& s, ShadowSocksROption option, core::CipherPtr cipher,
                           ssr::obfs::ObfsPtr obfs, ssr::protocol::ProtocolPtr protocol)
    : Base(s),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {}

// Wraps c in the three layers and writes the destination through them. On failure the caller
// closes the connection it dialled.
Result<net::ConnPtr> ShadowSocksR::StreamConnContext(const Context& ctx, net::ConnPtr c, const Metadata& m) {
  auto done = common::net::SetupContextForConn(ctx, c);
  Error err;
  net::ConnPtr out;
  // Run as a lambda so that its early returns still reach done below, which has to be called on
  // failure as well as on success.
  [&] {
    auto addr = serializesSocksAddr(m);
    if (!addr) {
      err = addr.error();
      return;
    }
    c = obfs_->StreamConn(c);
    c = cipher_->StreamConn(c);
    std::vector<uint8_t> iv;
    if (auto sc = std::dynamic_pointer_cast<transport::shadowsocks::shadowstream::Conn>(c)) {
      // The protocol needs the IV this side will send, so it is obtained before any data is
      // written. With the dummy cipher neither cast matches and iv stays empty.
      auto w = sc->ObtainWriteIV();
      if (!w) {
        err = w.error();
        return;
      }
      iv = std::move(w).value();
    } else if (std::dynamic_pointer_cast<transport::shadowsocks::shadowaead::Conn>(c)) {
      err = Error::New("invalid connection type");
      return;
    }
    c = protocol_->StreamConn(c, iv);
    // The first write through the finished stack, so the address is processed by the protocol,
    // then the cipher, then obfs.
    auto w = c->Write(*addr);
    err = w.err;
    out = c;
  }();
  // done may set err itself, so it is tested only after this call.
  done(&err);
  if (err) return err;
  return out;
}

Result<constant::ConnPtr> ShadowSocksR::DialContext(const Context& ctx, Metadata& m) {
  auto c = dialer_->DialContext(ctx, "tcp", addr_);
  if (!c) return runtime::Wrapf(c.error(), "{} connect error", addr_);
  auto s = StreamConnContext(ctx, *c, m);
  // StreamConnContext leaves the raw connection open when it fails, so it is closed here.
  if (!s) {
    (*c)->Close();
    return s.error();
  }
  return NewConn(std::move(s).value(), *this);
}

Result<constant::PacketConnPtr> ShadowSocksR::ListenPacketContext(const Context& ctx, Metadata& m) {
  if (Error e = ResolveUDP(ctx, m)) return e;
  auto server = resolveUDPAddr(ctx, "udp", addr_, prefer_);
  if (!server) return server.error();
  auto pc = dialer_->ListenPacket(ctx, "udp", "", *server);
  if (!pc) return pc.error();
  // An outgoing datagram gets its address from ssrPacketConn, then passes the protocol, the cipher
  // and the socket; a received one takes the reverse way. Swapping the two calls would change the
  // bytes on the wire.
  net::PacketConnPtr inner = protocol_->PacketConn(cipher_->PacketConn(*pc));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  return NewPacketConn(std::make_shared<ssrPacketConn>(std::move(inner), net::Addr::Udp(*server)), self);
}

// Decodes the map over the given basic options and passes on the error of whichever step fails
// first.
Result<ProxyAdapterPtr> ParseShadowSocksR(const platform::json::Map& mapping, const BasicOption& given) {
  ShadowSocksROption o;
  if (Error e = DecodeOption(mapping, given, &o)) return e;
  auto a = NewShadowSocksR(o);
  if (!a) return a.error();
  return ProxyAdapterPtr(std::move(a).value());
}

}  // namespace zantor::adapter::outbound
