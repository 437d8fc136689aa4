/*
 * Maps method names to factories and implements the method that sends everything in the clear.
 * Creating a method and listing the names both walk one table, built on first use, in which the
 * factories of the other cipher families stand beside the local one. A stream of the none method
 * carries the encoded destination ahead of the data, either written at dial time or joined to the
 * first write. A datagram carries its address in front of the payload, and replies are stripped of
 * theirs before the caller sees them.
 */
#include "protocol/shadowsocks/cipher/cipher.h"

#include <atomic>
#include <cstring>

#include "common/net/conn.h"
#include "platform/bufio/forward.h"
#include "protocol/shadowsocks/shadowaead/shadowaead.h"
#include "protocol/shadowsocks/shadowaead_2022/shadowaead_2022.h"
#include "protocol/shadowsocks/shadowstream/shadowstream.h"
#include "runtime/errorf.h"

namespace zantor::protocol::shadowsocks::cipher {

namespace net = platform::net;
using platform::socksaddr::DefaultSerializer;

namespace {

// Holds the destination back until the first write, so that the address and the first data leave
// in one inner write.
class noneConn final : public platform::bufio::ForwardingConn<>, public common::net::HandshakeNeeder {
 public:
  noneConn(net::ConnPtr inner, Destination dest) : ForwardingConn(std::move(inner)), dest_(std::move(dest)) {}

  IoResult Write(std::span<const uint8_t> p) override {
    if (written_.load()) return inner_->Write(p);
    auto a = DefaultSerializer.Encode(dest_);
    if (!a) return {0, a.error()};
    Bytes out(a->begin(), a->end());
    out.insert(out.end(), p.begin(), p.end());
    if (IoResult w = inner_->Write(out); w.err) return {0, w.err};
    // Set only once the inner write has succeeded, so NeedHandshake goes on answering true after a
    // failure.
    written_.store(true);
    // The count covers the caller's bytes alone: 3 for "GET", although the inner write carried the
    // address too.
    return {p.size(), {}};
  }
  bool NeedHandshake() const override { return !written_.load(); }

 private:
  Destination dest_;
  std::atomic<bool> written_{false};
};

class nonePacketConn final : public platform::bufio::ForwardingPacketConn<> {
 public:
  nonePacketConn(net::PacketConnPtr inner, net::Addr server)
      : ForwardingPacketConn(std::move(inner)), server_(std::move(server)) {}

  IoResult WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    auto dest = DestinationOf(addr);
    if (!dest) return {0, dest.error()};
    auto a = DefaultSerializer.Encode(*dest);
    if (!a) return {0, a.error()};
    Bytes out(a->begin(), a->end());
    out.insert(out.end(), p.begin(), p.end());
    // The datagram goes to the server; addr travels only inside it, as the encoded prefix.
    if (IoResult w = inner_->WriteTo(out, server_); w.err) return {0, w.err};
    return {p.size(), {}};
  }

  net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    Bytes buf(65536);
    auto r = ReadFromServer(*inner_, buf, server_);
    if (r.err) return {0, {}, r.err};
    // The view ends at the datagram's end, so a truncated address is an error and is not completed
    // from the unused buffer.
    SpanReader sr(ByteView(buf).first(r.n));
    auto src = DefaultSerializer.Read(sr);
    if (!src) return {0, {}, src.error()};
    // What does not fit in p is dropped. With r.n = 107 and a 7-byte IPv4 address, 100 bytes are
    // left, and a p of 60 gets the first 60.
    size_t n = std::min(p.size(), r.n - sr.Consumed());
    std::memcpy(p.data(), buf.data() + sr.Consumed(), n);
    return {n, AddrOf(*src), {}};
  }

 private:
  net::Addr server_;
};

class noneMethod final : public Method {
 public:
  Result<net::ConnPtr> DialConn(net::ConnPtr conn, const Destination& dest) override {
    auto a = DefaultSerializer.Encode(dest);
    if (!a) return a.error();
    if (IoResult w = conn->Write(runtime::AsBytes(*a)); w.err) return w.err;
    return conn;
  }
  net::ConnPtr DialEarlyConn(net::ConnPtr conn, const Destination& dest) override {
    return std::make_shared<noneConn>(std::move(conn), dest);
  }
  net::PacketConnPtr DialPacketConn(net::PacketConnPtr pc, net::Addr server) override {
    return std::make_shared<nonePacketConn>(std::move(pc), std::move(server));
  }
};

using Creator = Result<MethodPtr> (*)(std::string_view, const MethodOptions&);

Result<MethodPtr> createNone(std::string_view, const MethodOptions&) {
  return NoneMethod();
}

struct Entry {
  std::string_view name;
  Creator create;  // null: registered, not built yet
};

// Filled once, read only afterwards.
const std::vector<Entry>& registry() {
  static const std::vector<Entry> r = [] {
    std::vector<Entry> v{{"none", createNone}};
    for (std::string_view n : shadowaead::kMethods) v.push_back({n, shadowaead::NewMethod});
    // KindOf decides whether a factory is stored or null. All twelve names have a row in
    // shadowaead.cpp, so they all get NewMethod.
    for (std::string_view n : {"rabbit128-poly1305", "aes-128-gcm-siv", "aes-256-gcm-siv", "aegis-128l", "aegis-256",
                               "aez-384", "deoxys-ii-256-128", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm",
                               "ascon128", "ascon128a"})
      v.push_back({n, shadowaead::KindOf(n) ? Creator(shadowaead::NewMethod) : nullptr});
    for (std::string_view n : shadowaead_2022::kMethods) v.push_back({n, shadowaead_2022::NewMethod});
    for (std::string_view n : shadowstream::kMethods) v.push_back({n, shadowstream::NewMethod});
    return v;
  }();
  return r;
}

}  // namespace

MethodPtr NoneMethod() {
  // The method has no fields, so one instance can serve all callers.
  static const MethodPtr m = std::make_shared<noneMethod>();
  return m;
}

std::vector<std::string_view> MethodNames() {
  std::vector<std::string_view> out;
  for (const Entry& e : registry()) out.push_back(e.name);
  return out;
}

Result<MethodPtr> CreateMethod(std::string_view name, const MethodOptions& o) {
  for (const Entry& e : registry()) {
    if (e.name != name) continue;
    if (!e.create) return runtime::Errorf("method not supported: {}", name);
    // The name is passed on because one NewMethod serves a whole family and picks the cipher from
    // it.
    return e.create(name, o);
  }
  return runtime::Errorf("unknown method: {}", name);
}

}  // namespace zantor::protocol::shadowsocks::cipher
