// Every obfuscation in the connection contract suite, against the server's
// half of it over TCP. The factory runs the opening exchange (the client's
// first write, the server's answer, the client's first read), after which
// the server half is the bare socket, or for the TLS-looking obfuscation a
// socket that wraps and unwraps application-data records.
#include "platform/net/nettest/contract.h"

#include <cstring>
#include <future>
#include <mutex>

#include "platform/bufio/forward.h"
#include "platform/net/tcp.h"
#include "runtime/io.h"
#include "transport/ssr/obfs/obfs.h"
#include "transport/ssr/tools/tools.h"

namespace zantor::transport::ssr::obfs {
namespace {

namespace net = platform::net;
using Bytes = std::vector<uint8_t>;
using runtime::Error;
using runtime::IoResult;

const Base kBase{"obfs.example", 443, Bytes(16, 5), 16, ""};

// The server's side after the handshake: records of type 0x17 both ways.
class RecordConn final : public platform::bufio::ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  IoResult Read(std::span<uint8_t> p) override {
    std::lock_guard lk(rmu_);
    for (;;) {
      if (off_ < plain_.size()) {
        size_t n = std::min(p.size(), plain_.size() - off_);
        std::memcpy(p.data(), plain_.data() + off_, n);
        off_ += n;
        return {n, {}};
      }
      uint8_t hdr[5];
      if (auto r = runtime::ReadFull(*inner_, hdr); r.err) return {0, r.err};
      if (hdr[0] != 0x17) return {0, Error::New("not an application-data record")};
      plain_.assign(size_t(hdr[3]) << 8 | hdr[4], 0);
      off_ = 0;
      if (auto r = runtime::ReadFull(*inner_, plain_); r.err) return {0, r.err};
    }
  }
  IoResult Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(wmu_);
    Bytes out;
    for (size_t at = 0; at < p.size(); at += 16384) {
      size_t n = std::min<size_t>(16384, p.size() - at);
      out.insert(out.end(), {0x17, 0x03, 0x03, uint8_t(n >> 8), uint8_t(n)});
      out.insert(out.end(), p.begin() + at, p.begin() + at + n);
    }
    auto r = inner_->Write(out);
    return {r.err ? 0 : p.size(), r.err};
  }

 private:
  std::mutex rmu_, wmu_;
  Bytes plain_;
  size_t off_ = 0;
};

Error readUntil(net::Conn& c, Bytes& got, const std::function<bool(const Bytes&)>& done) {
  uint8_t b[1];
  while (!done(got)) {
    if (auto r = c.Read(b); r.err) return r.err;
    got.push_back(b[0]);
  }
  return {};
}

Error expectByte(net::Conn& c, uint8_t want) {
  uint8_t b[1];
  if (auto r = runtime::ReadFull(c, b); r.err) return r.err;
  return b[0] == want ? Error() : Error::New("the server read the wrong first byte");
}

// The client writes "x" and the server answers with its opening and "y";
// the client's first read must give "y". serverOpen runs the server's
// side of the opening on the raw socket and returns what follows it.
runtime::Result<net::nettest::ConnPair> pair(std::string_view name,
                                             const std::function<Error(net::Conn&)>& serverOpen,
                                             bool records = false) {
  auto tcp = net::nettest::TcpPair();
  if (!tcp) return tcp.error();
  auto picked = PickObfs(name, kBase);
  if (!picked) return picked.error();
  net::ConnPtr client = picked->Obfs->StreamConn(tcp->a);
  net::ConnPtr server = tcp->b;
  if (records) server = std::make_shared<RecordConn>(server);
  if (auto w = client->Write(runtime::AsBytes(std::string_view("x"))); w.err) return w.err;
  auto first = std::async(std::launch::async, [client] {
    uint8_t b[1];
    return runtime::ReadFull(*client, b).err ? -1 : int(b[0]);
  });
  Error e = serverOpen(*tcp->b);
  if (!e) e = expectByte(*server, 'x');
  if (!e) e = server->Write(runtime::AsBytes(std::string_view("y"))).err;
  if (e) {
    tcp->a->Close();
    tcp->b->Close();
    first.wait();
    return e;
  }
  if (first.get() != 'y') return Error::New("the client's first read lost the server's data");
  return net::nettest::ConnPair{client, server, nullptr};
}

