// The handshake state machine on its own: driven by bytes only, it must
// reach the same end whatever way the server's bytes are cut. Flights are
// recorded from a libssl server against the fixed client of replay.h and
// fed back in pieces of every size. With ZANTOR_WRITE_FUZZ_SEEDS set to a
// folder, the recorded flights are written there as fuzz seeds
// (fuzz/utls_handshake/seeds holds the ones made so).
#include "platform/utls/replay.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "platform/utls/test_support.h"

namespace zantor::platform::utls {
namespace {

using testing::Cert;
using testing::MakeCert;
using testing::SslServer;

struct Flight {
  std::string name;
  bool quic = false;
  Bytes server;  // record mode: the server's bytes; QUIC: chunks in replay format
  uint16_t version = 0, suite = 0;
};

void AppendChunk(Bytes& out, ByteView chunk) {
  out.push_back(uint8_t(chunk.size() >> 8));
  out.push_back(uint8_t(chunk.size()));
  out.insert(out.end(), chunk.begin(), chunk.end());
}

// Reads one whole record from conn.
bool ReadRecord(net::Conn& conn, uint8_t h[5], Bytes& body) {
  if (runtime::ReadFull(conn, std::span<uint8_t>(h, 5)).err) return false;
  body.resize(size_t(h[3]) << 8 | h[4]);
  return !runtime::ReadFull(conn, body).err;
}

// The end of a recording: the server done, the client's result kept.
void FinishRecording(Flight& f, net::Conn& conn, SslServer& srv, replay::Client& c) {
  EXPECT_TRUE(c.hs->Done()) << c.hs->Err();
  conn.Close();
  srv.Join();
  EXPECT_TRUE(srv.handshakeOk);
  auto st = c.hs->State();
  f.version = st.version;
  f.suite = st.cipherSuite;
}

// Record mode: the fixed client against a libssl server, every byte the
// server sends kept (tickets and its close included).
Flight RecordRecords(const std::string& name, const Cert& leaf, SslServer::Configure configure) {
  Flight f{name};
  auto [conn, fd] = testing::SocketPair();
  SslServer srv(fd, leaf, nullptr, std::move(configure), [](SSL* ssl) { SSL_shutdown(ssl); });
  auto made = replay::NewClient(false);
  EXPECT_TRUE(made) << made.error();
  if (!made) return f;
  auto& c = **made;
  for (;;) {
    if (!c.hs->Output().empty()) {
      EXPECT_FALSE(conn->Write(c.hs->Output()).err);
      c.hs->Output().clear();
    }
    if (c.hs->Done() || c.hs->Err()) break;
    uint8_t buf[4096];
    auto r = conn->Read(buf);
    if (r.err) break;
    f.server.insert(f.server.end(), buf, buf + r.n);
    c.records.Push(ByteView(buf, r.n));
    (void)c.hs->ReadRecords();
  }
  EXPECT_TRUE(c.hs->Done()) << c.hs->Err();
  // What follows the handshake: tickets, the close.
  uint8_t buf[4096];
  for (;;) {
    auto r = conn->Read(buf);
    if (r.err) break;
    f.server.insert(f.server.end(), buf, buf + r.n);
  }
  FinishRecording(f, *conn, srv, c);
  return f;
}

// QUIC mode: the client's bytes go to the libssl server as records under
// the secrets it reports, the server's records come back opened, as a QUIC
// transport would carry them in CRYPTO frames.
Flight RecordQuic(const std::string& name, const Cert& leaf) {
  Flight f{name, true};
  f.server.push_back(replay::kQuicMode);
  auto [conn, fd] = testing::SocketPair();
  SslServer srv(fd, leaf, nullptr, nullptr, [](SSL* ssl) { SSL_shutdown(ssl); });
  std::map<std::pair<Level, bool>, std::unique_ptr<RecordCipher>> ciphers;
  auto made = replay::NewClient(true, [&](Level l, bool write, const CipherSuite& suite, ByteView secret) {
    auto k = DeriveTrafficKeys(suite.hash, suite.aead, secret);
    ciphers[std::make_pair(l, write)] = RecordCipher::New13(suite.aead, k.key, k.iv);
  });
  EXPECT_TRUE(made) << made.error();
  if (!made) return f;
  auto& c = **made;
  auto send = [&, &conn = conn] {
    for (auto& [l, data] : c.quicOut) {
      Bytes rec;
      if (l == Level::Initial) {
        rec = {kHandshake, 3, 1, uint8_t(data.size() >> 8), uint8_t(data.size())};
        rec.insert(rec.end(), data.begin(), data.end());
      } else {
        ciphers[std::make_pair(l, true)]->Seal(kHandshake, data, rec);
      }
      EXPECT_FALSE(conn->Write(rec).err);
    }
    c.quicOut.clear();
  };
  send();
  uint8_t h[5];
  Bytes body;
  // Until the server's close: its flight, then its tickets.
  while (ReadRecord(*conn, h, body)) {
    if (h[0] == kChangeCipherSpec) continue;
    Level l = c.hs->Done() ? Level::Application : c.hs->ReadLevel();
    ByteView plain = body;
    if (l != Level::Initial) {
      uint8_t type;
      std::span<uint8_t> opened;
      auto& rc = ciphers[std::make_pair(l, false)];
      if (!rc || !rc->Open(ByteView(h, 5), body, type, opened)) {
        ADD_FAILURE() << "a server record did not open";
        break;
      }
      if (type != kHandshake) continue;
      plain = opened;
    }
    AppendChunk(f.server, plain);
    if (c.hs->Done()) continue;
    Error err = c.hs->AddQuicData(plain);
    EXPECT_FALSE(err) << err;
    send();
  }
  FinishRecording(f, *conn, srv, c);
  return f;
}

struct Certs {
  Cert ec = MakeCert({.commonName = "localhost"});
  Cert rsa = MakeCert({.commonName = "localhost", .keyType = "rsa"});
};
Certs& C() {
  static Certs c;
  return c;
}

std::vector<Flight> RecordAll() {
  auto max12 = [](SSL_CTX* ctx) { SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION); };
  // A request for a client certificate; the client has none and goes on.
  auto askCert = [](SSL_CTX* ctx) { SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; }); };
  std::vector<Flight> out;
  out.push_back(RecordRecords("tls13_records", C().ec, nullptr));
  out.push_back(RecordRecords("tls13_records_client_cert", C().rsa, askCert));
  out.push_back(RecordRecords("tls12_ecdsa", C().ec, max12));
  out.push_back(RecordRecords("tls12_rsa_client_cert", C().rsa, [&](SSL_CTX* ctx) {
    max12(ctx);
    askCert(ctx);
  }));
  out.push_back(RecordQuic("tls13_quic", C().ec));
  // Record-mode inputs start with the mode byte too (pieces: all at once).
  for (auto& f : out)
    if (!f.quic) f.server.insert(f.server.begin(), 0);
  return out;
}

