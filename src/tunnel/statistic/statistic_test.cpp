/*
 * Runs byte-counting trackers and their Manager against fake connections that move sizes, not
 * data. A test wraps a fake with NewTCPTracker or NewUDPTracker, moves bytes through the wrapper,
 * then compares the tracker's own totals with the Manager's. Apart from one test on the shared
 * DefaultManager with a manual clock, each builds its own Manager, so totals start at zero, and
 * tick() is called by hand where a rate is checked.
 */
#include "tunnel/statistic/statistic.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/json/reader.h"
#include "runtime/clock.h"

namespace zantor::tunnel::statistic {
namespace {

using runtime::ErrEOF;

// A stream that hands out a fixed number of bytes per read and swallows
// writes; the last read may carry data short of the request.
class fakeConn final : public constant::Conn {
 public:
  // Bytes left to hand out. A test can refill it after the end was reached, and reads then succeed
  // again.
  size_t readable = 0;
  bool closed = false;
  constant::Chain chain{"inner"};

  IoResult Read(std::span<uint8_t> p) override {
    // The end is reported alone, with zero bytes: 1000 bytes read by 300 give 300, 300, 300, 100,
    // then ErrEOF.
    if (readable == 0) return {0, ErrEOF};
    size_t n = std::min(p.size(), readable);
    readable -= n;
    return {n, {}};
  }
  IoResult Write(std::span<const uint8_t> p) override { return {p.size(), {}}; }
  Error ReadBuffer(platform::buf::Buffer& b) override {
    auto r = Read(b.FreeBytes());
    // At the end nothing was read, so the buffer is left as it was and just the error goes back.
    if (r.n) b.Extend(r.n);
    return r.err;
  }
  Error WriteBuffer(platform::buf::Buffer& b) override {
    b.Release();
    return {};
  }
  Error Close() override {
    // Set on every call, with no guard against a repeated close: a test resets the flag to see
    // whether a second Close gets this far.
    closed = true;
    return {};
  }
  platform::net::Addr LocalAddr() const override { return {}; }
  platform::net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override { chain.push_back("appended"); }
  const constant::Chain& Chains() const override { return chain; }
  const constant::Chain& ProviderChains() const override { return chain; }
  std::string RemoteDestination() const override { return "192.0.2.1"; }
};

class fakePacketConn final : public constant::PacketConn {
 public:
  constant::Chain chain{"inner"};
  platform::net::PacketResult ReadFrom(std::span<uint8_t> p) override {
    // A buffer above 40 bytes still yields 40, so the count must come from the result, not from
    // the buffer's size.
    return {std::min<size_t>(p.size(), 40), {}, {}};
  }
  IoResult WriteTo(std::span<const uint8_t> p, const platform::net::Addr&) override { return {p.size(), {}}; }
  Error Close() override { return {}; }
  platform::net::Addr LocalAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain; }
  const constant::Chain& ProviderChains() const override { return chain; }
  std::string RemoteDestination() const override { return "198.51.100.7"; }
  Error ResolveUDP(const runtime::Context&, constant::Metadata&) override { return {}; }
  constant::WaitReadResult WaitReadFrom() override { return {}; }
};

struct testRule final : Rule {
  std::string RuleType() const override { return "DomainSuffix"; }
  std::string Payload() const override { return "example.test"; }
};

// up and down seed the totals; with push set the Manager receives them too.
std::shared_ptr<tcpTracker> track(Manager& m, std::shared_ptr<fakeConn> c, bool push, RulePtr rule = nullptr,
                                  int64_t up = 0, int64_t down = 0) {
  auto t = NewTCPTracker(c, m, std::make_shared<constant::Metadata>(), std::move(rule), up, down, push);
  EXPECT_TRUE(t.ok());
  return *t;
}

// The same traffic runs without and with push: the tracker must count both times, the Manager just
// the second.
TEST(Tracker, CountsOwnTotalsAndManagerOnlyWhenPushing) {
  for (bool push : {false, true}) {
    SCOPED_TRACE(push);
    Manager m;
    auto c = std::make_shared<fakeConn>();
    c->readable = 1000;
    auto t = track(m, c, push);
    std::vector<uint8_t> buf(300);
    size_t got = 0;
    for (;;) {
      auto r = t->Read(buf);
      got += r.n;
      if (r.err) {
        EXPECT_TRUE(Is(r.err, ErrEOF));  // passed through unchanged
        break;
      }
    }
    EXPECT_EQ(got, 1000u);
    ASSERT_FALSE(t->Write(std::vector<uint8_t>(77)).err);
    auto b = platform::buf::NewSize(64);
    b.Write(std::vector<uint8_t>(23));
    ASSERT_FALSE(t->WriteBuffer(b));
    // Refilled after the end, so ReadBuffer adds 10 to the 1000 already read: 1010 down. Up is 77
    // from Write plus 23 from WriteBuffer: 100.
    c->readable = 10;
    auto rb = platform::buf::NewSize(64);
    ASSERT_FALSE(t->ReadBuffer(rb));

    EXPECT_EQ(t->Info()->DownloadTotal.load(), 1010);
    EXPECT_EQ(t->Info()->UploadTotal.load(), 100);
    EXPECT_EQ(m.DownloadTotal(), push ? 1010 : 0);
    EXPECT_EQ(m.UploadTotal(), push ? 100 : 0);
    m.tick();
    EXPECT_EQ(m.DownloadBlip(), push ? 1010 : 0);
  }
}

// A caller that unwraps the connection moves bytes past the tracker and reports them through the
// returned function. 5 and 7 differ so that swapped directions would show.
TEST(Tracker, UnwrappedCountersCountLikeReadAndWrite) {
  Manager m;
  auto c = std::make_shared<fakeConn>();
  auto t = track(m, c, true);
  auto [rc, countRead] = t->UnwrapReader();
  auto [wc, countWrite] = t->UnwrapWriter();
  EXPECT_EQ(rc.get(), c.get());
  EXPECT_EQ(wc.get(), c.get());
  countRead(5);
  countWrite(7);
  EXPECT_EQ(t->Info()->DownloadTotal.load(), 5);
  EXPECT_EQ(t->Info()->UploadTotal.load(), 7);
  EXPECT_EQ(m.DownloadTotal(), 5);
  EXPECT_EQ(m.UploadTotal(), 7);
}

TEST(Manager, TickTurnsGatheredBytesIntoOneSecondsRate) {
  Manager m;
  auto c = std::make_shared<fakeConn>();
  c->readable = 1000;
  auto t = track(m, c, true, nullptr, 3, 4);  // initial counts are pushed too
  EXPECT_EQ(m.UploadTotal(), 3);
  // Larger than what the fake holds, so one read takes all 1000 bytes. With the initial 4 the
  // first tick's rate is 1004.
  std::vector<uint8_t> buf(2000);
  ASSERT_EQ(t->Read(buf).n, 1000u);
  m.tick();
  EXPECT_EQ(m.DownloadBlip(), 1004);
  EXPECT_EQ(m.UploadBlip(), 3);
  // Nothing moved since the last tick, so the rate falls to 0 while the total stays.
  m.tick();
  EXPECT_EQ(m.DownloadBlip(), 0);
  EXPECT_EQ(m.DownloadTotal(), 1004);
}

TEST(Manager, DefaultManagerTicksOnItsOwn) {
  runtime::ManualClock clock;
  Manager& m = DefaultManager();
  EXPECT_EQ(m.Pid(), static_cast<int32_t>(::getpid()));
  m.PushDownloaded(1000);
  // The ticker moves the bytes into the rate within a second, and out of it
  // a second later; time moves in tenths, so a tick cannot be skipped.
  for (int i = 0; i < 20 && m.DownloadBlip() != 1000; ++i) clock.Advance(std::chrono::milliseconds(100));
  // The loop above gives up after 20 steps, two seconds of clock time, so a ticker that never
  // fires fails here instead of hanging.
  EXPECT_EQ(m.DownloadBlip(), 1000);
  for (int i = 0; i < 20 && m.DownloadBlip() != 0; ++i) clock.Advance(std::chrono::milliseconds(100));
  EXPECT_EQ(m.DownloadBlip(), 0);
  // At least, not exactly: this Manager is shared, so other code in the process may have added to
  // its total.
  EXPECT_GE(m.DownloadTotal(), 1000);
}

TEST(Manager, TableHoldsTrackerUntilClose) {
  Manager m;
  auto c = std::make_shared<fakeConn>();
  auto t = track(m, c, false);
  EXPECT_EQ(t->ID().size(), 36u);
  EXPECT_EQ(m.Get(t->ID()), t);
  int seen = 0;
  m.Range([&](const TrackerPtr&) { return ++seen, true; });
  EXPECT_EQ(seen, 1);
  ASSERT_FALSE(t->Close());
  EXPECT_TRUE(c->closed);
  EXPECT_EQ(m.Get(t->ID()), nullptr);
  c->closed = false;
  ASSERT_FALSE(t->Close());  // a second close closes the inner one again
  EXPECT_TRUE(c->closed);

  // No metadata is passed, yet Info()->Metadata is read next: the tracker has to supply a record
  // and fill RemoteDst from the inner connection.
  auto u = NewUDPTracker(std::make_shared<fakePacketConn>(), m, nullptr, nullptr, 0, 0, true);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ((*u)->Info()->Metadata->RemoteDst, "198.51.100.7");
  std::vector<uint8_t> buf(100);
  (*u)->ReadFrom(buf);
  (*u)->WriteTo(std::vector<uint8_t>(9), {});
  // All from the UDP tracker: the TCP one above was made with push false.
  EXPECT_EQ(m.DownloadTotal(), 40);
  EXPECT_EQ(m.UploadTotal(), 9);
  EXPECT_EQ(m.Get((*u)->ID()), *u);
  (*u)->Close();
  EXPECT_EQ(m.Get((*u)->ID()), nullptr);
}

TEST(Tracker, InfoJSONAndChainsAtCreation) {
  Manager m;
  auto c = std::make_shared<fakeConn>();
  auto md = std::make_shared<constant::Metadata>();
  auto made = NewTCPTracker(c, m, md, std::make_shared<testRule>(), 0, 0, false);
  ASSERT_TRUE(made.ok());
  auto t = *made;
  EXPECT_EQ(md->RemoteDst, "192.0.2.1");  // the caller's record is the tracker's
  EXPECT_EQ(t->Info()->Metadata, md);
  // A copy, to compare after the inner chain has grown: Info keeps the chain of creation time.
  constant::Chain before = t->Info()->Chain;
  c->chain.push_back("appended");
  EXPECT_EQ(t->Chains().size(), 2u);  // passed through, so later additions show
  EXPECT_EQ(t->Info()->Chain, before);

  auto doc = platform::json::Read(t->MarshalJSON());
  ASSERT_TRUE(doc.ok()) << t->MarshalJSON();
  std::vector<std::string> keys;
  for (const auto& mem : doc->Root().members()) keys.emplace_back(mem.key);
  // Compared as a sequence, so the order of the members counts as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "metadata", "upload", "download", "start", "chains",
                                            "providerChains", "rule", "rulePayload"}));
  auto text = t->MarshalJSON();
  EXPECT_NE(text.find(R"("rule":"DomainSuffix","rulePayload":"example.test")"), std::string::npos);
  EXPECT_NE(text.find(R"("chains":["inner"])"), std::string::npos);
}

}  // namespace
}  // namespace zantor::tunnel::statistic
