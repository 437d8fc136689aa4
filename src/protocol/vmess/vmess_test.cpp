/*
 * Checks the client half of VMess: security and option tables, key derivation, the plain request
 * header, the chunked body and the packet form. The pure functions are compared with fixed values,
 * while the connection tests put a client on one end of an in-memory pipe and a server thread on
 * the other. That thread has to read the request with the client's key first, because its body
 * reader, response and body writer are all built from the parsed request. The chunk tests need no
 * pipe: they feed prepared bytes straight into a BodyReader.
 */
#include "protocol/vmess/vmess.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/net/deadline/pipe.h"
#include "protocol/vmess/server_test_util.h"
#include "runtime/errorf.h"

namespace zantor::protocol::vmess {
namespace {

namespace socksaddr = platform::socksaddr;
using Bytes = std::vector<uint8_t>;
using common::utils::UUIDMap;

// Two digits a byte, so a prefix of 32 characters stands for the first 16 bytes.
std::string hex(std::span<const uint8_t> p) {
  std::string s;
  for (uint8_t b : p) s += fmt::format("{:02x}", b);
  return s;
}

// A view without a copy: the text must outlive the span, as the string literals passed here do.
std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

const char* kVmessUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

TEST(VmessClient, SecurityNamesAndOptions) {
  struct Case {
    const char* name;
    // -1 marks a name that NewClient must refuse; the option columns are then not looked at.
    int code;
    // Security none has option 0x00 on a stream, whose body goes out as it is, but 0x01 for UDP,
    // where chunks keep the packets apart.
    uint8_t tcpOption, udpOption;
  } cases[] = {{"auto", 3, 0x05, 0x05},
               {"aes-128-gcm", 3, 0x05, 0x05},
               {"chacha20-poly1305", 4, 0x05, 0x05},
               {"none", 5, 0x00, 0x01},
               {"zero", 5, 0x00, 0x01},
               {"aes-128-cfb", 1, 0x01, 0x01},
               {"AES-128-GCM", -1, 0, 0},
               {"", -1, 0, 0}};
  for (const auto& c : cases) {
    auto client = NewClient(kVmessUser, c.name, 0);
    // Names match by exact case: "aes-128-gcm" gives 3, while "AES-128-GCM" is refused just like
    // the empty name, and the error repeats the name as given.
    if (c.code < 0) {
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_EQ(client.error().Text(), std::string("vmess: unsupported security type: ") + c.name);
      continue;
    }
    ASSERT_TRUE(client.ok()) << c.name;
    EXPECT_EQ((*client)->security, c.code) << c.name;
    EXPECT_EQ(RequestOption(**client, CommandTCP), c.tcpOption) << c.name;
    EXPECT_EQ(RequestOption(**client, CommandUDP), c.udpOption) << c.name;
  }
  auto padded = NewClient(kVmessUser, "auto", 0, {ClientWithGlobalPadding(), ClientWithAuthenticatedLength()});
  // The two client options add 0x18 to the 0x05 of "auto": 0x05 | 0x18 = 0x1d, for mux the same as
  // for TCP.
  EXPECT_EQ(RequestOption(**padded, CommandTCP), 0x1d);
  EXPECT_EQ(RequestOption(**padded, CommandMux), 0x1d);
}

TEST(VmessClient, KeysFromUserIds) {
  // A text that is no UUID maps to the version 5 UUID of the text.
  auto a = NewClient("my secret", "none", 0);
  EXPECT_EQ((*a)->key, Key(common::utils::NewUUIDV5(common::utils::kNilUUID, "my secret")));
  // A negative alter id must leave the user key the same as 0 does.
  EXPECT_EQ((*a)->key, (*NewClient("my secret", "none", -3))->key);
  // Alter ids: only above zero, and then the first alter id of the UUID.
  auto legacy = NewClient(kVmessUser, "auto", 1);
  EXPECT_EQ((*legacy)->alterKey, AlterId(UUIDMap(kVmessUser)));
  // An all-zero alterKey means there is none, so this rules out that the line above compared two
  // empty keys.
  EXPECT_NE((*legacy)->alterKey, Key16{});
  EXPECT_EQ((*NewClient(kVmessUser, "auto", 0))->alterKey, Key16{});
  // The 32 hex digits are the first 16 bytes of the key, which are the MD5 of the input.
  EXPECT_EQ(hex(GenerateChacha20Poly1305Key(Key16{})).substr(0, 32),
            "4ae71336e44bf9bf79d2752e234818a5");  // MD5 of 16 zero bytes
}

// Values of the nested-HMAC construction computed independently (Python's
// hmac module with each level as the digest of the next).
TEST(VmessClient, KDFVectors) {
  EXPECT_EQ(hex(KDF(bytesOf("Demo Key for KDF Value Test"), "Demo Path for KDF Value Test",
                    {bytesOf("Demo Path for KDF Value Test2"), bytesOf("Demo Path for KDF Value Test3")})),
            "53e9d7e1bd7bd25022b71ead07d8a596efc8a845c7888652fd684b4903dc8892");
  // Key, id and nonce differ in content or length, so passing the path elements in the wrong order
  // would change the digest.
  Bytes k(16), id(16), nonce(8);
  for (int i = 0; i < 16; ++i) k[i] = uint8_t(i), id[i] = uint8_t(16 + i);
  for (int i = 0; i < 8; ++i) nonce[i] = uint8_t(i);
  EXPECT_EQ(hex(KDF(k, "AES Auth ID Encryption")),
            "9fa4289c41650861a45b34aeab3879fe4785dce57ab3f68cfb0cc60fca69460a");
  EXPECT_EQ(hex(KDF(k, "VMess Header AEAD Key", {id, nonce})),
            "163f70519a7215047b155f78028326c53e7b02640f92ed1bdcdc6d1a00415ad1");
}

TEST(VmessClient, PlainHeaderLayout) {
  HeaderFields h;
  // The nonce runs from 00 to 0f and the key from 80 to 8f, so swapping them would show at offsets
  // 1 and 17.
  for (int i = 0; i < 16; ++i) h.requestNonce[i] = uint8_t(i), h.requestKey[i] = uint8_t(0x80 + i);
  h.responseHeader = 0xab;
  h.option = 0x05;
  h.security = 3;
  struct Case {
    uint8_t command;
    Destination dest;
    // Port (2), type (1) and address: 2 + 1 + 4 = 7 for IPv4, 2 + 1 + 1 + 11 = 15 for a name with
    // its length byte, 2 + 1 + 16 = 19 for IPv6.
    size_t addrLen;
  } cases[] = {{CommandMux, {}, 0},
               {CommandTCP, Destination::FromAddrPort(*platform::net::AddrPort::Parse("1.2.3.4:80")), 7},
               {CommandTCP, Destination::FromFqdn("example.com", 443), 4 + 11},
               {CommandUDP, Destination::FromAddrPort(*platform::net::AddrPort::Parse("[::1]:53")), 19}};
  for (const auto& c : cases) {
    // The padding length shares a byte with the security and has four bits, so 15 is the largest.
    for (size_t pad : {0, 9, 15}) {
      h.command = c.command;
      h.destination = c.dest;
      Bytes out;
      ASSERT_FALSE(EncodeHeader(h, pad, out));
      ASSERT_EQ(out.size(), 38 + c.addrLen + pad + 4);
      EXPECT_EQ(out[0], 1);
      EXPECT_EQ(hex({out.data() + 1, 16}), hex(h.requestNonce));
      EXPECT_EQ(hex({out.data() + 17, 16}), hex(h.requestKey));
      EXPECT_EQ(out[33], 0xab);
      EXPECT_EQ(out[34], 0x05);
      // Padding in the high half, security in the low: 9 and 3 give 0x93.
      EXPECT_EQ(out[35], uint8_t(pad << 4 | 3));
      EXPECT_EQ(out[37], c.command);
      if (c.addrLen == 7) {
        // The port comes before the address type: 80 is 0050, then 01 for IPv4 and the four
        // address bytes.
        EXPECT_EQ(hex({out.data() + 38, 7}),
                  "0050"
                  "01"
                  "01020304");
      }
      // Only the example.com row has 15: port 443 is 01bb, then type 02 and the name's length 11
      // as 0b.
      if (c.addrLen == 15) {
        EXPECT_EQ(hex({out.data() + 38, 4}), "01bb020b");
      }
    }
  }
  h.command = CommandTCP;
  h.destination = Destination::FromFqdn(std::string(300, 'a'), 1);
  Bytes out;
  // A name of 300 bytes does not fit a one-byte length. The output has to stay empty on failure,
  // so that no half header can be sent.
  EXPECT_TRUE(EncodeHeader(h, 0, out));
  EXPECT_TRUE(out.empty());
}

struct PipePair {
  std::shared_ptr<common::net::deadline::pipe> client, server;
};
PipePair pipes() {
  auto [a, b] = common::net::deadline::Pipe();
  return {a, b};
}

// One exchange through an in-memory pipe: the client dials, writes, and
// reads what the test server sends back.
struct Exchange {
  // Stays at its default when the server could not read the request, so tests look at serverErr
  // before this field.
  testing::ServerRequest req;
  std::vector<size_t> chunkSizes;  // as the server read them
  Bytes received;                  // by the server
  Error serverErr;
};

// With early the header waits for the first write; without it, dialing has already sent it. A
// forceV of 0xff means the server keeps the request's own V byte. gotDown may be null when the
// caller does not need the reply.
Exchange runExchange(const ClientPtr& client, uint8_t command, const Bytes& up, const Bytes& down,
                     Bytes* gotDown, bool early = true, uint8_t forceV = 0xff) {
  auto p = pipes();
  Exchange ex;
  std::thread server([&] {
    auto req = testing::ReadAEADRequest(*p.server, client->key);
    if (!req) {
      ex.serverErr = req.error();
      // Without this close the client would wait in its read loop for a reply that never comes.
      p.server->Close();
      return;
    }
    ex.req = *req;
    auto r = testing::ServerBodyReader(*p.server, *req);
    // Counts bytes instead of waiting for an end, because the client keeps its side open while it
    // waits for the reply.
    while (ex.received.size() < up.size()) {
      if (!r->Chunked()) {
        // Security none on a stream: the body is sent as it is.
        uint8_t buf[8192];
        auto x = r->Read(buf);
        // This error is not kept in serverErr; it shows up as a received body shorter than the one
        // sent.
        if (x.err) break;
        ex.received.insert(ex.received.end(), buf, buf + x.n);
        continue;
      }
      auto c = r->ReadChunk();
      if (!c) {
        ex.serverErr = c.error();
        break;
      }
      ex.chunkSizes.push_back(c->size());
      ex.received.insert(ex.received.end(), c->begin(), c->end());
    }
    auto resp = testing::AEADResponse(*req);
    if (forceV != 0xff) {
      // Another V byte under a valid seal.
      auto req2 = *req;
      // Changed on a copy, so the body writer below still works from the request as it was read.
      req2.fields.responseHeader = forceV;
      resp = testing::AEADResponse(req2);
    }
    auto w = testing::ServerBodyWriter(*req);
    // Encode appends to resp, so the response header and the body leave in one write.
    w->Encode(down, resp);
    Bytes end;
    // This result stays off the wire: the client learns of the end from the Close below.
    w->Encode(Bytes{}, end);
    p.server->Write(resp);
    p.server->Close();
  });
  Destination d = Destination::FromFqdn("example.com", 443);
  std::shared_ptr<Conn> c = early ? DialEarlyConn(client, p.client, d) : *DialConn(client, p.client, d);
  // The dial functions take no command, so a mux Conn is built directly. It replaces the one
  // dialed above, so mux callers leave early at true: that Conn has not sent a header yet.
  if (command == CommandMux) c = std::make_shared<Conn>(client, p.client, CommandMux, d);
  EXPECT_EQ(c->NeedHandshake(), early || command == CommandMux);
  auto w = c->Write(up);
  EXPECT_FALSE(w.err) << w.err.Text();
  // The count covers the payload alone, without the header and the chunk overhead.
  EXPECT_EQ(w.n, up.size());
  EXPECT_FALSE(c->NeedHandshake());
  Bytes got;
  uint8_t buf[4096];
  for (;;) {
    auto r = c->Read(buf);
    if (r.err) {
      // EOF is the only accepted way for the reply to finish; another error would mean a broken
      // body.
      EXPECT_TRUE(runtime::Is(r.err, runtime::ErrEOF)) << r.err.Text();
      break;
    }
    got.insert(got.end(), buf, buf + r.n);
  }
  // The thread writes to ex and uses p by reference, so it has to finish before ex is read or
  // returned.
  server.join();
  c->Close();
  if (gotDown) *gotDown = got;
  return ex;
}

// Repeats every 256 bytes (7, 38, 69, ...). 15000 is no multiple of 256, so the first three chunks
// start at different values and swapping them would be noticed.
Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 31 + 7);
  return b;
}

