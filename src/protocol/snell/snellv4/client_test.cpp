/*
 * Runs streams and UDP associations over in-memory connections and looks at both directions in
 * plain text. The server's side is prepared beforehand by a record writer with the client's key;
 * what the client sent is read back by a record reader with the same key. Because records are
 * decoded before comparing, random salts and paddings do not matter. The tests cover option
 * checks, closing, when the request is sent, the server's replies and the datagram forms.
 */
#include "protocol/snell/snellv4/client.h"

#include <gtest/gtest.h>

#include "protocol/snell/snelltest.h"
#include "protocol/snell/snellv4/v4test.h"

namespace zantor::protocol::snell::snellv4 {
namespace {

using snelltest::B;
using snelltest::MemConn;

const Bytes kClientPsk = B("snell-v4-client-psk");

// The dialer always fails with its own text, so a test that reaches it by mistake shows that text.
std::shared_ptr<Client> newClient() {
  ClientOptions o;
  o.psk = kClientPsk;
  o.dialer = [](const runtime::Context&, std::string_view, const Destination&) -> Result<net::ConnPtr> {
    return Error::New("no dialing in this test");
  };
  return *Client::New(std::move(o));
}

// The server's direction: each message one write of the record writer (an
// empty one an end-of-stream record).
Bytes serverBytes(const std::vector<Bytes>& messages) {
  // One writer makes all messages, since the salt goes out only once and the nonces run on from
  // record to record.
  auto rec = std::make_shared<MemConn>();
  RecordWriter w(rec, kClientPsk);
  for (const auto& m : messages) (void)w.Write(m);
  return rec->All();
}

// The client's direction read back: the records' payloads, "EOS" for an
// end-of-stream record.
std::vector<std::string> clientRecords(const MemConn& wire) {
  // The reader gets the whole recording from its first byte, because it needs the salt to derive
  // the key.
  auto in = std::make_shared<MemConn>();
  in->input = wire.All();
  RecordReader r(in, kClientPsk);
  std::vector<std::string> out;
  for (;;) {
    // Nothing left: the end of the input, not an end-of-stream record.
    if (in->off == in->input.size() && r.Buffered() == 0 && !out.empty()) break;
    auto rec = r.ReadRecord();
    if (!rec) {
      // An end-of-stream record reads as ErrEOF and the loop goes on after it; any other error
      // ends the list early, so the comparison fails on the missing records.
      if (!runtime::Is(rec.error(), runtime::ErrEOF)) break;
      out.push_back("EOS");
      continue;
    }
    out.emplace_back(rec->begin(), rec->end());
  }
  return out;
}

// The plain request expected for a host name, without a user key, as newClient sets none.
std::string request(std::string_view host, uint16_t port) {
  Bytes b;
  (void)Request{CommandConnect, {}, Destination::FromFqdn(std::string(host), port)}.Write(b);
  return {b.begin(), b.end()};
}

TEST(SnellV4Client, RefusesBadKeysAndObfsAndDialsNothingOnceClosed) {
  struct Case {
    Bytes psk, userKey;
    int obfs;
    std::string want;
  } cases[] = {
      {{}, {}, 0, "snell: missing pre-shared key"},
      {kClientPsk, Bytes(256, 'u'), 0, "snell: user key too long"},
      {kClientPsk, {}, 3, "snell: unknown obfs mode: 3"},
      {kClientPsk, Bytes(255, 'u'), 2, ""},
  };
  // The last case holds the largest allowed values, a user key of 255 bytes and mode 2, and must
  // succeed.
  for (const auto& c : cases) {
    ClientOptions o;
    o.psk = c.psk;
    o.userKey = c.userKey;
    o.obfs.Mode = ObfsMode(c.obfs);
    auto cl = Client::New(o);
    EXPECT_EQ(cl.ok() ? "" : cl.error().Text(), c.want);
  }
  // Closed: no more dials of its own; streams over given connections still.
  auto cl = newClient();
  ASSERT_FALSE(cl->Close());
  // The test dialer would answer with its own error, so this text shows that the closed check
  // comes before dialing.
  EXPECT_EQ(cl->DialContext(runtime::Background(), Destination::FromFqdn("a", 1)).error().Text(),
            "use of closed network connection");
  EXPECT_TRUE(cl->DialConn(std::make_shared<MemConn>(), Destination::FromFqdn("a", 1)).ok());
}

TEST(SnellV4Client, RequestRidesTheFirstWrite) {
  auto wire = std::make_shared<MemConn>();
  clientConn c(wire, newClient(), Destination::FromFqdn("example.test", 80));
  // The count covers only the caller's bytes. The record really carries 18 bytes of request (4 in
  // front, 12 of host, 2 of port) and then these 5.
  EXPECT_EQ(c.Write(B("GET /")).n, 5u);
  EXPECT_EQ(c.Write(B("more")).n, 4u);
  // Request and first data must share one record and one upstream write; a separate request would
  // make this 3.
  EXPECT_EQ(wire->writes.size(), 2u);
  EXPECT_EQ(clientRecords(*wire), (std::vector<std::string>{request("example.test", 80) + "GET /", "more"}));
  // CloseWrite: one end-of-stream record, however often it is called.
  EXPECT_FALSE(c.CloseWrite());
  EXPECT_FALSE(c.CloseWrite());
  EXPECT_EQ(wire->writes.size(), 3u);
}

TEST(SnellV4Client, CloseWriteAndCloseBeforeAnyWrite) {
  auto wire = std::make_shared<MemConn>();
  clientConn c(wire, newClient(), Destination::FromFqdn("example.test", 80));
  // With no data written yet, CloseWrite has to send the request itself before the end-of-stream
  // record, and the second call adds nothing.
  EXPECT_FALSE(c.CloseWrite());
  EXPECT_FALSE(c.CloseWrite());
  EXPECT_EQ(clientRecords(*wire), (std::vector<std::string>{request("example.test", 80), "EOS"}));

  auto quiet = std::make_shared<MemConn>();
  clientConn q(quiet, newClient(), Destination::FromFqdn("example.test", 80));
  // Close on an unused stream, by contrast, sends nothing at all.
  EXPECT_FALSE(q.Close());
  EXPECT_TRUE(quiet->writes.empty());

  // A host the request cannot carry: nothing reaches the server.
  auto none = std::make_shared<MemConn>();
  std::string host(256, 'h');
  clientConn h(none, newClient(), Destination::FromFqdn(host, 80));
  EXPECT_EQ(h.Write(B("x")).err.Text(), "snell: host too long: " + host);
  EXPECT_TRUE(none->writes.empty());
}

// The inner lists are records. Data may follow the opcode in the same record or start in the next
// one. An end-of-stream record in place of the reply and a connection with no bytes both give
// "read reply: EOF".
TEST(SnellV4Client, Replies) {
  struct Case {
    std::vector<Bytes> server;
    std::string wantData;  // read to the end
    std::string wantErr;
  } cases[] = {
      {{{0, 'a', 'b', 'c'}, B("def"), {}}, "abcdef", ""},
      {{{0}, B("body"), {}}, "body", ""},
      {{{0}, {}}, "", ""},
      {{{2, 1, 1, 'x'}}, "", "snell: server error 1: x"},
      {{{2, 1, 1, 'x', 'y'}}, "", "snell: server error reply has trailing data"},
      {{{5}}, "", "snell: unexpected reply opcode: 5"},
      {{{}}, "", "read reply: EOF"},
      {{}, "", "read reply: EOF"},
  };
  for (const auto& c : cases) {
    auto wire = std::make_shared<MemConn>();
    wire->input = serverBytes(c.server);
    clientConn conn(wire, newClient(), Destination::FromFqdn("a.test", 1));
    ASSERT_FALSE(conn.Write(B("x")).err);
    std::string got;
    Error err;
    for (;;) {
      // Two bytes are less than most records here, so "abc" takes more than one read and the
      // stream has to keep the rest of a record between calls.
      uint8_t buf[2];
      auto r = conn.Read(buf);
      if (r.err) {
        err = r.err;
        break;
      }
      got.append(buf, buf + r.n);
    }
    // An expected success still ends in an error, the ErrEOF of the end-of-stream record.
    if (c.wantErr.empty()) {
      EXPECT_TRUE(runtime::Is(err, runtime::ErrEOF)) << err.Text();
      EXPECT_EQ(got, c.wantData);
    } else {
      EXPECT_EQ(err.Text(), c.wantErr);
    }
  }
}

// A UDP association over a recorded wire, the server's records given.
struct udpFixture {
  std::shared_ptr<MemConn> wire = std::make_shared<MemConn>();
  std::shared_ptr<clientPacketConn> pc;
  explicit udpFixture(std::vector<Bytes> server) {
    wire->input = serverBytes(server);
    pc = std::make_shared<clientPacketConn>(wire, newClient());
  }
};

// In the expected head, 1 is the forward command and the address form follows. The mapped address
// must give the same head as plain IPv4.
TEST(SnellV4UDP, DatagramForms) {
  const Bytes data = B("0123456789");
  struct Case {
    net::Addr to;
    Bytes head;
  } cases[] = {
      {net::Addr::Udp(*net::AddrPort::Parse("1.2.3.4:53")), {1, 0, 4, 1, 2, 3, 4, 0, 53}},
      {net::Addr::Udp(*net::AddrPort::Parse("[::ffff:1.2.3.4]:53")), {1, 0, 4, 1, 2, 3, 4, 0, 53}},
      {net::Addr::Named("udp", "hello:443"), {1, 5, 'h', 'e', 'l', 'l', 'o', 1, 187}},
  };
  for (const auto& c : cases) {
    udpFixture f(std::vector<Bytes>{{0}});
    ASSERT_EQ(f.pc->WriteTo(data, c.to).n, data.size()) << c.to.String();
    ASSERT_FALSE(f.pc->WriteTo(data, c.to).err);
    Bytes want = c.head;
    want.insert(want.end(), data.begin(), data.end());
    auto recs = clientRecords(*f.wire);
    std::string w(want.begin(), want.end());
    // Two datagrams give three records: the association's request goes out once, before the first.
    // Its length is given explicitly because it ends in a zero byte, which would otherwise cut the
    // string.
    EXPECT_EQ(recs, (std::vector<std::string>{std::string("\x01\x06\x00", 3), w, w})) << c.to.String();
  }
  udpFixture f(std::vector<Bytes>{{0}});
  std::string name(256, 'n');
  EXPECT_EQ(f.pc->WriteTo(data, net::Addr::Named("udp", name + ":1")).err.Text(), "snell: invalid udp host: " + name);
  // The head for an IPv4 target takes 9 bytes (command, 0, family, 4 of address, 2 of port), so
  // this datagram makes exactly 16384 bytes, which is already too many.
  EXPECT_TRUE(runtime::Is(f.pc->WriteTo(Bytes(16384 - 9), net::Addr::Udp(*net::AddrPort::Parse("1.2.3.4:53"))).err,
                          ErrPayloadTooLarge));
}

// The records are consumed in order by the reads below, one test step building on the last, so
// adding or moving a record shifts the results that follow.
TEST(SnellV4UDP, ServerRecords) {
  const Bytes from4 = {4, 9, 8, 7, 6, 0, 53};
  auto with = [](Bytes head, std::string_view data) {
    head.insert(head.end(), data.begin(), data.end());
    return head;
  };
  // The reply's success byte and the first datagram in one record.
  Bytes replyAndFirst = with(Bytes{0}, std::string_view("\x04\x09\x08\x07\x06\x00\x35" "first", 12));
  udpFixture f(std::vector<Bytes>{replyAndFirst, {5, 0, 0, 0, 0, 0, 0, 0}, with(from4, "second"), {4, 1, 2, 3, 4, 5, 6},
                with(from4, "too large for the buffer")});
  // Room for "first" and "second", but not for the 24 bytes of the last datagram.
  uint8_t buf[16];
  auto r = f.pc->ReadFrom(buf);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + r.n), "first");
  EXPECT_EQ(r.addr.String(), "9.8.7.6:53");
  r = f.pc->ReadFrom(buf);  // the record of another kind is skipped
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(buf, buf + r.n), "second");
  // This record has seven bytes, just family, address and port, with no data behind them.
  EXPECT_EQ(f.pc->ReadFrom(buf).err.Text(), "snell: udp response too short");
  // The error before did not end the association: this read goes on to the next record.
  EXPECT_TRUE(runtime::Is(f.pc->ReadFrom(buf).err, runtime::ErrShortBuffer));

  // An error reply surfaces on the first ReadFrom, with the server's code 3 and its message.
  udpFixture bad(std::vector<Bytes>{{2, 3, 2, 'n', 'o'}});
  EXPECT_EQ(bad.pc->ReadFrom(buf).err.Text(), "snell: server error 3: no");
}

}  // namespace
}  // namespace zantor::protocol::snell::snellv4
