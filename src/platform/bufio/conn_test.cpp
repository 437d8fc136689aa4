/*
 * Exercises connection wrappers over in-memory streams: adapting a plain stream, looking through a
 * chain, and forwarding half-closes and buffer operations. Scripted streams sit at the bottom,
 * feeding reads and recording writes or half-close calls, while small wrappers stacked on them
 * switch their replaceable answer or alter the bytes read. The tests build a chain from the bottom
 * up, act on its top, and then compare results with the bottom's records or with layer identities.
 */
#include "platform/bufio/conn.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "platform/bufio/forward.h"

namespace zantor::platform::bufio {
namespace {

using runtime::ErrEOF;

// A stream that replays scripted read results and records writes.
class scriptConn : public net::Conn {
 public:
  std::deque<std::pair<std::string, Error>> reads;
  std::string written;

  IoResult Read(std::span<uint8_t> p) override {
    if (reads.empty()) return {0, ErrEOF};
    auto [data, err] = reads.front();
    reads.pop_front();
    // The entry is already popped, so data beyond p is dropped: "hello" read into 3 bytes gives
    // "hel", and the next read starts at the following entry.
    size_t n = std::min(p.size(), data.size());
    std::copy_n(data.begin(), n, p.begin());
    return {n, err};
  }
  IoResult Write(std::span<const uint8_t> p) override {
    written.append(p.begin(), p.end());
    return {p.size(), {}};
  }
  Error Close() override { return {}; }
  net::Addr LocalAddr() const override { return {}; }
  net::Addr RemoteAddr() const override { return {}; }
  Error SetReadDeadline(runtime::TimePoint) override { return {}; }
  Error SetWriteDeadline(runtime::TimePoint) override { return {}; }
};

// A layer with the wrapper conventions and a switchable answer.
class layer : public scriptConn, public WithUpstream, public ReaderWithUpstream, public WriterWithUpstream {
 public:
  explicit layer(net::ConnPtr up, bool replaceable) : up_(std::move(up)), replaceable_(replaceable) {}
  Layer Upstream() const override { return up_; }
  bool ReaderReplaceable() const override { return replaceable_; }
  // Fixed at true, so with replaceable_ false a read unwrap stops here while a write unwrap still
  // passes through.
  bool WriterReplaceable() const override { return true; }

 private:
  net::ConnPtr up_;
  bool replaceable_;
};

TEST(ExtendedConn, WrapsOnceAndMovesBuffers) {
  auto raw = std::make_shared<scriptConn>();
  raw->reads = {{"hello", {}}};
  ExtendedConnPtr e = NewExtendedConn(raw);
  ASSERT_NE(e.get(), nullptr);
  EXPECT_EQ(NewExtendedConn(e).get(), e.get());
  EXPECT_EQ(NewExtendedConn(nullptr), nullptr);

  Buffer b = platform::buf::NewSize(64);
  ASSERT_FALSE(e->ReadBuffer(b));
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), "hello");
  // The script is used up, so this read adds nothing and b still holds "hello" for the write
  // below.
  EXPECT_TRUE(runtime::Is(e->ReadBuffer(b), ErrEOF));
  ASSERT_FALSE(e->WriteBuffer(b));
  EXPECT_EQ(raw->written, "hello");
  EXPECT_EQ(b.Cap(), 0u) << "a written buffer is released";

  auto up = std::dynamic_pointer_cast<WithUpstream>(e)->Upstream();
  // Identity gives the address of the complete object, so the comparison holds whichever base
  // class the pointer came through.
  EXPECT_EQ(up.Identity(), dynamic_cast<const void*>(raw.get()));
}

TEST(ExtendedConn, DataWithErrorComesFirstThenTheError) {
  auto raw = std::make_shared<scriptConn>();
  raw->reads = {{"abc", ErrEOF}};
  auto e = NewExtendedConn(raw);
  uint8_t p[8];
  IoResult r = e->Read(p);
  EXPECT_EQ(r.n, 3u);
  EXPECT_FALSE(r.err);
  auto rr = std::dynamic_pointer_cast<ReaderWithUpstream>(e);
  EXPECT_FALSE(rr->ReaderReplaceable()) << "the held-back error is state of its own";
  // The held error is handed over without another call to raw, which clears it and makes the
  // wrapper replaceable again.
  r = e->Read(p);
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(runtime::Is(r.err, ErrEOF));
  EXPECT_TRUE(rr->ReaderReplaceable());
}