// Each flight replays to the end, cut into pieces of every size: the state
// machine keeps no assumption about where records or messages end.
TEST(ClientHandshake, RecordedFlightsReplayInAnyCut) {
  auto flights = RecordAll();
  const char* dir = std::getenv("ZANTOR_WRITE_FUZZ_SEEDS");
  for (auto& f : flights) {
    SCOPED_TRACE(f.name);
    ASSERT_NE(f.version, 0);
    EXPECT_EQ(f.version, f.name.starts_with("tls12") ? 0x0303 : 0x0304);
    if (dir) {
      std::ofstream(std::string(dir) + "/" + f.name, std::ios::binary)
          .write(reinterpret_cast<const char*>(f.server.data()), std::streamsize(f.server.size()));
    }
    std::vector<Bytes> inputs;
    if (f.quic) {
      inputs.push_back(f.server);
      // The same bytes, one byte per chunk.
      Bytes split{replay::kQuicMode};
      ByteReader r(ByteView(f.server).subspan(1));
      ByteReader chunk;
      while (r.Block(2, chunk))
        for (uint8_t b : chunk.Rest()) AppendChunk(split, ByteView(&b, 1));
      inputs.push_back(split);
    } else {
      for (uint8_t piece : {0, 1, 2, 3, 5, 16, 100, 127}) {
        Bytes in = f.server;
        in[0] = uint8_t(piece << 1);
        inputs.push_back(in);
      }
    }
    for (auto& in : inputs) {
      SCOPED_TRACE(in[0]);
      auto c = replay::Run(in);
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->hs->Done()) << c->hs->Err();
      EXPECT_EQ(c->hs->State().cipherSuite, f.suite);
    }
  }
}

// One byte changed anywhere in the server's authenticated messages ends the
// handshake with an error (and the alert its kind calls for), never a crash
// or a completed handshake.
TEST(ClientHandshake, TamperedFlightsFail) {
  Flight f = RecordQuic("tls13_quic", C().ec);
  ASSERT_EQ(f.version, 0x0304);
  // Chunk starts: the server's messages are in the chunks; the first holds
  // the ServerHello, whose random and key share the transcript covers.
  ByteReader r(ByteView(f.server).subspan(1));
  ByteReader chunk;
  size_t at = 1;
  std::vector<std::pair<size_t, size_t>> spans;
  while (r.Block(2, chunk)) {
    spans.emplace_back(at + 2, chunk.Left());
    at += 2 + chunk.Left();
  }
  // The chunks the handshake needs (the tickets after it are not covered
  // by its Finished).
  size_t needed = 0;
  while (needed < spans.size()) {
    auto c = replay::Run(ByteView(f.server).subspan(0, spans[needed].first + spans[needed].second));
    needed++;
    if (c && c->hs->Done()) break;
  }
  ASSERT_GE(needed, 2u);
  size_t tried = 0;
  for (size_t s = 0; s < needed; s++) {
    for (size_t i = 0; i < spans[s].second; i += 7) {
      Bytes in = f.server;
      in[spans[s].first + i] ^= 0x40;
      auto c = replay::Run(in);
      ASSERT_TRUE(c);
      EXPECT_FALSE(c->hs->Done()) << "chunk " << s << " byte " << i;
      tried++;
    }
  }
  EXPECT_GT(tried, 50u);
}

}  // namespace
}  // namespace zantor::platform::utls