// Every security and option combination round-trips both ways; big writes
// leave as 15000-byte chunks.
TEST(VmessConn, BodyRoundTripEverySecurity) {
  struct Case {
    const char* security;
    bool padding, authLen;
  } cases[] = {
      {"aes-128-gcm", false, false}, {"aes-128-gcm", true, false},        {"aes-128-gcm", false, true},
      {"aes-128-gcm", true, true},   {"chacha20-poly1305", false, false}, {"chacha20-poly1305", true, true},
      {"none", false, false}};
  // 70000 bytes come back through a 4096-byte buffer, so the client needs at least 18 reads.
  Bytes up = pattern(40000), down = pattern(70000);
  for (const auto& c : cases) {
    std::vector<ClientOption> opts;
    if (c.padding) opts.push_back(ClientWithGlobalPadding());
    if (c.authLen) opts.push_back(ClientWithAuthenticatedLength());
    auto client = *NewClient(kVmessUser, c.security, 0, opts);
    for (bool early : {true, false}) {
      Bytes got;
      auto ex = runExchange(client, CommandTCP, up, down, &got, early);
      SCOPED_TRACE(std::string(c.security) + (c.padding ? " padding" : "") + (c.authLen ? " authlen" : ""));
      ASSERT_FALSE(ex.serverErr) << ex.serverErr.Text();
      EXPECT_EQ(ex.received, up);
      EXPECT_EQ(got, down);
      EXPECT_EQ(ex.req.fields.destination, Destination::FromFqdn("example.com", 443));
      EXPECT_EQ(ex.req.fields.option, RequestOption(*client, CommandTCP));
      // Security none has no chunks on a stream, so chunkSizes stays empty there.
      if (client->security != SecurityNone) {
        EXPECT_EQ(ex.chunkSizes, (std::vector<size_t>{15000, 15000, 10000}));
      }
    }
  }
}

