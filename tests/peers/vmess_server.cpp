/*
 * Accepts VMess connections on a loopback port and relays each one on a thread of its own. serve
 * reads the request header, logs it and then runs two loops: its own carries client data outward,
 * and a second thread carries the answers back through a sender. TCP requests get a dialled
 * connection, the other commands a UDP socket whose framing depends on the command. Either loop
 * ends when a read or write fails, and closing the sockets is what wakes the other one. The mutex
 * guards the log and the lists of connections and threads, which the destructor uses to stop
 * everything.
 */
#include "vmess_server.h"

#include <fmt/format.h>

#include <cstring>

#include "platform/net/udp.h"
#include "protocol/vmess/packetaddr.h"
#include "protocol/vmess/server_test_util.h"
#include "protocol/vmess/xudp.h"

namespace peers {

namespace net = zantor::platform::net;
namespace pv = zantor::protocol::vmess;
namespace socksaddr = zantor::platform::socksaddr;
using zantor::runtime::Error;

// If listening fails, no acceptor starts and Port() stays 0, which is how a caller can tell.
VmessServer::VmessServer(const std::string& uuid) : key_(pv::Key(zantor::common::utils::UUIDMap(uuid))) {
  auto ln = net::ListenTcp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!ln) return;
  ln_ = *ln;
  port_ = ln_->Addr().port;
  acceptor_ = std::thread([this] {
    for (;;) {
      auto c = ln_->Accept();
      // Accept fails once the destructor closes the listener, and that ends this thread.
      if (!c) return;
      // The connection and its thread are recorded under one lock.
      std::lock_guard lk(mu_);
      conns_.push_back(*c);
      threads_.emplace_back([this, c = net::ConnPtr(*c)] { serve(c); });
    }
  });
}

VmessServer::~VmessServer() {
  if (ln_) ln_->Close();
  // Joining the acceptor first means that no connection or thread can be added while the lists are
  // taken down.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
    // The threads are moved out and joined without the lock, because a running serve may still
    // need mu_ for log and would otherwise deadlock with the join.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::vector<std::string> VmessServer::Log() {
  std::lock_guard lk(mu_);
  return log_;
}

void VmessServer::log(std::string line) {
  std::lock_guard lk(mu_);
  log_.push_back(std::move(line));
}

namespace {

std::string destText(const socksaddr::Destination& d) {
  return d.IsFqdn() ? d.fqdn + ":" + std::to_string(d.port) : net::AddrPort{d.ip, d.port}.String();
}

// Names are not resolved for UDP: a datagram to a domain gets no target and is dropped by the
// callers.
std::optional<net::AddrPort> udpTarget(const socksaddr::Destination& d) {
  if (d.IsFqdn()) return std::nullopt;
  return net::AddrPort{d.ip, d.port};
}

// A body writer shared by the relay threads; one chunk per Send.
struct sender {
  net::ConnPtr c;
  std::unique_ptr<pv::BodyWriter> w;
  std::mutex mu;
  // Starts out holding the response header, so the header leaves in the same write as the first
  // chunk; later calls begin with an empty buffer.
  std::vector<uint8_t> out;
  explicit sender(net::ConnPtr conn, std::unique_ptr<pv::BodyWriter> writer, std::vector<uint8_t> head)
      : c(std::move(conn)), w(std::move(writer)), out(std::move(head)) {}
  bool Send(std::span<const uint8_t> p) {
    std::lock_guard lk(mu);
    w->Encode(p, out);
    bool ok = !c->Write(out).err;
    out.clear();
    return ok;
  }
};

}  // namespace

