// The backend connection and its sandbox against a server end written
// here on the engine's keystreams (the Python server of tests/peers is the
// independent one): the carried script's handshake in each shape a server
// may answer, the host side of the callbacks with small scripts of the
// tests' own, the sandbox's modules, and the connection contract.
#include "transport/lua/conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/crypto/keystream.h"
#include "platform/crypto/random.h"
#include "platform/net/nettest/contract.h"
#include "platform/net/tcp.h"

namespace zantor::transport::lua {
namespace {

namespace crypto = platform::crypto;
namespace net = platform::net;
namespace nettest = platform::net::nettest;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

std::string str(std::span<const uint8_t> b) {
  return {b.begin(), b.end()};
}

// A name outside the table falls back to AES-256-CFB, the same cipher Validate fills in for an
// empty Method.
crypto::StreamKind kindOf(const std::string& method) {
  static const std::pair<const char*, crypto::StreamKind> rows[] = {
      {"aes-128-cfb", crypto::StreamKind::Aes128Cfb}, {"aes-192-cfb", crypto::StreamKind::Aes192Cfb},
      {"aes-256-cfb", crypto::StreamKind::Aes256Cfb}, {"aes-128-ofb", crypto::StreamKind::Aes128Ofb},
      {"aes-192-ofb", crypto::StreamKind::Aes192Ofb}, {"aes-256-ofb", crypto::StreamKind::Aes256Ofb}};
  for (auto [n, k] : rows)
    if (method == n) return k;
  return crypto::StreamKind::Aes256Cfb;
}

// The key rule stated plainly: the password repeated until it is long
// enough, then cut.
Bytes keyFor(const std::string& method, const std::string& password) {
  // The size depends on the method alone: 16, 24 or 32 bytes for the AES widths in the table.
  size_t size = crypto::Info(kindOf(method)).keySize;
  // The password must not be empty, or the loop below would not end. For aes-128-cfb and "abc" it
  // stops at 18 characters, and the cut to 16 leaves "abcabcabcabcabca".
  std::string k;
  while (k.size() < size) k += password;
  k.resize(size);
  return Bytes(k.begin(), k.end());
}

// Builds a new keystream standing at position zero, which serve relies on when it starts the data
// phase over. The value is taken without a check, so the key has to come from keyFor with the same
// method and the IV has to be 16 bytes.
crypto::KeystreamPtr stream(const std::string& method, const Bytes& key, const Bytes& iv, crypto::Direction d) {
  return std::move(crypto::NewKeystream(kindOf(method), key, iv, d)).value();
}

// The server's data phase over the accepted socket: reads decrypted from
// the start of the request's keystream, writes encrypted from the start of
// the reply's.
class ServerEnd final : public net::Conn {
 public:
  // in has to stand where the client's data phase begins. out may already have moved past data
  // that went out with the reply, and later writes go on from there.
  ServerEnd(net::ConnPtr raw, crypto::KeystreamPtr in, crypto::KeystreamPtr out)
      : raw_(std::move(raw)), in_(std::move(in)), out_(std::move(out)) {}
  IoResult Read(std::span<uint8_t> p) override {
    IoResult r = raw_->Read(p);
    // Only the r.n bytes received are run through the cipher. After a short read the keystream
    // therefore stands exactly at the next byte expected from the wire.
    in_->XorInPlace(p.first(r.n));
    return r;
  }
  IoResult Write(std::span<const uint8_t> p) override {
    // The caller's bytes are const and the cipher works in place, so the encryption is done on a
    // copy.
    Bytes b(p.begin(), p.end());
    out_->XorInPlace(b);
    return raw_->Write(b);
  }
  Error Close() override { return raw_->Close(); }
  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return raw_->SetWriteDeadline(t); }

 private:
  net::ConnPtr raw_;
  // Read uses only in_ and Write only out_, so the two directions share no cipher state.
  crypto::KeystreamPtr in_, out_;
};

// The client's socket, telling the server how much the client has read: a
// reply written in pieces reaches the client one piece per read.
class ReadCountingConn final : public net::Conn {
 public:
  explicit ReadCountingConn(net::ConnPtr raw) : raw_(std::move(raw)) {}
  IoResult Read(std::span<uint8_t> p) override {
    // The socket read runs before the lock is taken. A read that blocks therefore does not keep
    // awaitRead from looking at the count.
    IoResult r = raw_->Read(p);
    std::lock_guard lk(mu_);
    read_ += r.n;
    // Also wakes the waiter, so a client that has given up ends awaitRead at once and not after
    // its full time limit.
    if (r.err) failed_ = true;
    cv_.notify_all();
    return r;
  }
  IoResult Write(std::span<const uint8_t> p) override { return raw_->Write(p); }
  Error Close() override { return raw_->Close(); }
  net::Addr LocalAddr() const override { return raw_->LocalAddr(); }
  net::Addr RemoteAddr() const override { return raw_->RemoteAddr(); }
  Error SetReadDeadline(runtime::TimePoint t) override { return raw_->SetReadDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return raw_->SetWriteDeadline(t); }
  // False when the client stops reading (an error) or has not read n bytes
  // within a limit far past any machine's pace.
  bool awaitRead(size_t n) {
    std::unique_lock lk(mu_);
    // The wait ends on failure as well as on enough bytes, so the count is checked once more.
    // Bytes that arrived before an error still count, and n is a total since construction, not an
    // amount on top of the last call.
    return cv_.wait_for(lk, std::chrono::seconds(30), [&] { return read_ >= n || failed_; }) && read_ >= n;
  }