TEST(VmessConn, AEADResponseVByteIsNotCompared) {
  auto client = *NewClient(kVmessUser, "auto", 0);
  Bytes got;
  // The server answers with 0x42 whatever the request asked for, and the client still has to
  // deliver all 20 bytes. A client that compared the byte would fail here.
  auto ex = runExchange(client, CommandTCP, pattern(10), pattern(20), &got, true, 0x42);
  ASSERT_FALSE(ex.serverErr);
  EXPECT_EQ(got, pattern(20));
}

TEST(VmessConn, MuxCommandHeaderHasNoAddress) {
  auto client = *NewClient(kVmessUser, "auto", 0);
  // Nothing is sent down, so the response is its header alone and the read loop still has to end
  // with EOF.
  auto ex = runExchange(client, CommandMux, pattern(5), {}, nullptr);
  ASSERT_FALSE(ex.serverErr) << ex.serverErr.Text();
  EXPECT_EQ(ex.req.fields.command, CommandMux);
  // The high half of byte 35 is the padding length. With padding 9 the header is 38 + 9 + 4 = 51
  // bytes, which leaves no room for an address.
  size_t pad = ex.req.plain[35] >> 4;
  EXPECT_EQ(ex.req.headerLen, 38 + pad + 4);
}

TEST(VmessConn, DialConnOnAClosedConnectionFails) {
  auto client = *NewClient(kVmessUser, "auto", 0);
  auto p = pipes();
  // DialConn sends the header while dialing, so the closed pipe shows up there and not at the
  // first write.
  p.client->Close();
  auto c = DialConn(client, p.client, Destination::FromFqdn("example.com", 80));
  EXPECT_FALSE(c.ok());
}

