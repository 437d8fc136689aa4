// The connection contract suite: every Conn and PacketConn kind joins it with
// one line in its package's tests, giving a factory of connected pairs:
//
//   ZANTOR_CONN_CONTRACT(Tcp, [] { ... return nettest::ConnPair{a, b}; });
//   ZANTOR_PACKET_CONTRACT(Udp, [] { ... return nettest::PacketPair{...}; });
//
// Two smaller forms serve the kinds the stream and packet cases cannot:
// ZANTOR_DATAGRAM_CONTRACT for a stream-faced connection that carries
// datagrams, ZANTOR_SINK_CONTRACT for one that carries nothing.
//
// The cases check the I/O contract of runtime/io.h and platform/net/conn.h:
// a read gives data or an error, never both and never neither; data comes
// before the error that follows it; a write leaves the caller's bytes as they
// were; Close may be called twice and wakes a blocked Read and Write with
// the closed error; a read deadline moved while a Read is blocked takes
// effect; one Read and one Write may run at the same time.
//
// The cases are compiled once, in contract.cpp; the enrolment macros pull
// them into every test binary that enrols a kind, so any number of files of
// one binary may include this header. A kind's name must be unique within
// its binary.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <thread>

#include "platform/net/conn.h"
#include "runtime/result.h"

namespace zantor::platform::net::nettest {

// Two connected ends: what one writes the other reads. keep holds whatever
// must live as long as the pair (servers, listeners, the tunnel's peer).
struct ConnPair {
  ConnPtr a, b;
  std::shared_ptr<void> keep;
};
using ConnPairFactory = std::function<runtime::Result<ConnPair>()>;

// What a stream kind allows less than the whole contract; the suite checks
// the rest.
struct ConnTraits {
  // The protocol has no end of stream of its own (a bare KCP session): the
  // data case reads what was sent and waits for no end after it.
  bool endOfStream = true;
};

// A packet connection and a peer it can reach at peerAddr; the peer answers
// to the source address of what it reads. A kind that answers by itself (the
// DNS packet connection) has no peer: it gets the close and deadline cases.
struct PacketPair {
  PacketConnPtr conn, peer;
  Addr peerAddr;
  std::shared_ptr<void> keep;
};
using PacketPairFactory = std::function<runtime::Result<PacketPair>()>;

// A stream-faced connection that carries datagrams (a packet connection
// bound to one remote): each Write is one datagram to peer, each Read one
// datagram from it. The peer answers to the source address of what it
// reads.
struct DatagramPair {
  ConnPtr conn;
  PacketConnPtr peer;
  std::shared_ptr<void> keep;
};
using DatagramPairFactory = std::function<runtime::Result<DatagramPair>()>;

// A connection that carries nothing (the reject kinds): reads end at once,
// writes are swallowed or refused. Either face may be absent.
struct Sink {
  ConnPtr conn;
  PacketConnPtr packet;
  std::shared_ptr<void> keep;
};
using SinkFactory = std::function<runtime::Result<Sink>()>;

struct ConnKind {
  std::string name;
  ConnPairFactory make;
  ConnTraits traits;
};
struct PacketKind {
  std::string name;
  PacketPairFactory make;
};
struct DatagramKind {
  std::string name;
  DatagramPairFactory make;
};
struct SinkKind {
  std::string name;
  SinkFactory make;
};

inline std::ostream& operator<<(std::ostream& os, const ConnKind& k) {
  return os << k.name;
}
inline std::ostream& operator<<(std::ostream& os, const PacketKind& k) {
  return os << k.name;
}
inline std::ostream& operator<<(std::ostream& os, const DatagramKind& k) {
  return os << k.name;
}
inline std::ostream& operator<<(std::ostream& os, const SinkKind& k) {
  return os << k.name;
}

// Runs read on a thread of its own and, once it has begun, act; gives what
// read returned. Whether the read is already blocked when act runs or not
// yet begun, the outcome must be the same: so a test of what wakes a
// waiting call needs no pause to let the call get there first.
template <class Read, class Act>
auto DuringARead(Read read, Act act) {
  std::atomic<bool> started{false};
  decltype(read()) r;
  std::thread reader([&] {
    started = true;
    r = read();
  });
  while (!started) std::this_thread::yield();
  act();
  reader.join();
  return r;
}

// The usual ground for a wrapper kind: a connected TCP pair on loopback, and
// two UDP sockets on loopback (conn, and a peer at peerAddr). With
// bufferBytes, both sockets' buffers are that small: a kind that puts much
// work on each byte (a cipher run on bytes that are no record, compression
// of the suite's repeating pattern) would otherwise take a sanitized build
// on a busy machine longer than the suite waits to fill a loopback
// connection's megabytes of default buffers, for the case of a write that
// blocks.
runtime::Result<ConnPair> TcpPair(int bufferBytes = 0);
runtime::Result<PacketPair> UdpPair();
// The peer's end of a kind that puts a header of n bytes in front of its
// first write: c, with those bytes read away before its first read gives
// anything.
ConnPtr SkipFirst(ConnPtr c, size_t n);
// pc with the buffer operations of a buffer packet connection, done by its
// plain reads and writes: the ground for the wrappers that keep them.
PacketConnPtr WithBufferOps(PacketConnPtr pc);

// Reads datagrams from pc until one equal to want arrives (within pc's read
// deadline) and sets *from to its source. The loopback is shared with
// whatever else runs: a port a test socket has just been given may still be
// the target of traffic meant for its last owner (a QUIC server probing a
// client that has gone, a resolver's retry), so a datagram that is not want
// is passed over when it came from another source than want. From want's
// own source it is the path's doing (a torn, merged or extra datagram) and
// fails the test, as does no want at all.
void ExpectDatagram(PacketConn& pc, std::span<const uint8_t> want, Addr* from);

// The packet contract's case of one ReadFrom beside one WriteTo on
// pair.conn: pair.peer echoes 200 datagrams the writer sends, the writing
// begins once the first read waits, and most echoes must come back. Here
// for the suite's own tests of what it fails.
void ExpectReadAndWriteAtOnce(const PacketPair& pair);

// The enrolment macros build a kind through these: they live in
// contract.cpp, so using them links the cases in.
ConnKind MakeConnKind(std::string name, ConnPairFactory make, ConnTraits traits = {});
PacketKind MakePacketKind(std::string name, PacketPairFactory make);
DatagramKind MakeDatagramKind(std::string name, DatagramPairFactory make);
SinkKind MakeSinkKind(std::string name, SinkFactory make);

class ConnContract : public ::testing::TestWithParam<ConnKind> {
 protected:
  void SetUp() override;
  void TearDown() override;
  ConnPair pair_;
};

class PacketContract : public ::testing::TestWithParam<PacketKind> {
 protected:
  void SetUp() override;
  void TearDown() override;
  PacketPair pair_;
};

class DatagramContract : public ::testing::TestWithParam<DatagramKind> {
 protected:
  void SetUp() override;
  void TearDown() override;
  DatagramPair pair_;
};

class SinkContract : public ::testing::TestWithParam<SinkKind> {
 protected:
  void SetUp() override;
  void TearDown() override;
  Sink sink_;
};

}  // namespace zantor::platform::net::nettest

