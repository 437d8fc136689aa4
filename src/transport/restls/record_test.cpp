// The restls record layer and the read-side hooks, without sockets: records
// are laid out and checked against a server side written out here from the
// record format (tests/peers/restls_server.py does the same end to end).
#include <gtest/gtest.h>

#include <cstring>

#include "platform/crypto/blake3.h"
#include "platform/utls/record.h"
#include "transport/restls/config.h"
#include "transport/restls/record.h"
#include "transport/restls/restls.h"

namespace zantor::transport::restls {
namespace {

using platform::crypto::Blake3;
namespace u = platform::utls;

std::array<uint8_t, 32> testSecret() {
  std::array<uint8_t, 32> s;
  for (int i = 0; i < 32; i++) s[size_t(i)] = uint8_t(i * 7 + 1);
  return s;
}

Bytes testRandom() {
  Bytes r(32);
  for (int i = 0; i < 32; i++) r[size_t(i)] = uint8_t(0xa0 + i);
  return r;
}

std::vector<Line> script(std::string_view text) {
  auto r = parseRecordScript(text);
  EXPECT_TRUE(r);
  return r ? *r : std::vector<Line>{};
}

Bytes prefix(const std::array<uint8_t, 32>& secret, ByteView random, const char* label, uint64_t ctr,
             ByteView rest) {
  Blake3 h = Blake3::Keyed(std::span<const uint8_t, 32>(secret));
  h.Update(random);
  h.Update(std::span(reinterpret_cast<const uint8_t*>(label), 16));
  uint8_t c[8];
  for (int i = 0; i < 8; i++) c[i] = uint8_t(ctr >> (56 - 8 * i));
  h.Update(c);
  h.Update(rest);
  Bytes out(32);
  h.Finalize(out);
  return out;
}

// What the server sends: restls record number ctr.
Bytes serverRecord(uint64_t ctr, ByteView data, std::array<uint8_t, 2> cmd, bool counterForm,
                   size_t padding = 7) {
  auto secret = testSecret();
  Bytes random = testRandom();
  size_t h = counterForm ? 13 : 5;
  Bytes rest(data.begin(), data.end());
  rest.resize(rest.size() + padding, 0x5a);
  Bytes rec = {0x17, 3, 3, 0, 0};
  size_t len = h - 5 + 12 + rest.size();
  rec[3] = uint8_t(len >> 8);
  rec[4] = uint8_t(len);
  if (counterForm)
    for (int i = 0; i < 8; i++) rec.push_back(uint8_t((ctr + 1) >> (56 - 8 * i)));
  Bytes mask = prefix(secret, random, "server-to-client", ctr, ByteView(rest).first(std::min<size_t>(32, rest.size())));
  uint8_t lc[4] = {uint8_t(uint8_t(data.size() >> 8) ^ mask[0]), uint8_t(uint8_t(data.size()) ^ mask[1]),
                   uint8_t(cmd[0] ^ mask[2]), uint8_t(cmd[1] ^ mask[3])};
  Bytes tagged(rec.begin(), rec.end());
  tagged.insert(tagged.end(), lc, lc + 4);
  tagged.insert(tagged.end(), rest.begin(), rest.end());
  Bytes tag = prefix(secret, random, "server-to-client", ctr, tagged);
  rec.insert(rec.end(), tag.begin(), tag.begin() + 8);
  rec.insert(rec.end(), lc, lc + 4);
  rec.insert(rec.end(), rest.begin(), rest.end());
  return rec;
}

// A client record as the server reads it: data and command, or why not.
struct Opened {
  std::string err;
  Bytes data;
  std::array<uint8_t, 2> cmd{};
  size_t padding = 0;
};
Opened failed(const char* why) {
  Opened o;
  o.err = why;
  return o;
}
Opened openClientRecord(ByteView rec, uint64_t ctr, bool counterForm, ByteView clientFinished = {}) {
  auto secret = testSecret();
  Bytes random = testRandom();
  size_t h = counterForm ? 13 : 5;
  if (rec.size() < h + 12 || rec[0] != 0x17) return failed("short");
  if (size_t(rec[3] << 8 | rec[4]) != rec.size() - 5) return failed("length");
  if (counterForm) {
    uint64_t n = 0;
    for (int i = 0; i < 8; i++) n = n << 8 | rec[5 + size_t(i)];
    if (n != ctr + 1) return failed("nonce");
  }
  Bytes tagged(clientFinished.begin(), clientFinished.end());
  tagged.insert(tagged.end(), rec.begin(), rec.begin() + long(h));
  tagged.insert(tagged.end(), rec.begin() + long(h + 8), rec.end());
  Bytes tag = prefix(secret, random, "client-to-server", ctr, tagged);
  if (std::memcmp(tag.data(), rec.data() + h, 8) != 0) return failed("tag");
  ByteView rest = rec.subspan(h + 12);
  Bytes mask = prefix(secret, random, "client-to-server", ctr, rest.first(std::min<size_t>(32, rest.size())));
  size_t n = size_t((rec[h + 8] ^ mask[0]) << 8 | (rec[h + 9] ^ mask[1]));
  if (n > rest.size()) return failed("data length");
  Opened o;
  o.data.assign(rest.begin(), rest.begin() + long(n));
  o.cmd = {uint8_t(rec[h + 10] ^ mask[2]), uint8_t(rec[h + 11] ^ mask[3])};
  o.padding = rest.size() - n;
  return o;
}

struct Sink {
  std::vector<Bytes> records;
  RawWriter writer() {
    return [this](ByteView b) {
      records.emplace_back(b.begin(), b.end());
      return Error();
    };
  }
};

TEST(RestlsRecord, Sizing) {
  struct Case {
    const char* script;
    bool gcm;
    size_t waiting;
    size_t recordLen, data, padding;
  } cases[] = {
      {"250", false, 40, 262, 40, 210},   {"250", false, 1000, 262, 250, 0},
      {"", false, 30000, 16384, 16372, 0}, {"250", true, 40, 270, 40, 210},
      {"", true, 100, 120, 100, 0},
  };
  for (const auto& c : cases) {
    auto lines = script(c.script);
    recordLayer rl(testSecret(), lines);
    rl.gcm12 = c.gcm;
    auto s = rl.actAccordingToScript(c.waiting);
    ASSERT_TRUE(s) << c.script;
    EXPECT_EQ(s->recordLen, c.recordLen) << c.script << " " << c.waiting;
    EXPECT_EQ(s->data, c.data) << c.script << " " << c.waiting;
    EXPECT_EQ(s->padding, c.padding) << c.script << " " << c.waiting;
  }
  // a target of 0 asks for a record of padding alone, 19 to 118 bytes
  auto zero = script("0<1");
  recordLayer rl(testSecret(), zero);
  for (int i = 0; i < 50; i++) {
    auto s = rl.actAccordingToScript(500);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data, 0u);
    EXPECT_GE(s->padding, 19u);
    EXPECT_LE(s->padding, 118u);
    EXPECT_EQ(s->recordLen, 12 + s->padding);
  }
  // padding alone past a record's room is an error, not a negative length
  for (const char* big : {"20000", "32768"}) {
    auto lines = script(big);
    recordLayer r(testSecret(), lines);
    auto s = r.actAccordingToScript(100);
    ASSERT_FALSE(s) << big;
    EXPECT_EQ(s.error().Text(), "target length is too large");
  }
}

// The default script's first line: a 262-byte record with the response
// command; later writes are held until the server answers, then sent
// under the second line.
TEST(RestlsRecord, HoldsWritesUntilTheServerAnswers) {
  auto lines = script("250<1,350~100<1,600~100");
  recordLayer rl(testSecret(), lines);
  rl.serverRandom = testRandom();
  Bytes fin = {0x17, 3, 3, 0, 3, 9, 9, 9};
  rl.clientFinished = fin;
  Sink sink;
  Bytes first(40, 'a');
  auto r = rl.writeRestlsApplicationRecord(first, false, sink.writer());
  EXPECT_EQ(r.n, 40u);
  ASSERT_FALSE(r.err);
  ASSERT_EQ(sink.records.size(), 1u);
  EXPECT_EQ(sink.records[0].size(), 5u + 262);
  Opened o = openClientRecord(sink.records[0], 0, false, fin);
  ASSERT_EQ(o.err, "");
  EXPECT_EQ(o.data, first);
  EXPECT_EQ(o.padding, 210u);
  EXPECT_EQ(o.cmd, (std::array<uint8_t, 2>{1, 1}));
  EXPECT_TRUE(rl.clientFinished.empty());  // spent on the first record
  EXPECT_TRUE(rl.writePending);

  Bytes more(500, 'b');
  r = rl.writeRestlsApplicationRecord(more, false, sink.writer());
  EXPECT_EQ(r.n, 500u);
  EXPECT_EQ(sink.records.size(), 1u);

  // the server's record releases them: the flush the reader makes
  rl.writePending = false;
  r = rl.writeRestlsApplicationRecord({}, false, sink.writer());
  ASSERT_FALSE(r.err);
  ASSERT_EQ(sink.records.size(), 2u);
  o = openClientRecord(sink.records[1], 1, false);
  ASSERT_EQ(o.err, "");
  EXPECT_GE(o.data.size(), 350u);
  EXPECT_LT(o.data.size(), 450u);
  EXPECT_EQ(o.cmd, (std::array<uint8_t, 2>{1, 1}));
  EXPECT_EQ(rl.sendBuf.size(), 500 - o.data.size());

  // before a close notice every held byte goes, whatever the script asks
  rl.writePending = true;
  ASSERT_FALSE(rl.writeRestlsApplicationRecord(Bytes(300, 'c'), false, sink.writer()).err);
  ASSERT_FALSE(rl.drainHeld(sink.writer()));
  EXPECT_TRUE(rl.sendBuf.empty());
  size_t carried = 0;
  for (size_t i = 2; i < sink.records.size(); i++) carried += openClientRecord(sink.records[i], i, false).data.size();
  EXPECT_EQ(carried, 500 - o.data.size() + 300);
}

// Forced records go through their own call: data that happens to spell
// the response marker is data. A forced record with nothing waiting is
// padding alone, and its command does not hold sending.
TEST(RestlsRecord, ForcedRecordsAndTheMarkerText) {
  auto lines = script("0<1,100<1");
  recordLayer rl(testSecret(), lines);
  rl.serverRandom = testRandom();
  Sink sink;
  auto r = rl.writeRestlsApplicationRecord({}, true, sink.writer());
  ASSERT_FALSE(r.err);
  ASSERT_EQ(sink.records.size(), 1u);
  Opened o = openClientRecord(sink.records[0], 0, false);
  ASSERT_EQ(o.err, "");
  EXPECT_TRUE(o.data.empty());
  EXPECT_GE(o.padding, 19u);
  EXPECT_FALSE(rl.writePending);

  std::string marker = "restls-random-response";
  r = rl.writeRestlsApplicationRecord(std::span(reinterpret_cast<const uint8_t*>(marker.data()), marker.size()),
                                      false, sink.writer());
  EXPECT_EQ(r.n, marker.size());
  ASSERT_EQ(sink.records.size(), 2u);
  o = openClientRecord(sink.records[1], 1, false);
  ASSERT_EQ(o.err, "");
  EXPECT_EQ(std::string(o.data.begin(), o.data.end()), marker);
}

// After the script each record carries what fits; in the counter form the
// client's n-th record (from 1) carries the explicit nonce n.
TEST(RestlsRecord, AfterTheScriptAndTheCounterForm) {
  std::vector<Line> none;
  recordLayer rl(testSecret(), none);
  rl.serverRandom = testRandom();
  Sink sink;
  Bytes big(30000);
  for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i);
  ASSERT_FALSE(rl.writeRestlsApplicationRecord(big, false, sink.writer()).err);
  ASSERT_EQ(sink.records.size(), 2u);
  EXPECT_EQ(openClientRecord(sink.records[0], 0, false).data.size(), 16372u);
  EXPECT_EQ(openClientRecord(sink.records[1], 1, false).data.size(), 13628u);