// The chunk layers alone, writer into reader.
TEST(VmessChunks, SealedLengthAndEmptyWrites) {
  Key16 lk{}, ln{}, k{}, iv{};
  // The two key and nonce pairs differ, so if just one side mixed them up the chunk would not
  // open.
  lk[0] = 1;
  iv[3] = 9;
  uint8_t option = OptionChunkStream | OptionChunkMasking | OptionAuthenticatedLength;
  BodyWriter w(lk, ln, k, iv, SecurityAES128GCM, option);
  Bytes wire;
  ASSERT_FALSE(w.Encode(pattern(3), wire));
  Bytes end;
  // An empty write sends nothing (an empty chunk would end the stream).
  ASSERT_FALSE(w.Encode({}, end));
  EXPECT_TRUE(end.empty());
  struct bytesReader : runtime::Reader {
    Bytes b;
    size_t off = 0;
    IoResult Read(std::span<uint8_t> p) override {
      // EOF comes alone, never together with data, once all of b has been handed out.
      if (off == b.size()) return {0, runtime::ErrEOF};
      size_t n = std::min(p.size(), b.size() - off);
      std::memcpy(p.data(), b.data() + off, n);
      off += n;
      return {n, {}};
    }
  } br;
  br.b = wire;
  BodyReader r(br, nullptr, lk, ln, k, iv, SecurityAES128GCM, option);
  // The space is larger than the chunk: a read returns the 3 bytes it has and does not wait to
  // fill all 10.
  Bytes got(10);
  auto x = r.Read(got);
  ASSERT_FALSE(x.err) << x.err.Text();
  EXPECT_EQ(x.n, 3u);
  EXPECT_TRUE(runtime::Is(r.Read(got).err, runtime::ErrEOF));
}

