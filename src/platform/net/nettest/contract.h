// The connection contract suite: every Conn and PacketConn kind joins it with
// one line in its package's tests, giving a factory of connected pairs:
//
//   ZANTOR_CONN_CONTRACT(Tcp, [] { ... return nettest::ConnPair{a, b}; });
//   ZANTOR_PACKET_CONTRACT(Udp, [] { ... return nettest::PacketPair{...}; });
//
// The cases check the I/O contract of runtime/io.h and platform/net/conn.h:
// a read gives data or an error, never both and never neither; data comes
// before the error that follows it; a write leaves the caller's bytes as they
// were; Close may be called twice and wakes a blocked Read and Write with
// the closed error; a read deadline moved while a Read is blocked takes
// effect; one Read and one Write may run at the same time.
//
// Include this header in one test file of a binary (it defines the tests).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/conn.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "runtime/result.h"

namespace zantor::platform::net::nettest {

// Two connected ends: what one writes the other reads. keep holds whatever
// must live as long as the pair (servers, listeners, the tunnel's peer).
struct ConnPair {
  ConnPtr a, b;
  std::shared_ptr<void> keep;
};
using ConnPairFactory = std::function<runtime::Result<ConnPair>()>;

// A packet connection and a peer it can reach at peerAddr; the peer answers
// to the source address of what it reads.
struct PacketPair {
  PacketConnPtr conn, peer;
  Addr peerAddr;
  std::shared_ptr<void> keep;
};
using PacketPairFactory = std::function<runtime::Result<PacketPair>()>;

struct ConnKind {
  std::string name;
  ConnPairFactory make;
};
struct PacketKind {
  std::string name;
  PacketPairFactory make;
};

inline std::ostream& operator<<(std::ostream& os, const ConnKind& k) {
  return os << k.name;
}
inline std::ostream& operator<<(std::ostream& os, const PacketKind& k) {
  return os << k.name;
}

namespace detail {

inline std::vector<uint8_t> pattern(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(seed + i * 7 + i / 251);
  return v;
}

// A closed connection answers with ErrClosed (wrapped or not), or, for the
// kinds that name it so, with the end of stream of a closed pipe: both carry
// the Closed kind or the Eof kind.
inline bool closedError(const runtime::Error& e) {
  return runtime::Is(e, runtime::ErrClosed) || e.HasKind(runtime::ErrorKind::Closed);
}

// Generous bound for a wait that must end; a hang fails here, not in ctest.
inline runtime::TimePoint bound() {
  return runtime::DeadlineAfter(std::chrono::seconds(20));
}

}  // namespace detail

class ConnContract : public ::testing::TestWithParam<ConnKind> {
 protected:
  void SetUp() override {
    auto p = GetParam().make();
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pair_ = *p;
    ASSERT_TRUE(pair_.a && pair_.b);
  }
  void TearDown() override {
    if (pair_.a) pair_.a->Close();
    if (pair_.b) pair_.b->Close();
  }
  ConnPair pair_;
};
// A binary may enrol only packet kinds, or only stream kinds.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConnContract);

// Each read gives n > 0 and no error, or an error and n == 0; the data a
// writer sent before closing all arrive before the error.
TEST_P(ConnContract, ReadsGiveDataOrAnErrorAndDataComesFirst) {
  const auto sent = detail::pattern(100000);
  std::thread writer([a = pair_.a, &sent] {
    // Uneven pieces, so reads see many boundaries.
    size_t off = 0, step = 1;
    while (off < sent.size()) {
      size_t n = std::min(step, sent.size() - off);
      auto w = a->Write(std::span(sent).subspan(off, n));
      EXPECT_FALSE(w.err) << w.err.Text();
      if (w.err) break;
      EXPECT_EQ(w.n, n);
      off += n;
      step = step * 3 % 5000 + 1;
    }
    a->Close();
  });
  pair_.b->SetReadDeadline(detail::bound());
  std::vector<uint8_t> got;
  uint8_t buf[1500];
  runtime::Error end;
  for (size_t size = 1;; size = (size * 7 + 97) % sizeof buf + 1) {
    auto r = pair_.b->Read(std::span(buf, size));
    if (r.err) {
      EXPECT_EQ(r.n, 0u) << "data and an error together: " << r.err.Text();
      end = r.err;
      break;
    }
    ASSERT_GT(r.n, 0u) << "no data and no error";
    ASSERT_LE(r.n, size);
    got.insert(got.end(), buf, buf + r.n);
  }
  writer.join();
  EXPECT_FALSE(end.IsTimeout()) << end.Text();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent) << "the bytes differ";
  // The end stays the end.
  EXPECT_TRUE(pair_.b->Read(buf).err);
}