  recordLayer g(testSecret(), none);
  g.serverRandom = testRandom();
  g.gcm12 = true;
  Sink s2;
  for (int i = 0; i < 3; i++) ASSERT_FALSE(g.writeRestlsApplicationRecord(Bytes(10, 'x'), false, s2.writer()).err);
  for (uint64_t i = 0; i < 3; i++) {
    Opened o = openClientRecord(s2.records[i], i, true);
    EXPECT_EQ(o.err, "") << i;
    EXPECT_EQ(o.data, Bytes(10, 'x'));
  }
}

TEST(RestlsRecord, ExtractsServerRecords) {
  std::vector<Line> none;
  recordLayer rl(testSecret(), none);
  rl.serverRandom = testRandom();
  Bytes data = {'h', 'e', 'l', 'l', 'o'};
  for (bool ctr : {false, true}) {
    rl.gcm12 = ctr;
    rl.toClientCounter = 4;
    Bytes rec = serverRecord(4, data, {1, 2}, ctr);
    RestlsCommand cmd;
    auto got = rl.extractRestlsAppData(rec, cmd);
    ASSERT_TRUE(got) << ctr;
    EXPECT_EQ(Bytes(got->begin(), got->end()), data);
    EXPECT_EQ(cmd, RestlsCommand::ActResponse(2));
    // not a restls record: another counter, a skipped nonce, a broken tag,
    // a data length past the record, an unknown command
    Bytes skipped = serverRecord(5, data, {0, 0}, ctr);
    EXPECT_FALSE(rl.extractRestlsAppData(skipped, cmd)) << ctr;
    Bytes broken = serverRecord(4, data, {0, 0}, ctr);
    broken[ctr ? 13 : 5] ^= 1;
    EXPECT_FALSE(rl.extractRestlsAppData(broken, cmd)) << ctr;
    Bytes unknown = serverRecord(4, data, {2, 0}, ctr);
    EXPECT_FALSE(rl.extractRestlsAppData(unknown, cmd)) << ctr;
    Bytes shortRec = serverRecord(4, {}, {0, 0}, ctr, 0);
    shortRec.pop_back();
    EXPECT_FALSE(rl.extractRestlsAppData(shortRec, cmd)) << ctr;
  }
}