TEST(VmessChunks, LegacyChecksumAndNonceWrap) {
  Key16 k{}, iv{};
  k[1] = 5;
  // Serves as both ends: Encode appends to b, and the BodyReader takes the bytes from off on.
  struct sink : runtime::Reader {
    Bytes b;
    size_t off = 0;
    IoResult Read(std::span<uint8_t> p) override {
      if (off == b.size()) return {0, runtime::ErrEOF};
      size_t n = std::min(p.size(), b.size() - off);
      std::memcpy(p.data(), b.data() + off, n);
      off += n;
      return {n, {}};
    }
  };
  {
    BodyWriter w(k, iv, k, iv, SecurityLegacy, OptionChunkStream);
    sink s;
    ASSERT_FALSE(w.Encode(pattern(20000), s.b));
    BodyReader r(s, nullptr, k, iv, k, iv, SecurityLegacy, OptionChunkStream);
    EXPECT_EQ(r.ReadChunk()->size(), 15000u);
    EXPECT_EQ(r.ReadChunk()->size(), 5000u);
    // A flipped payload bit fails the checksum.
    sink bad;
    BodyWriter w2(k, iv, k, iv, SecurityLegacy, OptionChunkStream);
    w2.Encode(pattern(10), bad.b);
    // Two length bytes and a 4-byte checksum come first, so byte 8 is the third payload byte. The
    // wire is just 16 bytes, one CFB block, so only this bit changes after decryption and the
    // length stays readable.
    bad.b[8] ^= 1;
    BodyReader r2(bad, nullptr, k, iv, k, iv, SecurityLegacy, OptionChunkStream);
    EXPECT_EQ(r2.ReadChunk().error().Text(), "vmess: invalid chunk checksum");
    // A chunk of 3 bytes cannot hold its checksum: length 3, encrypted.
    sink shortChunk;
    shortChunk.b = {0, 3, 1, 2, 3};
    // Encrypts in place from the start of the stream, where r3 starts decrypting with the same key
    // and iv.
    CFBStream(k, iv, true).Apply(shortChunk.b);
    BodyReader r3(shortChunk, nullptr, k, iv, k, iv, SecurityLegacy, OptionChunkStream);
    EXPECT_FALSE(r3.ReadChunk().ok());
  }
  {
    // Past 65536 chunks the 16-bit counters wrap on both sides alike.
    uint8_t option = OptionChunkStream | OptionChunkMasking | OptionGlobalPadding | OptionAuthenticatedLength;
    BodyWriter w(k, iv, k, iv, SecurityChacha20Poly1305, option);
    sink s;
    uint8_t one = 7;
    // Each call makes its own chunk, so 65540 calls go four chunks past the wrap at 65536.
    for (int i = 0; i < 65540; ++i) ASSERT_FALSE(w.Encode({&one, 1}, s.b));
    BodyReader r(s, nullptr, k, iv, k, iv, SecurityChacha20Poly1305, option);
    for (int i = 0; i < 65540; ++i) {
      auto c = r.ReadChunk();
      // A counter that differed between the sides would fail to open its chunk, and the printed
      // index tells where.
      ASSERT_TRUE(c.ok()) << i << " " << c.error().Text();
      // The size is 1 only when the random padding has been taken off again.
      ASSERT_EQ(c->size(), 1u);
    }
  }
}