// The http obfuscations carry the client's first bytes in the request
// line; here the server echoes them behind its response head, so the
// factory's check of "x" reads it from the client's own first write.
runtime::Result<net::nettest::ConnPair> httpPair(std::string_view name) {
  auto tcp = net::nettest::TcpPair();
  if (!tcp) return tcp.error();
  auto picked = PickObfs(name, kBase);
  if (!picked) return picked.error();
  net::ConnPtr client = picked->Obfs->StreamConn(tcp->a);
  if (auto w = client->Write(runtime::AsBytes(std::string_view("x"))); w.err) return w.err;
  Bytes req;
  auto done = [](const Bytes& b) {
    return b.size() >= 4 && std::memcmp(b.data() + b.size() - 4, "\r\n\r\n", 4) == 0;
  };
  if (Error e = readUntil(*tcp->b, req, done)) return e;
  std::string text(req.begin(), req.end());
  if (text.find(" /%78 HTTP/1.1\r\n") == std::string::npos) return Error::New("request line: " + text);
  if (auto w = tcp->b->Write(runtime::AsBytes(std::string_view("HTTP/1.1 200 OK\r\n\r\ny"))); w.err)
    return w.err;
  uint8_t b[1];
  if (runtime::ReadFull(*client, b).err || b[0] != 'y')
    return Error::New("the client lost the bytes behind the head");
  return net::nettest::ConnPair{client, tcp->b, nullptr};
}

// The client sends nothing after its head until the server's block came, so
// the head is all that arrives before the reply. Reading it byte by byte
// up to the first point where the CRC passes would stop one byte short
// whenever the trailer ends in a zero byte.
Error randomHeadOpen(net::Conn& s) {
  Bytes head;
  uint8_t b[128];
  while (head.size() < 8 || tools::Crc32(head) != 0xFFFFFFFFu) {
    auto r = s.Read(b);
    if (r.err) return r.err;
    head.insert(head.end(), b, b + r.n);
    if (head.size() > 103) return Error::New("no random head");
  }
  return s.Write(Bytes(40, 0x5A)).err;
}

Error ticketOpen(net::Conn& s) {
  uint8_t hdr[5];
  if (auto r = runtime::ReadFull(s, hdr); r.err) return r.err;
  Bytes hello(size_t(hdr[3]) << 8 | hdr[4]);
  if (auto r = runtime::ReadFull(s, hello); r.err) return r.err;
  // Handshake header (4), version (2), random (32), id length (1), id.
  Bytes key = kBase.Key;
  key.insert(key.end(), hello.begin() + 39, hello.begin() + 71);
  auto tag = [&](std::span<const uint8_t> d) { return tools::HmacSHA1(key, d); };
  Bytes body = {0x03, 0x03};
  Bytes rnd(22, 0x42);
  auto t = tag(rnd);
  body.insert(body.end(), rnd.begin(), rnd.end());
  body.insert(body.end(), t.begin(), t.begin() + 10);
  body.push_back(0x20);
  body.insert(body.end(), hello.begin() + 39, hello.begin() + 71);
  body.insert(body.end(), {0xC0, 0x2F, 0x00, 0x00, 0x00});
  Bytes flight = {0x16, 0x03, 0x03, uint8_t((body.size() + 4) >> 8), uint8_t(body.size() + 4), 0x02, 0x00,
                  uint8_t(body.size() >> 8), uint8_t(body.size())};
  flight.insert(flight.end(), body.begin(), body.end());
  flight.insert(flight.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
  flight.insert(flight.end(), 22, 0x11);
  t = tag(flight);
  flight.insert(flight.end(), t.begin(), t.begin() + 10);
  if (auto w = s.Write(flight); w.err) return w.err;
  Bytes fin(43);  // the client's ChangeCipherSpec and Finished
  return runtime::ReadFull(s, fin).err;
}

ZANTOR_CONN_CONTRACT(SsrHTTPSimple, [] { return httpPair("http_simple"); });
ZANTOR_CONN_CONTRACT(SsrHTTPPost, [] { return httpPair("http_post"); });
ZANTOR_CONN_CONTRACT(SsrRandomHead, [] { return pair("random_head", randomHeadOpen); });
ZANTOR_CONN_CONTRACT(SsrTLS12Ticket, [] { return pair("tls1.2_ticket_auth", ticketOpen, true); });

}  // namespace
}  // namespace zantor::transport::ssr::obfs