// The read side through the hooks, as the TLS client drives them: the
// server's proof on its first encrypted record, then restls records,
// relayed records of the real site, alerts and commands.
struct HookRig : u::Hooks::Link {
  std::shared_ptr<const Config> cfg;
  std::shared_ptr<u::Hooks> hooks;
  std::unique_ptr<u::RecordCipher> serverSeal, clientOpen;
  std::vector<Bytes> written;

  HookRig() {
    auto c = NewRestlsConfig("h", "pw", "tls13", "100<1", "");
    auto m = std::const_pointer_cast<Config>(*c);
    m->RestlsSecret = testSecret();
    cfg = m;
    hooks = NewRestlsHooks(cfg);
    hooks->Attach(this);
    Bytes key(16, 0x11), iv(12, 0x22);
    serverSeal = u::RecordCipher::New13(u::Aead::Aes128Gcm, key, iv);
    clientOpen = u::RecordCipher::New13(u::Aead::Aes128Gcm, key, iv);
    hooks->OnServerHello(testRandom(), u::code::kVersion13, 0x1301);
  }
  Error Write(const std::function<Error(const u::Hooks::RawWriter&)>& fn) override {
    return fn([this](ByteView b) {
      written.emplace_back(b.begin(), b.end());
      return Error();
    });
  }
  Bytes sealed(uint8_t type, ByteView plain) {
    Bytes out;
    serverSeal->Seal(type, plain, out);
    return out;
  }
  // Feeds a record; returns {taken, type, data} or the error text.
  struct Got {
    std::string err;
    bool taken = false;
    uint8_t type = 0;
    Bytes data;
  };
  Got feed(Bytes rec) {
    uint8_t type = 0;
    std::span<uint8_t> data;
    auto r = hooks->OnRecord(rec, *clientOpen, type, data);
    if (!r) {
      Got g;
      g.err = r.error().Text();
      return g;
    }
    return {"", *r, type, Bytes(data.begin(), data.end())};
  }
  void mask(Bytes& rec) {
    Blake3 h = Blake3::Keyed(std::span<const uint8_t, 32>(cfg->RestlsSecret));
    Bytes r = testRandom();
    h.Update(r);
    uint8_t m[16];
    h.Finalize(m);
    for (size_t i = 0; i < 16 && 5 + i < rec.size(); i++) rec[5 + i] ^= m[i];
  }
};