// The reader takes what the connection has, many chunks a read, and keeps a
// chunk whose bytes are cut off by a deadline: the next read returns it
// whole. An end inside a chunk is unexpected; before a chunk it is the end.
TEST(VmessChunks, ReadsThroughABufferAndKeepsACutChunk) {
  Key16 k{}, iv{};
  iv[0] = 3;
  struct scripted : runtime::Reader {
    Bytes b;
    // reads counts every call, failed ones included; most caps the bytes of one call.
    size_t off = 0, reads = 0, timeoutAt = SIZE_MAX, most = SIZE_MAX;
    IoResult Read(std::span<uint8_t> p) override {
      ++reads;
      if (off == timeoutAt) {
        // Cleared so that the deadline strikes once and a retry goes on from the same offset.
        timeoutAt = SIZE_MAX;
        return {0, runtime::ErrDeadlineExceeded};
      }
      if (off == b.size()) return {0, runtime::ErrEOF};
      // Stops a read exactly at timeoutAt. A large read would otherwise jump past it and the
      // timeout would never happen.
      size_t stop = timeoutAt > off ? std::min(b.size(), timeoutAt) : b.size();
      size_t n = std::min({p.size(), stop - off, most});
      std::memcpy(p.data(), b.data() + off, n);
      off += n;
      return {n, {}};
    }
  };
  struct kind {
    uint8_t security, option;
  } kinds[] = {
      {SecurityAES128GCM, OptionChunkStream | OptionChunkMasking},
      {SecurityChacha20Poly1305,
       OptionChunkStream | OptionChunkMasking | OptionGlobalPadding | OptionAuthenticatedLength},
      {SecurityLegacy, OptionChunkStream},
      {SecurityNone, OptionChunkStream},
  };
  constexpr int kChunks = 40;
  for (auto [security, option] : kinds) {
    SCOPED_TRACE(int(security));
    BodyWriter w(k, iv, k, iv, security, option);
    Bytes body = pattern(15000 * kChunks);
    scripted s;
    for (int i = 0; i < kChunks; ++i) {
      // 15000 bytes fill one chunk, so each call adds exactly one.
      ASSERT_FALSE(w.Encode(std::span(body).subspan(15000 * i, 15000), s.b));
    }
    // Half-way through the fifth chunk the deadline passes once.
    s.timeoutAt = s.b.size() / kChunks * 4 + 7000;
    BodyReader r(s, nullptr, k, iv, k, iv, security, option);
    Bytes got;
    bool timedOut = false;
    for (;;) {
      auto c = r.ReadChunk();
      if (!c && runtime::Is(c.error(), runtime::ErrDeadlineExceeded)) {
        timedOut = true;
        // The same reader is used again, and the comparison with body shows that nothing was lost
        // or read twice.
        continue;
      }
      if (!c) {
        EXPECT_TRUE(runtime::Is(c.error(), runtime::ErrEOF)) << c.error().Text();
        break;
      }
      got.insert(got.end(), c->begin(), c->end());
    }
    EXPECT_TRUE(timedOut);
    EXPECT_EQ(got, body);
    // Two reads a chunk before; now one read fills the buffer with several.
    EXPECT_LT(s.reads, size_t(kChunks));

    // The same bytes a few at a time, then cut inside the last chunk.
    scripted slow;
    slow.b = s.b;
    // Makes the reader gather one chunk over thousands of calls.
    slow.most = 5;
    slow.b.resize(slow.b.size() - 100);
    BodyReader r2(slow, nullptr, k, iv, k, iv, security, option);
    // 1048576 bytes are more than the whole body of 600000, so the space left for a read never
    // gets empty.
    Bytes all(1 << 20);
    size_t total = 0;
    runtime::Error end;
    for (;;) {
      auto x = r2.Read(std::span(all).subspan(total));
      // Added before the error is looked at, so bytes returned along with an error count too.
      total += x.n;
      if (x.err) {
        end = x.err;
        break;
      }
    }
    EXPECT_TRUE(runtime::Is(end, runtime::ErrUnexpectedEOF)) << end.Text();
    // 39 whole chunks, 585000 bytes. Nothing of the cut chunk may come out, although nearly all of
    // it arrived.
    EXPECT_EQ(total, 15000u * (kChunks - 1));
  }
}