TEST_P(ConnContract, WriteLeavesTheCallersBytesAlone) {
  auto data = detail::pattern(70000, 9);
  const auto copy = data;
  std::thread reader([b = pair_.b, n = data.size()] {
    std::vector<uint8_t> in(n);
    b->SetReadDeadline(detail::bound());
    EXPECT_FALSE(runtime::ReadFull(*b, in).err);
  });
  auto w = pair_.a->Write(data);
  reader.join();
  EXPECT_FALSE(w.err) << w.err.Text();
  EXPECT_EQ(w.n, data.size());
  EXPECT_TRUE(data == copy) << "Write changed the caller's bytes";
}

TEST_P(ConnContract, CloseIsIdempotentAndWakesABlockedRead) {
  std::atomic<bool> started{false};
  runtime::IoResult r;
  std::thread reader([&, a = pair_.a] {
    uint8_t buf[16];
    started = true;
    r = a->Read(buf);
  });
  while (!started) std::this_thread::yield();
  // Whether the read is already blocked or not yet begun, it must end with
  // the closed error: either way no data can come.
  EXPECT_FALSE(pair_.a->Close());
  pair_.a->Close();
  reader.join();
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(detail::closedError(r.err)) << r.err.Text();
  uint8_t buf[4] = {};
  EXPECT_TRUE(detail::closedError(pair_.a->Read(buf).err));
  EXPECT_TRUE(detail::closedError(pair_.a->Write(buf).err));
}

TEST_P(ConnContract, CloseWakesABlockedWrite) {
  // The peer never reads, so the writer fills every buffer on the way and
  // blocks; Close must end it.
  std::atomic<size_t> written{0};
  runtime::Error err;
  std::thread writer([&, a = pair_.a] {
    auto chunk = detail::pattern(64 * 1024);
    for (int i = 0; i < 4096; ++i) {  // 256 MiB: past any buffer
      auto w = a->Write(chunk);
      if (w.err) {
        err = w.err;
        return;
      }
      written += w.n;
    }
  });
  // Give the writer a head start (its state does not matter to the result).
  for (int i = 0; i < 50 && written.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pair_.a->Close();
  writer.join();
  EXPECT_TRUE(detail::closedError(err)) << err.Text() << " after " << written.load() << " bytes";
}

TEST_P(ConnContract, AReadDeadlineMovedDuringAReadTakesEffect) {
  ASSERT_FALSE(pair_.a->SetReadDeadline(runtime::DeadlineAfter(std::chrono::hours(1))));
  std::atomic<bool> started{false};
  runtime::IoResult r;
  std::thread reader([&, a = pair_.a] {
    uint8_t buf[16];
    started = true;
    r = a->Read(buf);
  });
  while (!started) std::this_thread::yield();
  ASSERT_FALSE(pair_.a->SetReadDeadline(runtime::Now()));
  reader.join();
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err.IsTimeout()) << r.err.Text();
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrDeadlineExceeded)) << r.err.Text();
}

// One Read beside one Write on each end: a echoes through b while a writes.
TEST_P(ConnContract, AReadAndAWriteMayRunAtOnce) {
  const auto sent = detail::pattern(300000, 3);
  std::thread echo([b = pair_.b, n = sent.size()] {
    std::vector<uint8_t> buf(4096);
    b->SetReadDeadline(detail::bound());
    size_t moved = 0;
    while (moved < n) {
      auto r = b->Read(buf);
      if (r.err) return;
      if (b->Write(std::span(buf).first(r.n)).err) return;
      moved += r.n;
    }
  });
  std::thread writer([a = pair_.a, &sent] {
    for (size_t off = 0; off < sent.size(); off += 8192) {
      if (a->Write(std::span(sent).subspan(off, std::min<size_t>(8192, sent.size() - off))).err) return;
    }
  });
  std::vector<uint8_t> got(sent.size());
  pair_.a->SetReadDeadline(detail::bound());
  auto r = runtime::ReadFull(*pair_.a, got);
  writer.join();
  echo.join();
  EXPECT_FALSE(r.err) << r.err.Text();
  EXPECT_TRUE(got == sent) << "the echoed bytes differ";
}

class PacketContract : public ::testing::TestWithParam<PacketKind> {
 protected:
  void SetUp() override {
    auto p = GetParam().make();
    ASSERT_TRUE(p.ok()) << p.error().Text();
    pair_ = *p;
    ASSERT_TRUE(pair_.conn && pair_.peer);
  }
  void TearDown() override {
    if (pair_.conn) pair_.conn->Close();
    if (pair_.peer) pair_.peer->Close();
  }
  PacketPair pair_;
};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PacketContract);