TEST(ExtendedConn, FullBufferIsShortBuffer) {
  auto e = NewExtendedConn(std::make_shared<scriptConn>());
  Buffer b = platform::buf::NewSize(4);
  b.WriteString("full");
  // The fullness check precedes the read; had the read been reached, the empty script would have
  // given ErrEOF instead.
  EXPECT_TRUE(runtime::Is(e->ReadBuffer(b), runtime::ErrShortBuffer));
}

TEST(Unwrap, StopsAtTheFirstLayerThatIsNotReplaceable) {
  auto bottom = std::make_shared<scriptConn>();
  auto opaque = std::make_shared<layer>(bottom, false);
  auto clear = std::make_shared<layer>(opaque, true);
  auto top = std::make_shared<layer>(clear, true);

  // Reading steps from top to clear to opaque, whose false answer ends the walk; writing goes on
  // to bottom, which names no upstream.
  EXPECT_EQ(UnwrapReader(top).Identity(), dynamic_cast<const void*>(opaque.get()));
  EXPECT_EQ(UnwrapWriter(top).Identity(), dynamic_cast<const void*>(bottom.get()));
  EXPECT_EQ(UnwrapReader(bottom).Identity(), dynamic_cast<const void*>(bottom.get()));
  EXPECT_EQ(FindInChain<layer>(bottom), nullptr);
  // layer derives from scriptConn, so the search matches top itself before taking any step down.
  EXPECT_EQ(FindInChain<scriptConn>(top).get(), top.get());
}

// A socket-like bottom that can half-close, and records it.
class halfClosing : public scriptConn, public net::HalfCloser {
 public:
  std::string calls;
  Error CloseRead() override {
    calls += "R";
    return {};
  }
  Error CloseWrite() override {
    calls += "W";
    return {};
  }
};

// Adds a prefix to what it reads: the forwarding base keeps everything else.
class prefixing : public ForwardingConn<> {
 public:
  using ForwardingConn::ForwardingConn;
  IoResult Read(std::span<uint8_t> p) override {
    // The prefix goes out as a one-byte read of its own, without touching the inner connection; an
    // empty span has no room for it and leaves it unsent.
    if (!sent_ && !p.empty()) {
      sent_ = true;
      p[0] = '>';
      return {1, {}};
    }
    return ForwardingConn::Read(p);
  }

 private:
  bool sent_ = false;
};

TEST(ForwardingConn, HalfCloseReachesTheFirstAbleLayerOfTheWholeChain) {
  auto bottom = std::make_shared<halfClosing>();
  // A layer that names its upstream but cannot half-close itself sits
  // between: a lookup one layer down would stop there.
  auto middle = std::make_shared<layer>(bottom, true);
  auto top = std::make_shared<prefixing>(std::make_shared<ForwardingConn<>>(middle));
  // top asks the plain forwarder, which searches from middle; middle offers no half-close, so its
  // upstream, bottom, takes the call.
  EXPECT_FALSE(top->CloseWrite());
  EXPECT_FALSE(top->CloseRead());
  EXPECT_EQ(bottom->calls, "WR");
  // A one-layer lookup on a forwarder finds the forwarder, which searches on.
  auto* hc = dynamic_cast<net::HalfCloser*>(top.get());
  ASSERT_NE(hc, nullptr);
  EXPECT_FALSE(hc->CloseWrite());
  EXPECT_EQ(bottom->calls, "WRW");

  auto noneBelow =
      std::make_shared<ForwardingConn<>>(std::make_shared<layer>(std::make_shared<scriptConn>(), true));
  EXPECT_TRUE(runtime::Is(noneBelow->CloseWrite(), ErrNoHalfClose));
}

TEST(ForwardingConn, BufferReadsGoThroughTheWrappersOwnRead) {
  auto raw = std::make_shared<scriptConn>();
  raw->reads = {{"abc", {}}};
  auto c = std::make_shared<prefixing>(raw);
  Buffer b = platform::buf::NewSize(16);
  ASSERT_FALSE(c->ReadBuffer(b));
  // One ReadBuffer makes one Read, so the first call yields ">" and this one appends "abc".
  ASSERT_FALSE(c->ReadBuffer(b));
  EXPECT_EQ(std::string(b.Bytes().begin(), b.Bytes().end()), ">abc");
  EXPECT_EQ(FindInChain<scriptConn>(c).get(), raw.get());
  Buffer w = platform::buf::NewSize(4);
  std::string_view text = "xy";
  std::copy(text.begin(), text.end(), w.FreeBytes().begin());
  // Copying into the free room does not move the buffer's end; Extend makes the two bytes content.
  w.Extend(2);
  ASSERT_FALSE(c->WriteBuffer(w));
  EXPECT_EQ(raw->written, "xy");
}

}  // namespace
}  // namespace zantor::platform::bufio