// UDP: one chunk per packet, oversize datagrams refused before anything is
// sent, and a packet too big for the reader's space dropped without losing
// the next one.
TEST(VmessPacketConn, PacketsAndLimits) {
  for (const char* sec : {"auto", "none"}) {
    auto client = *NewClient(kVmessUser, sec, 0);
    auto p = pipes();
    Destination d = Destination::FromAddrPort(*platform::net::AddrPort::Parse("127.0.0.1:53"));
    std::vector<size_t> sizes;
    std::thread server([&] {
      auto req = testing::ReadAEADRequest(*p.server, client->key);
      ASSERT_TRUE(req.ok());
      EXPECT_EQ(req->fields.command, CommandUDP);
      auto r = testing::ServerBodyReader(*p.server, *req);
      // Two packets are expected although the client tries more: the refused ones must leave no
      // trace on the stream.
      for (int i = 0; i < 2; ++i) sizes.push_back(r->ReadChunk()->size());
      auto resp = testing::AEADResponse(*req);
      auto w = testing::ServerBodyWriter(*req);
      // 500 bytes are too many for the client's 100-byte space; the 5 that follow fit.
      w->Encode(pattern(500), resp);
      w->Encode(pattern(5), resp);
      p.server->Write(resp);
      p.server->Close();
    });
    auto pc = DialEarlyPacketConn(client, p.client, d);
    // Differs from d on purpose: the packet form has one fixed destination, and ReadFrom reports
    // that one.
    auto other = platform::net::Addr::Udp(*platform::net::AddrPort::Parse("9.9.9.9:1"));
    // 70000 is beyond a 16-bit length, so it is refused with and without a cipher.
    EXPECT_TRUE(runtime::Is(pc->WriteTo(pattern(70000), other).err, ErrPacketTooLarge));
    if (client->security != SecurityNone) {
      // With a cipher 15000 bytes is the limit, and 15001 is the first size over it.
      EXPECT_TRUE(runtime::Is(pc->WriteTo(pattern(15001), other).err, ErrPacketTooLarge));
    }
    EXPECT_FALSE(pc->WriteTo(pattern(15000), other).err);
    EXPECT_FALSE(pc->WriteTo(pattern(10), other).err);
    uint8_t small[100];
    auto r = pc->ReadFrom(small);
    EXPECT_TRUE(runtime::Is(r.err, runtime::ErrShortBuffer)) << r.err.Text();
    r = pc->ReadFrom(small);
    ASSERT_FALSE(r.err) << r.err.Text();
    EXPECT_EQ(r.n, 5u);
    EXPECT_EQ(r.addr.String(), "127.0.0.1:53");
    // sizes is filled by the thread, so it may be read only after the join.
    server.join();
    EXPECT_EQ(sizes, (std::vector<size_t>{15000, 10}));
    pc->Close();
  }
}

}  // namespace
}  // namespace zantor::protocol::vmess