TEST(RestlsHooks, ServerProofDecidesTheSession) {
  // unmasked: a server without the secret; the record opens as usual
  HookRig plain;
  Bytes ee = plain.sealed(u::kHandshake, Bytes{8, 0, 0, 2, 0, 0});
  auto g = plain.feed(ee);
  EXPECT_FALSE(g.taken);
  EXPECT_FALSE(RestlsAuthed(*plain.hooks));
  // the cipher was left for the ordinary open
  uint8_t type;
  std::span<uint8_t> data;
  EXPECT_TRUE(plain.clientOpen->Open(ByteView(ee).first(5), std::span(ee).subspan(5), type, data));

  // masked, short body included: the proof holds and the record is opened
  HookRig rig;
  Bytes rec = rig.sealed(u::kHandshake, Bytes{8, 0, 0, 0});
  ASSERT_LT(rec.size(), 5u + 32);
  rig.mask(rec);
  g = rig.feed(rec);
  ASSERT_EQ(g.err, "");
  EXPECT_TRUE(g.taken);
  EXPECT_EQ(g.type, u::kHandshake);
  EXPECT_EQ(g.data, (Bytes{8, 0, 0, 0}));
  EXPECT_TRUE(RestlsAuthed(*rig.hooks));
  // later handshake records are the client's to open
  EXPECT_FALSE(rig.feed(rig.sealed(u::kHandshake, Bytes{20, 0, 0, 0})).taken);
}