 private:
  net::ConnPtr raw_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t read_ = 0;
  bool failed_ = false;
};

// The ways serve can answer. Whole sends the reply in one write, Pieces in three, and WithData
// appends the first downstream bytes to the same write. Rejecting sets the status byte to 1, and
// Silent sends nothing and waits for the client to go away.
enum class Reply { Whole, Pieces, WithData, Rejecting, Silent };

// What serve reports. After a completed reply error is empty and end is set; after a fault in the
// request only error is set; a Silent run leaves error empty and end null.
struct Served {
  std::string error;  // what the server found wrong in the request
  uint8_t type = 0;
  // Kept as received, so a name has its length byte in front: example.com on port 443 is 0x0b, the
  // 11 letters, then 0x01 0xbb.
  std::string address;  // the address field, port included
  std::shared_ptr<ServerEnd> end;
};

// True only when b was filled completely; a connection that ends early counts as failure.
bool readFull(net::Conn& c, Bytes& b) {
  return !runtime::ReadFull(c, b).err;
}

// Reads the request, answers as reply says, and returns the data phase.
Served serve(net::ConnPtr raw, const std::string& method, const std::string& password, Reply reply,
             const std::string& firstData = "", ReadCountingConn* client = nullptr) {
  Served s;
  Bytes key = keyFor(method, password);
  Bytes iv(16);
  // The braces set only the first member of Served, error; the others keep their defaults.
  if (!readFull(*raw, iv)) return {"no IV"};
  auto dec = stream(method, key, iv, crypto::Direction::Decrypt);
  // Reads and decrypts the next n bytes of the request. The keystream moves with each call, so
  // fields have to be taken in wire order, including those whose content does not matter. A failed
  // read gives an empty result, which the size checks below turn into an error text.
  auto next = [&](size_t n) {
    Bytes b(n);
    if (!readFull(*raw, b)) return Bytes{};
    dec->XorInPlace(b);
    return b;
  };
  // The request opens with version 5 and a padding length, which must be 1 to 255.
  Bytes head = next(2);
  if (head.size() != 2 || head[0] != 5 || head[1] == 0) return {"bad version or padding length"};
  // The padding is thrown away, but it has to pass through the cipher or the command after it
  // would decrypt wrongly.
  next(head[1]);
  Bytes cmd = next(4);
  if (cmd.size() != 4 || cmd[0] != 5 || cmd[1] != 1 || cmd[2] != 0) return {"bad command"};
  s.type = cmd[3];
  Bytes addr;
  if (s.type == 1) {
    addr = next(4);
  } else if (s.type == 4) {
    addr = next(16);
  } else if (s.type == 3) {
    Bytes len = next(1);
    // The length byte stays at the front of addr, so that the address field later counts in full
    // towards the size of the reply.
    addr = len;
    Bytes name = next(len.at(0));
    addr.insert(addr.end(), name.begin(), name.end());
  } else {
    return {"bad address type"};
  }
  Bytes port = next(2);
  addr.insert(addr.end(), port.begin(), port.end());
  s.address = str(addr);

  if (reply == Reply::Silent) {
    // Blocks until the client sends one more byte or its socket closes. This is how the server
    // thread ends once the client's deadline has passed.
    Bytes sink(1);
    readFull(*raw, sink);
    return s;
  }
  Bytes serverIv(16);
  // The reply direction has an IV of its own, sent in clear ahead of the encrypted body.
  crypto::RandomBytes(serverIv);
  // The first byte, 3, is the padding length, followed by three padding bytes. The head then
  // starts with 5, the status and 0, and filler stands in for the echoed type, address and port.
  // For example.com addr is 14 bytes with the port, so the body is 4 + 14 + 4 = 22 bytes, of which
  // the head is 18.
  Bytes body = {3, 9, 9, 9, 5, uint8_t(reply == Reply::Rejecting ? 1 : 0), 0};
  body.resize(4 + addr.size() + 4, 0xee);  // P, 3 padding bytes, then head bytes
  // This keystream serves the reply body alone and is dropped afterwards.
  stream(method, key, serverIv, crypto::Direction::Encrypt)->XorInPlace(body);
  Bytes wire = serverIv;
  wire.insert(wire.end(), body.begin(), body.end());
  // A second keystream from the same key and IV, because downstream data starts again at position
  // zero and not after the body.
  auto out = stream(method, key, serverIv, crypto::Direction::Encrypt);
  if (reply == Reply::WithData) {
    Bytes d(firstData.begin(), firstData.end());
    // Moves out forward by the first data. Since out is then handed to ServerEnd, later writes
    // follow on correctly.
    out->XorInPlace(d);
    wire.insert(wire.end(), d.begin(), d.end());
  }
  if (reply == Reply::Pieces) {
    // Each piece only once the client has read the one before.
    raw->Write(std::span(wire).first(16));
    // Closes the socket so that the client fails promptly instead of waiting for the rest of the
    // reply. The reason travels back in error.
    auto stop = [&](const char* why) {
      raw->Close();
      return Served{why};
    };
    // Without this wait the system could join the pieces, and the client would not meet an IV that
    // arrives alone.
    if (!client || !client->awaitRead(16)) return stop("the client did not read the IV alone");
    raw->Write(std::span(wire).subspan(16, 2));
    // The count is cumulative: 16 bytes of IV plus the 2 just sent. Those two are the padding
    // length and the first padding byte, so the client has to cope with a cut inside the padding.
    if (!client->awaitRead(18)) return stop("the client did not read the second piece");
    raw->Write(std::span(wire).subspan(18));
  } else {
    raw->Write(wire);
  }
  // The client's data also starts again at position zero of the request keystream. A new one is
  // built for it, since dec already stands behind the handshake bytes.
  s.end = std::make_shared<ServerEnd>(raw, stream(method, key, iv, crypto::Direction::Decrypt), std::move(out));
  return s;
}

// conn starts out as an error, so a Dialed that was not completed cannot pass for a connection.
struct Dialed {
  runtime::Result<std::shared_ptr<Conn>> conn = Error::New("not dialed");
  Served served;
  net::ConnPtr client;  // the socket under conn
};

Destination byName(std::string host = "example.com", uint16_t port = 443) {
  return {std::move(host), port, std::nullopt};
}

// Runs both ends of a handshake. The client's constructor blocks until the handshake is decided,
// so the server has to run on a thread of its own. The join comes before the return, which makes
// d.served complete and readable by the caller.
Dialed dial(const Options& o, Destination dest, Reply reply, const std::string& firstData = "",
            const runtime::Context& ctx = runtime::Background(), std::string_view script = {}) {
  Dialed d;
  auto pair = nettest::TcpPair();
  EXPECT_TRUE(pair.ok());
  d.client = pair->a;
  // The server needs the method with its default filled in, so a copy is validated for it. The
  // client gets o as the test wrote it and has to arrive at the same default.
  Options v = o;
  Validate(v);
  auto client = std::make_shared<ReadCountingConn>(pair->a);
  // The lambda refers to locals of dial, which is sound because the thread is joined before they
  // go out of scope.
  std::thread server([&, raw = pair->b] { d.served = serve(raw, v.Method, v.Password, reply, firstData, client.get()); });
  d.conn = script.empty() ? NewConn(ctx, client, dest, o) : NewConnWithScript(ctx, client, dest, o, script);
  // When the client has failed, serve may still be blocked in a read. Closing its socket ends that
  // read, or the join below could hang.
  if (!d.conn) pair->b->Close();
  server.join();
  return d;
}

Options opts(std::string method = "", std::string password = "secret") {
  Options o;
  o.Method = std::move(method);
  o.Password = std::move(password);
  return o;
}

TEST(LuaValidate, DefaultsAndRefusals) {
  Options o = opts();
  ASSERT_FALSE(Validate(o));
  EXPECT_EQ(o.Script, "lightsword-backend.lua");
  EXPECT_EQ(o.Version, 1);
  EXPECT_EQ(o.Method, "aes-256-cfb");
  // Version 0 and an empty script name take their defaults, so such rows fail on the one field
  // they are aimed at. The password of 129 bytes is one past the limit.
  struct Case {
    std::string script;
    int version;
    std::string method, password, want;
  } cases[] = {
      {"other.lua", 2, "", "p", "unsupported Lua script \"other.lua\": version 1 only accepts bundled lightsword-backend.lua"},
      {"", 2, "", "p", "unsupported Lua backend version 2"},
      {"", 0, "aes-256-gcm", "p", "unsupported Lua cipher \"aes-256-gcm\""},
      {"", 0, "", "", "Lua password must contain 1 to 128 bytes"},
      {"", 0, "", std::string(129, 'p'), "Lua password must contain 1 to 128 bytes"},
  };
  for (auto& c : cases) {
    Options x{c.script, c.version, c.method, c.password, ""};
    Error e = Validate(x);
    EXPECT_EQ(e ? e.Text() : "", c.want);
  }
  // 128 bytes is the longest password accepted.
  Options edge{"", 0, "aes-128-ofb", std::string(128, 'p'), ""};
  EXPECT_FALSE(Validate(edge));
}

TEST(LuaQuote, EscapesLikeAQuotedVerb) {
  // Quote, backslash and newline get their short escapes, while other control bytes and 0x7f are
  // written as \x and two hex digits.
  EXPECT_EQ(QuoteText("a\"b\\c\n\x01\x7f"), R"("a\"b\\c\n\x01\x7f")");
  // A valid UTF-8 letter passes through unchanged; the lone byte 0xff is not valid UTF-8 and is
  // escaped.
  EXPECT_EQ(QuoteText("caf\xc3\xa9 \xff"), "\"caf\xc3\xa9 \\xff\"");
}

// The carried script's handshake and data phase, for every method, a
// short and a long password, by name, IPv4, mapped IPv4 and IPv6.
TEST(LuaConn, CarriedScriptTalksToTheServer) {
  struct Dest {
    Destination d;
    uint8_t type;
    // Port 443 is 0x01bb and 8443 is 0x20fb, high byte first. The first literal is split after
    // \x0b because the e that follows would be read as another hex digit. Addresses with zero
    // bytes are given an explicit length, or the string would end at the first zero.
    std::string address;
  } dests[] = {
      {byName("example.com", 443), 3, "\x0b" "example.com\x01\xbb"},
      {{"192.0.2.7", 80, Bytes{192, 0, 2, 7}}, 1, std::string("\xc0\x00\x02\x07\x00\x50", 6)},
      {{"192.0.2.7", 80, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}}, 1,
       std::string("\xc0\x00\x02\x07\x00\x50", 6)},
      {{"2001:db8::1", 8443, Bytes{0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}, 4,
       std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01\x20\xfb", 18)},
  };
  const char* methods[] = {"aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ofb", "aes-192-ofb", "aes-256-ofb"};
  int i = 0;
  for (const char* method : methods) {
    // Three characters have to be repeated for every key size, and 39 are more than the largest
    // key of 32 bytes, so both halves of the key rule are exercised.
    for (const char* password : {"abc", "a-password-longer-than-any-key-of-these"}) {
      // Six methods and two passwords make 12 rounds over four destinations, so each destination
      // comes up three times and each method meets two of them.
      const Dest& dest = dests[i++ % std::size(dests)];
      SCOPED_TRACE(std::string(method) + " " + password + " " + dest.d.Host);
      Dialed d = dial(opts(method, password), dest.d, Reply::Whole);
      ASSERT_TRUE(d.conn.ok()) << d.conn.error().Text() << " / server: " << d.served.error;
      EXPECT_EQ(d.served.type, dest.type);
      EXPECT_EQ(d.served.address, dest.address);
      auto& c = **d.conn;
      // Readable text in both directions shows that client and server start the data phase at the
      // same keystream position. An end that went on from its handshake position would produce
      // garbage here.
      ASSERT_FALSE(c.Write(runtime::AsBytes("hello upstream")).err);
      Bytes got(14);
      ASSERT_FALSE(runtime::ReadFull(*d.served.end, got).err);
      EXPECT_EQ(str(got), "hello upstream");
      ASSERT_FALSE(d.served.end->Write(runtime::AsBytes("hello downstream")).err);
      Bytes back(16);
      ASSERT_FALSE(runtime::ReadFull(c, back).err);
      EXPECT_EQ(str(back), "hello downstream");
    }
  }
}

TEST(LuaConn, RepliesInEveryShape) {
  // In pieces, the IV alone first: answered when whole.
  Dialed pieces = dial(opts(), byName(), Reply::Pieces);
  ASSERT_TRUE(pieces.conn.ok()) << pieces.conn.error().Text() << " / server: " << pieces.served.error;

  // Data in the reply's segment: the first Read gives it, decrypted from
  // the start of the downstream keystream (an 11-byte name: head 18).
  Dialed with = dial(opts(), byName("example.com", 443), Reply::WithData, "first bytes");
  ASSERT_TRUE(with.conn.ok()) << with.conn.error().Text();
  // Exactly the length of "first bytes". These bytes came in with the reply, and the server writes
  // nothing after it, so they must have been kept from the handshake.
  Bytes got(11);
  ASSERT_FALSE(runtime::ReadFull(**with.conn, got).err);
  EXPECT_EQ(str(got), "first bytes");

  Dialed rejected = dial(opts(), byName(), Reply::Rejecting);
  ASSERT_FALSE(rejected.conn.ok());
  EXPECT_EQ(rejected.conn.error().Text(), "Lua backend rejected handshake");

  // The carried script judges a reply within its first few hundred bytes;
  // a script that keeps waiting meets the host's limit.
  auto pair = nettest::TcpPair();
  ASSERT_TRUE(pair.ok());
  // One byte more than 65,536. The write has its own thread because it may fill the socket buffers
  // before anyone reads from the other end.
  std::thread flooder([b = pair->b] { b->Write(Bytes(65537, 0)); });
  auto flood = NewConnWithScript(runtime::Background(), pair->a, byName(), opts(), R"(
      local RESULT = require("backend").RESULT
      function wa_lua_on_flags_cb(ctx) return 0 end
      function wa_lua_on_handshake_cb(ctx) return false end
      function wa_lua_on_read_cb(ctx, buf) return RESULT.IGNORE, nil end
      function wa_lua_on_close_cb(ctx) end)");
  flooder.join();
  ASSERT_FALSE(flood.ok());
  EXPECT_EQ(flood.error().Text(), "Lua handshake exceeds size limit");
}

TEST(LuaConn, SilentServerEndsAtTheContextsDeadlineAndClosesTheSocket) {
  auto [ctx, cancel] = runtime::WithTimeout(runtime::Background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  Dialed d = dial(opts(), byName(), Reply::Silent, "", ctx);
  cancel();
  ASSERT_FALSE(d.conn.ok());
  // The context's own error must come through, not the socket error that its expiry causes
  // underneath.
  EXPECT_TRUE(runtime::Is(d.conn.error(), runtime::ErrContextDeadlineExceeded)) << d.conn.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  uint8_t b[1];
  // ErrClosed from the client's own socket shows that it was closed on this side; a close by the
  // peer would read as the end of the stream.
  EXPECT_TRUE(runtime::Is(d.client->Read(b).err, runtime::ErrClosed));
}

TEST(LuaConn, BadDestinationsAreRefusedAndTheSocketClosed) {
  // One more than the 255 that the name's single length byte can express.
  Destination longName = byName(std::string(256, 'a'));
  for (const Destination& dest : {byName(""), byName("example.com", 0), longName}) {
    auto pair = nettest::TcpPair();
    ASSERT_TRUE(pair.ok());
    // Nobody answers at the other end here, so the refusal has to come before the connection
    // starts waiting for a reply.
    auto c = NewConn(runtime::Background(), pair->a, dest, opts());
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Text(), "invalid Lua destination");
    uint8_t b[1];
    EXPECT_TRUE(runtime::Is(pair->a->Read(b).err, runtime::ErrClosed));
  }
  // The same long host with its address given goes through.
  Destination withIp{std::string(256, 'a'), 80, Bytes{127, 0, 0, 1}};
  // With an IP given, the request carries the 4-byte address, so the length of the host name no
  // longer matters.
  EXPECT_TRUE(dial(opts(), withIp, Reply::Whole).conn.ok());
}

// A script that completes at once (the handshake callback answers true),
// for the host's side of the callbacks; body goes into the chunk.
std::string hostScript(const std::string& body) {
  return R"(
    local backend = require "backend"
    local RESULT = backend.RESULT
    function wa_lua_on_flags_cb(ctx) return 0 end
    function wa_lua_on_close_cb(ctx) return 0 end
    function wa_lua_on_read_cb(ctx, buf) return RESULT.SUCCESS, buf end
    function wa_lua_on_write_cb(ctx, buf) return RESULT.SUCCESS, buf end
    function wa_lua_on_handshake_cb(ctx) return true end
  )" + body;
}

// Runs body inside the handshake callback, where ctx is at hand; gives the
// dial's error text, empty on success.
std::string inHandshake(const std::string& body, const Destination& dest = byName()) {
  auto pair = nettest::TcpPair();
  EXPECT_TRUE(pair.ok());
  // The redefined callback returns true after body, so the dial succeeds unless body raises an
  // error. No server is needed, because the handshake finishes without any bytes from it.
  auto c = NewConnWithScript(runtime::Background(), pair->a, dest, opts(),
                             hostScript("function wa_lua_on_handshake_cb(ctx) " + body + " return true end"));
  return c ? "" : c.error().Text();
}

TEST(LuaSandbox, ModulesAndGlobals) {
  // Sandbox::Call puts this in front of whatever a callback raises. Errors the host functions
  // raise themselves follow it without a script position, while Lua's own argument checks add one.
  const std::string cb = "Lua wa_lua_on_handshake_cb: ";
  struct Case {
    // An empty want means that body ran to its end, so the asserts inside such a row are the
    // actual checks.
    std::string body, want;
  } cases[] = {
      {"require 'os'", cb + "module \"os\" is unavailable in Lua sandbox"},
      {"assert(print == nil and load == nil and dofile == nil and loadfile == nil and loadstring == nil and "
       "collectgarbage == nil and module == nil and newproxy == nil and io == nil and os == nil)",
       ""},
      {"assert(require 'crypto' == crypto and require 'http' == require 'http' and next(require 'http') == nil)", ""},
      {"assert(settings.method == 'aes-256-cfb' and settings.password == 'secret' and settings.username == '')", ""},
      {"local b = require 'backend' assert(b.RESULT.ERROR == -1 and b.RESULT.DIRECT == 3 and b.ADDRESS.IPV6 == 4 "
       "and b.PROXY.UDP == 2 and b.SUPPORT.DIRECT_WRITE == 1)",
       ""},
      {"assert(require('network').htons(443) == '\\1\\187' and require('network').htons(0) == '\\0\\0')", ""},
      {"require('network').htons(65536)", cb + "invalid port"},
      {"require('network').htons(-1)", cb + "invalid port"},
      {"assert(crypto.rand.bytes(0) == '' and #crypto.rand.bytes(65536) == 65536)", ""},
      {"crypto.rand.bytes(65537)", cb + "random size exceeds limit"},
      {"crypto.encrypt.new('aes-128-cfb', string.rep('k', 32), string.rep('i', 16))",
       cb + "crypto: invalid AES key or IV size"},
      {"crypto.decrypt.new('aes-128-ofb', string.rep('k', 16), string.rep('i', 15))",
       cb + "crypto: invalid AES key or IV size"},
      {"crypto.encrypt.new('aes-128-gcm', string.rep('k', 16), string.rep('i', 16))",
       cb + "crypto: unsupported cipher \"aes-128-gcm\""},
      {"local e = crypto.encrypt.new('aes-256-cfb', string.rep('k', 32), string.rep('i', 16)) "
       "e:update(string.rep('x', 65537))",
       cb + "crypto input exceeds limit"},
      // Two updates give what one update of the joined input gives.
      {"local k, iv = string.rep('k', 24), string.rep('i', 16) "
       "for _, m in ipairs({'aes-192-cfb', 'aes-192-ofb'}) do "
       "local a, b = crypto.encrypt.new(m, k, iv), crypto.encrypt.new(m, k, iv) "
       "local one = a:update('hello, split world') "
       "assert(b:update('hello, ') .. b:update('split world') == one and a:final() == '') "
       "local d = crypto.decrypt.new(m, k, iv) assert(d:update(one) == 'hello, split world') end",
       ""},
      {"local b = require 'backend' b.write(ctx, string.rep('x', 65537))", cb + "backend write exceeds size limit"},
      {"require('backend').get_uuid({})", cb + "lightsword-backend.lua:9: bad argument #1 to 'get_uuid' (userdata expected, got table)"},
      {"assert(require('backend').get_uuid(ctx) == 'connection' and require('backend').get_proxy_type(ctx) == 1)", ""},
      {"require('backend').debug(1, 'x', nil) require('backend').free(ctx)", ""},
      {"for i = 1, 1000 do local r = math.random(255) assert(r >= 1 and r <= 255 and r == math.floor(r)) end", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(inHandshake(c.body), c.want) << c.body;

  // SP 800-38A F.3.13, F.3.15, F.3.17 (CFB128) and F.4.1, F.4.3, F.4.5 (OFB)
  // through the sandbox's cipher objects, fed in two pieces, and back.
  const std::string nist = R"(
    local function unhex(h) return (h:gsub('..', function(x) return string.char(tonumber(x, 16)) end)) end
    local iv = unhex('000102030405060708090a0b0c0d0e0f')
    local pt = unhex('6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51')
    local k128, k192 = unhex('2b7e151628aed2a6abf7158809cf4f3c'), unhex('8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b')
    local k256 = unhex('603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4')
    local rows = {
      {'aes-128-cfb', k128, '3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b'},
      {'aes-192-cfb', k192, 'cdc80d6fddf18cab34c25909c99a417467ce7f7f81173621961a2b70171d3d7a'},
      {'aes-256-cfb', k256, 'dc7e84bfda79164b7ecd8486985d386039ffed143b28b1c832113c6331e5407b'},
      {'aes-128-ofb', k128, '3b3fd92eb72dad20333449f8e83cfb4a7789508d16918f03f53c52dac54ed825'},
      {'aes-192-ofb', k192, 'cdc80d6fddf18cab34c25909c99a4174fcc28b8d4c63837c09e81700c1100401'},
      {'aes-256-ofb', k256, 'dc7e84bfda79164b7ecd8486985d38604febdc6740d20b3ac88f6ad82a4fb08d'},
    }
    for _, r in ipairs(rows) do
      local e = crypto.encrypt.new(r[1], r[2], iv)
      local ct = e:update(pt:sub(1, 5)) .. e:update(pt:sub(6))
      assert(ct == unhex(r[3]), r[1])
      assert(crypto.decrypt.new(r[1], r[2], iv):update(ct) == pt, r[1] .. ' back')
    end)";
  // The 32 bytes go in as 5 and 27, which cuts inside a cipher block and shows that the object
  // keeps its place between updates.
  EXPECT_EQ(inHandshake(nist), "");

  // The address functions for each kind of destination.
  const char* check = "local b = require 'backend' assert(b.get_address_type(ctx) == %d and "
                      "b.get_address_bytes(ctx) == %s and b.get_address_host(ctx) == '%s' and "
                      "b.get_address_port(ctx) == %d)";
  // bytes is pasted in as a Lua expression and brings its own quotes, while host is put between
  // quotes by the format.
  auto row = [&](int type, const char* bytes, const char* host, int port) {
    char buf[512];
    snprintf(buf, sizeof buf, check, type, bytes, host, port);
    return std::string(buf);
  };
  EXPECT_EQ(inHandshake(row(3, "''", "example.com", 443)), "");
  EXPECT_EQ(inHandshake(row(1, "'\\192\\0\\2\\7'", "192.0.2.7", 80), {"192.0.2.7", 80, Bytes{192, 0, 2, 7}}), "");
  // The mapped form has to look to the script exactly like the plain 4-byte address in the row
  // before.
  EXPECT_EQ(inHandshake(row(1, "'\\192\\0\\2\\7'", "192.0.2.7", 80),
                        {"192.0.2.7", 80, Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7}}),
            "");
  // Two bytes, 13 zeros and a final 1 make up the 16 bytes of 2001::1.
  EXPECT_EQ(inHandshake(row(4, "'\\32\\1' .. string.rep('\\0', 13) .. '\\1'", "2001::1", 1),
                        {"2001::1", 1, Bytes{0x20, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}),
            "");
}

// A callback in an endless loop that a pcall inside it cannot shield ends
// at its 1-second deadline.
TEST(LuaSandbox, EndlessCallbackEndsAfterOneSecond) {
  auto start = std::chrono::steady_clock::now();
  // The inner pcall catches the first deadline error and the outer loop calls it again, so a
  // deadline that raised only once would leave the callback running.
  std::string err = inHandshake("while true do pcall(function() while true do end end) end");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(err.find("Lua wa_lua_on_handshake_cb: "), std::string::npos) << err;
  EXPECT_NE(err.find("deadline exceeded"), std::string::npos) << err;
  // The lower bound shows that the callback was stopped by its time limit and not by some earlier
  // error; the upper one is wide to allow for slow machines.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 10s);
}

// A connection over a host script; server is the other end, in clear.
struct Plain {
  std::shared_ptr<Conn> conn;
  net::ConnPtr server;
};
// The default callbacks pass buffers through unchanged and the handshake needs no bytes, so the
// server sees just what body makes of the data.
Plain plain(const std::string& body) {
  auto pair = nettest::TcpPair();
  EXPECT_TRUE(pair.ok());
  auto c = NewConnWithScript(runtime::Background(), pair->a, byName(), opts(), hostScript(body));
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return {c.ok() ? *c : nullptr, pair->b};
}

TEST(LuaConn, HostSideOfTheCallbacks) {
  // 150,000 bytes go to the script as 65,536 + 65,536 + 18,928.
  {
    // The script sends the length of each chunk instead of the chunk, which makes the split
    // visible at the server.
    Plain p = plain("function wa_lua_on_write_cb(ctx, buf) return 0, #buf .. ',' end");
    auto w = p.conn->Write(Bytes(150000, 'x'));
    // The count is of the caller's bytes taken, not of the 18 bytes that went out.
    EXPECT_EQ(w.n, 150000u);
    EXPECT_FALSE(w.err);
    Bytes got(18);
    ASSERT_FALSE(runtime::ReadFull(*p.server, got).err);
    EXPECT_EQ(str(got), "65536,65536,18928,");
  }
  // An empty Read touches nothing; output larger than the buffer waits in
  // pending for the next Read.
  {
    Plain p = plain("function wa_lua_on_read_cb(ctx, buf) return 3, buf .. buf end");
    // Nothing has been sent yet, so an empty Read that went to the socket would block here.
    EXPECT_EQ(p.conn->Read({}).n, 0u);
    ASSERT_FALSE(p.server->Write(runtime::AsBytes("abc")).err);
    // Three bytes doubled are six: the first Read takes "abca" and the second gets the remaining
    // "bc" without new data from the server.
    Bytes a(4), b(2);
    ASSERT_EQ(p.conn->Read(a).n, 4u);
    ASSERT_EQ(p.conn->Read(b).n, 2u);
    EXPECT_EQ(str(a) + str(b), "abcabc");
  }
  struct Case {
    std::string body;
    // Chooses the direction that triggers the callback. The result '0' is refused because a string
    // is not taken for a number, and a write callback may not answer 1, although a read callback
    // may.
    bool write;
    std::string want;
  } cases[] = {
      {"function wa_lua_on_read_cb(ctx, buf) return -1, nil end", false, "Lua backend read error"},
      {"function wa_lua_on_read_cb(ctx, buf) return 7, buf end", false, "invalid Lua read result"},
      {"function wa_lua_on_read_cb(ctx, buf) return '0', buf end", false, "invalid Lua read result"},
      {"function wa_lua_on_read_cb(ctx, buf) return 0, {} end", false, "Lua output must be a string"},
      {"function wa_lua_on_read_cb(ctx, buf) return 0, string.rep('x', 65537) end", false,
       "Lua output exceeds size limit"},
      {"function wa_lua_on_read_cb(ctx, buf) error('boom') end", false,
       "Lua wa_lua_on_read_cb: lightsword-backend.lua:9: boom"},
      {"function wa_lua_on_write_cb(ctx, buf) return 1, buf end", true, "Lua backend write error"},
      {"function wa_lua_on_write_cb(ctx, buf) return -1, buf end", true, "Lua backend write error"},
      {"wa_lua_on_write_cb = nil", true, "missing Lua callback wa_lua_on_write_cb"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Plain p = plain(c.body);
    Error e;
    if (c.write) {
      e = p.conn->Write(runtime::AsBytes("data")).err;
    } else {
      // The read callback runs only on received data, so the server has to send some first.
      ASSERT_FALSE(p.server->Write(runtime::AsBytes("data")).err);
      uint8_t b[16];
      e = p.conn->Read(b).err;
    }
    EXPECT_EQ(e ? e.Text() : "", c.want);
    // Any of these failures closes the connection.
    EXPECT_TRUE(runtime::Is(p.conn->Write(runtime::AsBytes("x")).err, runtime::ErrClosed));
  }
}

TEST(LuaConn, HandshakeCallbackFailures) {
  struct Case {
    std::string script, want;
  } cases[] = {
      {"wa_lua_on_flags_cb = nil", "missing Lua callback wa_lua_on_flags_cb"},
      {"error('at load')", "load Lua backend: lightsword-backend.lua:9: at load"},
      {"while true do end", "load Lua backend: deadline exceeded"},
      // During the handshake only IGNORE and HANDSHAKE count.
      {"function wa_lua_on_handshake_cb(ctx) return false end "
       "function wa_lua_on_read_cb(ctx, buf) return 0, buf end",
       "Lua backend rejected handshake"},
  };
  for (const auto& c : cases) {
    auto pair = nettest::TcpPair();
    ASSERT_TRUE(pair.ok());
    // Sent before the client starts, so the last row's read callback has input to answer wrongly.
    // The other rows fail earlier and do not use it.
    pair->b->Write(runtime::AsBytes("x"));
    auto conn = NewConnWithScript(runtime::Background(), pair->a, byName(), opts(), hostScript(c.script));
    ASSERT_FALSE(conn.ok()) << c.script;
    // Compared as a part of the text, since the deadline error may carry more around it than the
    // row gives.
    EXPECT_NE(conn.error().Text().find(c.want), std::string::npos) << conn.error().Text();
  }
  // IGNORE waits; HANDSHAKE's output is the first data read.
  auto pair = nettest::TcpPair();
  ASSERT_TRUE(pair.ok());
  pair->b->Write(runtime::AsBytes("ab"));
  auto client = std::make_shared<ReadCountingConn>(pair->a);
  // The rest only once the script has seen the first two bytes alone.
  std::thread later([b = pair->b, client] {
    EXPECT_TRUE(client->awaitRead(2));
    b->Write(runtime::AsBytes("cd"));
  });
  // The first call sees "ab" and answers 1, so the host reads on. The second sees "abcd" and
  // answers 2 with "got abcd". The callback replaces itself before that, so data read after the
  // handshake would pass straight through.
  auto conn = NewConnWithScript(runtime::Background(), client, byName(), opts(), hostScript(R"(
      local seen = ""
      function wa_lua_on_handshake_cb(ctx) return false end
      function wa_lua_on_read_cb(ctx, buf)
        seen = seen .. buf
        if #seen < 4 then return 1, nil end
        wa_lua_on_read_cb = function(ctx, buf) return 0, buf end
        return 2, "got " .. seen
      end)"));
  later.join();
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  Bytes got(8);
  ASSERT_FALSE(runtime::ReadFull(**conn, got).err);
  EXPECT_EQ(str(got), "got abcd");
}

TEST(LuaConn, CloseRunsOnceAndEndsBothDirections) {
  Plain p = plain("");
  EXPECT_FALSE(p.conn->Close());
  // A second Close reports no error either.
  EXPECT_FALSE(p.conn->Close());
  uint8_t b[4];
  EXPECT_TRUE(runtime::Is(p.conn->Read(b).err, runtime::ErrClosed));
  EXPECT_TRUE(runtime::Is(p.conn->Write(runtime::AsBytes("x")).err, runtime::ErrClosed));
  // The peer meets an orderly end of stream, not a reset.
  EXPECT_TRUE(runtime::Is(p.server->Read(b).err, runtime::ErrEOF));
}

// The pair for the shared connection tests: a real client connection against ServerEnd. Both ends
// handle plain bytes while the socket between them carries cipher text. A failed handshake is
// passed on as the error.
runtime::Result<nettest::ConnPair> luaPair() {
  Dialed d = dial(opts("aes-128-ofb"), byName(), Reply::Whole);
  if (!d.conn) return d.conn.error();
  return nettest::ConnPair{*d.conn, d.served.end, nullptr};
}

}  // namespace
}  // namespace zantor::transport::lua

// Used outside the namespaces, which is why luaPair is named in full.
ZANTOR_CONN_CONTRACT(LuaBackend, zantor::transport::lua::luaPair);