// Enrols a stream kind: Name is an identifier, the rest a callable returning
// Result<ConnPair>, optionally followed by the kind's ConnTraits. Use it at
// namespace scope. (The suite's name must stand unqualified in
// INSTANTIATE_TEST_SUITE_P, hence the using-declarations.)
#define ZANTOR_CONN_CONTRACT(Name, ...)                 \
  using ::zantor::platform::net::nettest::ConnContract; \
  INSTANTIATE_TEST_SUITE_P(                             \
      Name, ConnContract,                               \
      ::testing::Values(::zantor::platform::net::nettest::MakeConnKind(#Name, __VA_ARGS__)))

#define ZANTOR_PACKET_CONTRACT(Name, ...)                 \
  using ::zantor::platform::net::nettest::PacketContract; \
  INSTANTIATE_TEST_SUITE_P(                               \
      Name, PacketContract,                               \
      ::testing::Values(::zantor::platform::net::nettest::MakePacketKind(#Name, __VA_ARGS__)))

#define ZANTOR_DATAGRAM_CONTRACT(Name, ...)                 \
  using ::zantor::platform::net::nettest::DatagramContract; \
  INSTANTIATE_TEST_SUITE_P(                                 \
      Name, DatagramContract,                               \
      ::testing::Values(::zantor::platform::net::nettest::MakeDatagramKind(#Name, __VA_ARGS__)))

#define ZANTOR_SINK_CONTRACT(Name, ...)                 \
  using ::zantor::platform::net::nettest::SinkContract; \
  INSTANTIATE_TEST_SUITE_P(                             \
      Name, SinkContract,                               \
      ::testing::Values(::zantor::platform::net::nettest::MakeSinkKind(#Name, __VA_ARGS__)))