void VmessServer::serve(net::ConnPtr c) {
  auto req = pv::testing::ReadAEADRequest(*c, key_);
  if (!req) {
    log("bad request: " + req.error().Text());
    c->Close();
    return;
  }
  const auto& f = req->fields;
  log(fmt::format("cmd={} option=0x{:02x} dest={}", f.command, f.option,
                  f.command == pv::CommandMux ? "-" : destText(f.destination)));
  auto reader = pv::testing::ServerBodyReader(*c, *req);
  auto out =
      std::make_shared<sender>(c, pv::testing::ServerBodyWriter(*req), pv::testing::AEADResponse(*req));

  if (f.command == pv::CommandTCP) {
    auto target = net::DialTcp(zantor::runtime::Background(), {f.destination.ip, f.destination.port});
    if (!target) {
      c->Close();
      return;
    }
    net::ConnPtr t = *target;
    std::thread down([t, out] {
      uint8_t buf[8192];
      for (;;) {
        auto r = t->Read(buf);
        if (r.err || !out->Send({buf, r.n})) break;
      }
      // Closing the client connection wakes the loop below when the target finishes first.
      out->c->Close();
    });
    for (;;) {
      uint8_t buf[16384];
      auto r = reader->Read(buf);
      if (r.err || t->Write({buf, r.n}).err) break;
    }
    // Closing the target makes the thread's Read fail, so the join can return.
    t->Close();
    down.join();
    return;
  }

  // UDP of all three kinds: one socket, answers read by a thread of their own.
  auto udp = net::ListenUdp(*net::AddrPort::Parse("127.0.0.1:0"));
  if (!udp) return;
  auto sock = *udp;
  // A packet-address request is an ordinary UDP command whose destination is a fixed magic name;
  // the real target then precedes each datagram.
  bool packetAddr =
      f.command == pv::CommandUDP && f.destination.fqdn == pv::packetaddr::SeqPacketMagicAddress;
  uint8_t command = f.command;
  auto dest = f.destination;
  std::thread down([sock, out, command, packetAddr] {
    uint8_t buf[65536];
    for (;;) {
      auto r = sock->ReadFrom({buf + 300, sizeof buf - 300});
      if (r.err) break;
      std::span<const uint8_t> payload(buf + 300, r.n);
      // The frame is the payload behind a prefix that names the sender: an XUDP header for mux, an
      // encoded address for packetaddr, and nothing for plain UDP.
      std::vector<uint8_t> frame;
      auto from = socksaddr::Destination::FromAddrPort(r.addr.addrPort);
      if (command == pv::CommandMux) {
        frame = *pv::XUDPFrameHeader(false, {}, from, r.n);
      } else if (packetAddr) {
        auto h = socksaddr::PacketAddrSerializer.Encode(from);
        frame.assign(h->begin(), h->end());
      }
      frame.insert(frame.end(), payload.begin(), payload.end());
      if (!out->Send(frame)) break;
    }
  });
  if (command == pv::CommandMux) {
    // XUDP frames: the stream is read as bytes.
    auto readN = [&](std::span<uint8_t> p) { return !zantor::runtime::ReadFull(*reader, p).err; };
    for (;;) {
      uint8_t head[6];
      if (!readN(head)) break;
      // The length counts the metadata after these two bytes, and four of those bytes are already
      // in head: a length of 12 leaves 8 to read.
      size_t m = size_t(head[0]) << 8 | head[1];
      std::vector<uint8_t> meta(m > 4 ? m - 4 : 0);
      if (!meta.empty() && !readN(meta)) break;
      if (head[4] == 1 && meta.size() > 1) {
        // Global id after the address, when the length says so.
        log(fmt::format("xudp new meta={}", meta.size()));
      }
      struct spanReader final : zantor::runtime::Reader {
        std::span<const uint8_t> b;
        zantor::runtime::IoResult Read(std::span<uint8_t> p) override {
          // Reporting the end of the span lets the address parser fail on truncated metadata
          // instead of waiting for more.
          if (b.empty()) return {0, zantor::runtime::ErrEOF};
          size_t n = std::min(p.size(), b.size());
          std::memcpy(p.data(), b.data(), n);
          b = b.subspan(n);
          return {n, {}};
        }
      } sr;
      // The first remaining metadata byte precedes the address, so it is skipped.
      sr.b = std::span<const uint8_t>(meta).subspan(meta.empty() ? 0 : 1);
      auto d = socksaddr::VMessSerializer.Read(sr);
      // Without this bit no data length follows, and the next bytes are already a new frame.
      if (!(head[5] & 1)) continue;
      uint8_t lb[2];
      if (!readN(lb)) break;
      std::vector<uint8_t> data(size_t(lb[0]) << 8 | lb[1]);
      if (!data.empty() && !readN(data)) break;
      // The data has been read even if the address did not parse or is a name, which keeps the
      // stream aligned to the next frame; only the datagram is dropped.
      if (d && udpTarget(*d)) sock->WriteTo(data, net::Addr::Udp(*udpTarget(*d)));
    }
  } else {
    for (;;) {
      // One chunk is one datagram here, so chunks are read whole to keep the boundaries.
      auto chunk = reader->ReadChunk();
      if (!chunk) break;
      if (packetAddr) {
        struct spanReader final : zantor::runtime::Reader {
          std::span<const uint8_t> b;
          zantor::runtime::IoResult Read(std::span<uint8_t> p) override {
            if (b.empty()) return {0, zantor::runtime::ErrEOF};
            size_t n = std::min(p.size(), b.size());
            std::memcpy(p.data(), b.data(), n);
            b = b.subspan(n);
            return {n, {}};
          }
        } sr;
        sr.b = *chunk;
        auto d = socksaddr::PacketAddrSerializer.Read(sr);
        // Parsing the address consumed its bytes from sr.b, so what remains is the payload.
        if (d && udpTarget(*d)) sock->WriteTo(sr.b, net::Addr::Udp(*udpTarget(*d)));
      } else if (auto t = udpTarget(dest)) {
        sock->WriteTo(*chunk, net::Addr::Udp(*t));
      }
    }
  }
  // Closing the socket ends the thread's ReadFrom, so this has to come before the join.
  sock->Close();
  c->Close();
  down.join();
}

}  // namespace peers