TEST(RestlsHooks, RecordsAfterTheHandshake) {
  HookRig rig;
  Bytes rec = rig.sealed(u::kHandshake, Bytes{8, 0, 0, 0});
  rig.mask(rec);
  ASSERT_TRUE(rig.feed(rec).taken);
  ASSERT_FALSE(rig.hooks->OnHandshakeComplete());
  ASSERT_TRUE(rig.hooks->OwnsWrites());

  // the client's first record asks for an answer, so writes are held
  auto w = rig.hooks->WriteApplication(Bytes(5, 'q'), [&](ByteView b) {
    rig.written.emplace_back(b.begin(), b.end());
    return Error();
  });
  ASSERT_FALSE(w.err);
  ASSERT_FALSE(rig.hooks->WriteApplication(Bytes(3, 'r'), [](ByteView) { return Error(); }).err);
  ASSERT_EQ(rig.written.size(), 1u);

  // record 0: data and a request for two answers: flush, then two forced
  auto g = rig.feed(serverRecord(0, Bytes{'o', 'k'}, {1, 2}, false));
  ASSERT_EQ(g.err, "");
  EXPECT_EQ(g.type, u::kApplicationData);
  EXPECT_EQ(g.data, (Bytes{'o', 'k'}));
  ASSERT_EQ(rig.written.size(), 4u);
  EXPECT_EQ(openClientRecord(rig.written[1], 1, false).data, Bytes(3, 'r'));
  for (int i : {2, 3}) {
    Opened o = openClientRecord(rig.written[size_t(i)], uint64_t(i), false);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.data.empty());
    EXPECT_GE(o.padding, 19u);
  }

  // record 1: a relayed ticket goes on to the client; relayed data is dropped
  g = rig.feed(rig.sealed(u::kHandshake, Bytes{4, 0, 0, 1, 0}));
  EXPECT_EQ(g.type, u::kHandshake);
  EXPECT_EQ(g.data.size(), 5u);
  g = rig.feed(rig.sealed(u::kApplicationData, Bytes{'x'}));
  EXPECT_EQ(g.type, u::kApplicationData);
  EXPECT_TRUE(g.data.empty());
  // every record counted: the next restls record is number 3
  g = rig.feed(serverRecord(3, Bytes{'!'}, {0, 0}, false));
  EXPECT_EQ(g.data, Bytes{'!'});

  // a record that is neither restls nor opens ends the session
  Bytes bad = serverRecord(4, Bytes{'?'}, {0, 0}, false);
  bad[5] ^= 1;
  EXPECT_EQ(rig.feed(bad).err, u::RecordLayer::ErrBadRecordMac().Text());
}

TEST(RestlsHooks, AlertsAndIgnoredRecords) {
  HookRig rig;
  Bytes rec = rig.sealed(u::kHandshake, Bytes{8, 0, 0, 0});
  rig.mask(rec);
  ASSERT_TRUE(rig.feed(rec).taken);
  ASSERT_FALSE(rig.hooks->OnHandshakeComplete());
  // whatever an alert holds, it reads as a fatal bad_record_mac
  auto g = rig.feed(Bytes{21, 3, 3, 0, 2, 1, 0});
  EXPECT_EQ(g.type, u::kAlert);
  EXPECT_EQ(g.data, (Bytes{2, 20}));

  HookRig quiet;
  rec = quiet.sealed(u::kHandshake, Bytes{8, 0, 0, 0});
  quiet.mask(rec);
  ASSERT_TRUE(quiet.feed(rec).taken);
  ASSERT_FALSE(quiet.hooks->OnHandshakeComplete());
  for (uint64_t i = 0; i < 32; i++) ASSERT_EQ(quiet.feed(serverRecord(i, {}, {0, 0}, false)).err, "") << i;
  EXPECT_EQ(quiet.feed(serverRecord(32, {}, {0, 0}, false)).err, "tls: too many ignored records");
}

}  // namespace
}  // namespace zantor::transport::restls
