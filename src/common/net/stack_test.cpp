// A layered stack without TLS over the in-memory pipe: the pipe, a framing
// layer that cannot interrupt a blocked read, the deadline emulation picked
// by NewDeadlineConn and a reference-holding wrapper on top, as the adapter
// core builds it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "common/net/context.h"
#include "common/net/deadline.h"
#include "common/net/deadline/conn.h"
#include "common/net/deadline/pipe.h"
#include "common/net/refconn.h"
#include "platform/net/nettest/wait.h"

namespace zantor::common::net {
namespace {

using namespace std::chrono_literals;

// XORs every byte with a key: a transform, so it is not replaceable, and it
// ignores read deadlines as many framing layers do.
class xorConn final : public ExtendedConn, public WithUpstream, public ReaderWithUpstream {
 public:
  xorConn(ExtendedConnPtr c, uint8_t key) : c_(std::move(c)), key_(key) {}

  IoResult Read(std::span<uint8_t> p) override {
    IoResult r = c_->Read(p);
    for (size_t i = 0; i < r.n; ++i) p[i] ^= key_;
    return r;
  }
  IoResult Write(std::span<const uint8_t> p) override {
    std::string s(p.begin(), p.end());
    for (auto& ch : s) ch = static_cast<char>(ch ^ key_);
    return c_->Write(runtime::AsBytes(s));
  }
  Error ReadBuffer(platform::buf::Buffer& b) override { return platform::bufio::ReadBufferFrom(*this, b); }
  Error WriteBuffer(platform::buf::Buffer& b) override { return platform::bufio::WriteBufferTo(*this, b); }
  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  Layer Upstream() const override { return c_; }
  bool ReaderReplaceable() const override { return false; }

 private:
  ExtendedConnPtr c_;
  uint8_t key_;
};

struct Stack : ::testing::Test {
  deadline::PipePtr near, far;
  std::shared_ptr<int> ref = std::make_shared<int>(1);
  ExtendedConnPtr top;

  void SetUp() override {
    std::tie(near, far) = deadline::Pipe();
    auto framing = std::make_shared<xorConn>(near, 0x5a);
    auto withDeadlines = NewDeadlineConn(framing);
    ASSERT_TRUE(deadline::IsConn(withDeadlines)) << "the framing layer needs emulation";
    top = NewRefConn(withDeadlines, ref);
  }
  void TearDown() override {
    top->Close();
    far->Close();
  }

  // The far end speaks the framing too.
  void send(std::string s) {
    for (auto& ch : s) ch = static_cast<char>(ch ^ 0x5a);
    std::thread([f = far, s] { f->Write(runtime::AsBytes(s)); }).detach();
  }
};

TEST_F(Stack, ReadDeadlineIsHonouredAndTheStackStaysUsable) {
  auto start = runtime::Now();
  ASSERT_FALSE(top->SetReadDeadline(start + 50ms));
  uint8_t p[32];
  IoResult r = top->Read(p);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.IsTimeout());
  EXPECT_GE(runtime::Now() - start, 50ms);

  send("written later");
  ASSERT_FALSE(top->SetReadDeadline(runtime::kNoDeadline));
  r = top->Read(p);
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(std::string(p, p + r.n), "written later");