// Datagrams keep their bounds both ways; each read gives a datagram or an
// error; WriteTo leaves the caller's bytes alone.
TEST_P(PacketContract, DatagramsTravelWholeAndWritesLeaveTheBytesAlone) {
  pair_.conn->SetReadDeadline(detail::bound());
  pair_.peer->SetReadDeadline(detail::bound());
  for (size_t size : {1, 100, 1200}) {
    auto data = detail::pattern(size, uint8_t(size));
    const auto copy = data;
    auto w = pair_.conn->WriteTo(data, pair_.peerAddr);
    ASSERT_FALSE(w.err) << w.err.Text();
    EXPECT_EQ(w.n, size);
    EXPECT_TRUE(data == copy) << "WriteTo changed the caller's bytes";

    std::vector<uint8_t> buf(2048);
    auto r = pair_.peer->ReadFrom(buf);
    ASSERT_FALSE(r.err) << r.err.Text();
    ASSERT_EQ(r.n, size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
    ASSERT_FALSE(pair_.peer->WriteTo(std::span(buf).first(r.n), r.addr).err);

    auto back = pair_.conn->ReadFrom(buf);
    ASSERT_FALSE(back.err) << back.err.Text();
    ASSERT_EQ(back.n, size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buf.begin()));
  }
}

TEST_P(PacketContract, CloseIsIdempotentAndWakesABlockedRead) {
  std::atomic<bool> started{false};
  PacketResult r;
  std::thread reader([&, c = pair_.conn] {
    uint8_t buf[64];
    started = true;
    r = c->ReadFrom(buf);
  });
  while (!started) std::this_thread::yield();
  EXPECT_FALSE(pair_.conn->Close());
  pair_.conn->Close();
  reader.join();
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(detail::closedError(r.err)) << r.err.Text();
  uint8_t buf[4] = {};
  EXPECT_TRUE(detail::closedError(pair_.conn->WriteTo(buf, pair_.peerAddr).err));
}

TEST_P(PacketContract, AReadDeadlineMovedDuringAReadTakesEffect) {
  ASSERT_FALSE(pair_.conn->SetReadDeadline(runtime::DeadlineAfter(std::chrono::hours(1))));
  std::atomic<bool> started{false};
  PacketResult r;
  std::thread reader([&, c = pair_.conn] {
    uint8_t buf[64];
    started = true;
    r = c->ReadFrom(buf);
  });
  while (!started) std::this_thread::yield();
  ASSERT_FALSE(pair_.conn->SetReadDeadline(runtime::Now()));
  reader.join();
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(runtime::Is(r.err, runtime::ErrDeadlineExceeded)) << r.err.Text();
}

// One ReadFrom beside one WriteTo: the peer echoes what conn sends while conn
// reads the echoes.
TEST_P(PacketContract, AReadAndAWriteMayRunAtOnce) {
  constexpr int kCount = 200;
  std::thread echo([peer = pair_.peer] {
    std::vector<uint8_t> buf(2048);
    peer->SetReadDeadline(detail::bound());
    for (int i = 0; i < kCount; ++i) {
      auto r = peer->ReadFrom(buf);
      if (r.err) return;
      if (peer->WriteTo(std::span(buf).first(r.n), r.addr).err) return;
    }
  });
  std::thread writer([c = pair_.conn, to = pair_.peerAddr] {
    for (int i = 0; i < kCount; ++i) {
      auto d = detail::pattern(64, uint8_t(i));
      if (c->WriteTo(d, to).err) return;
      // Datagrams may be dropped when a buffer fills: pace the writer a
      // little so the echo keeps up on a loaded machine.
      if (i % 16 == 15) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Losses are allowed on a datagram path; wrong or torn datagrams are not.
  pair_.conn->SetReadDeadline(runtime::DeadlineAfter(std::chrono::seconds(5)));
  int got = 0;
  std::vector<uint8_t> buf(2048);
  for (; got < kCount; ++got) {
    auto r = pair_.conn->ReadFrom(buf);
    if (r.err) break;
    ASSERT_EQ(r.n, 64u);
    auto want = detail::pattern(64, buf[0]);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
  }
  writer.join();
  pair_.peer->Close();
  echo.join();
  EXPECT_GT(got, 0);
}

}  // namespace zantor::platform::net::nettest

// Enrols a stream kind: Name is an identifier, the rest a callable returning
// Result<ConnPair>. Use it at namespace scope.
#define ZANTOR_CONN_CONTRACT(Name, ...)                 \
  using ::zantor::platform::net::nettest::ConnContract; \
  INSTANTIATE_TEST_SUITE_P(                             \
      Name, ConnContract, ::testing::Values(::zantor::platform::net::nettest::ConnKind{#Name, __VA_ARGS__}))

#define ZANTOR_PACKET_CONTRACT(Name, ...)                 \
  using ::zantor::platform::net::nettest::PacketContract; \
  INSTANTIATE_TEST_SUITE_P(                               \
      Name, PacketContract,                               \
      ::testing::Values(::zantor::platform::net::nettest::PacketKind{#Name, __VA_ARGS__}))