  // Both directions still work.
  auto back = std::async(std::launch::async, [f = far] {
    uint8_t q[8];
    IoResult got = f->Read(q);
    for (size_t i = 0; i < got.n; ++i) q[i] ^= 0x5a;
    return std::string(q, q + got.n);
  });
  EXPECT_EQ(top->Write(runtime::AsBytes("ack")).n, 3u);
  EXPECT_EQ(back.get(), "ack");
}

TEST_F(Stack, CancelledContextAbortsABlockedReadWithItsError) {
  auto [ctx, cancel] = runtime::WithCancel(runtime::Background());
  ContextDoneFunc done = SetupContextForConn(ctx, top);
  std::atomic<pid_t> reader{0};
  auto blocked = std::async(std::launch::async, [this, done = done, &reader] {
    reader = platform::net::nettest::ThreadId();
    uint8_t p[8];
    Error err = top->Read(p).err;
    done(&err);
    return err;
  });
  EXPECT_TRUE(platform::net::nettest::Blocked(reader, "the read"));
  cancel();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  Error err = blocked.get();
  EXPECT_TRUE(runtime::Is(err, runtime::ErrCanceled)) << err.Text();
}

TEST(NewDeadlineConn, AddsNoSecondDeadlineLayer) {
  auto [a, b] = deadline::Pipe();
  EXPECT_EQ(Layer(NewDeadlineConn(a)).Identity(), Layer(a).Identity()) << "the pipe keeps real deadlines";
  auto overPipe = NewRefConn(a, nullptr);
  EXPECT_EQ(NewDeadlineConn(overPipe).get(), overPipe.get()) << "its read path unwraps to the pipe";

  auto emulated = deadline::NewConn(std::make_shared<xorConn>(b, 1));
  EXPECT_EQ(NewDeadlineConn(emulated).get(), emulated.get());
  auto overEmulated = NewRefConn(emulated, nullptr);
  EXPECT_EQ(NewDeadlineConn(overEmulated).get(), overEmulated.get());
}

// A framing layer that waits only in reads of the layer below and passes
// its read deadline down: it says so, and keeps no emulation over it unless
// the layer below lacks working deadlines too.
class passingConn final : public ExtendedConn, public platform::net::NativeReadDeadlines {
 public:
  explicit passingConn(ExtendedConnPtr c) : c_(std::move(c)) {}
  IoResult Read(std::span<uint8_t> p) override { return c_->Read(p); }
  IoResult Write(std::span<const uint8_t> p) override { return c_->Write(p); }
  Error ReadBuffer(platform::buf::Buffer& b) override { return platform::bufio::ReadBufferFrom(*this, b); }
  Error WriteBuffer(platform::buf::Buffer& b) override { return platform::bufio::WriteBufferTo(*this, b); }
  Error Close() override { return c_->Close(); }
  Addr LocalAddr() const override { return c_->LocalAddr(); }
  Addr RemoteAddr() const override { return c_->RemoteAddr(); }
  Error SetReadDeadline(TimePoint t) override { return c_->SetReadDeadline(t); }
  Error SetWriteDeadline(TimePoint t) override { return c_->SetWriteDeadline(t); }
  platform::net::ConnPtr ReadDeadlinesFrom() const override { return c_; }

 private:
  ExtendedConnPtr c_;
};

TEST(NewDeadlineConn, TrustsKindsWithTheirOwnReadDeadlines) {
  auto [a, b] = deadline::Pipe();
  auto overPipe = std::make_shared<passingConn>(a);
  auto kept = NewDeadlineConn(overPipe);
  EXPECT_EQ(kept.get(), overPipe.get()) << "no emulation over a kind whose deadlines work";
  auto overRef = NewRefConn(overPipe, nullptr);
  EXPECT_EQ(NewDeadlineConn(overRef).get(), overRef.get()) << "nor over a wrapper that unwraps to it";

  // Its deadline still ends a waiting read.
  std::atomic<pid_t> reader{0};
  auto blocked = std::async(std::launch::async, [c = kept, &reader] {
    reader = platform::net::nettest::ThreadId();
    uint8_t buf[4];
    return c->Read(buf).err;
  });
  EXPECT_TRUE(platform::net::nettest::Blocked(reader, "the read"));
  ASSERT_FALSE(kept->SetReadDeadline(runtime::Now()));
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(runtime::Is(blocked.get(), runtime::ErrDeadlineExceeded));

  // Over a layer that ignores read deadlines the emulation stays.
  auto overXor = std::make_shared<passingConn>(std::make_shared<xorConn>(b, 1));
  EXPECT_TRUE(deadline::IsConn(NewDeadlineConn(overXor)));
}

}  // namespace
}  // namespace zantor::common::net
