// An AnyTLS session: streams multiplexed over one connection whose preface
// is written, in frames of a 7-byte header (command, stream id, length)
// and a payload. The first writes of a session are cut and padded by the
// client's padding scheme. Every session here is a client session.
//
// Received data reaches a stream through a synchronous pipe: the receive
// task hands a frame's payload over only when the stream's reader takes
// it, which is the protocol's only flow control (a reader that stops
// stalls the whole session).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "common/net/deadline/pipe.h"
#include "platform/net/conn.h"
#include "runtime/result.h"
#include "runtime/signal.h"
#include "transport/anytls/session/padding.h"

namespace zantor::transport::anytls::session {

using runtime::Error;
using runtime::IoResult;
using runtime::Result;

enum : uint8_t {
  cmdWaste = 0,
  cmdSYN = 1,
  cmdPSH = 2,
  cmdFIN = 3,
  cmdSettings = 4,
  cmdAlert = 5,
  cmdUpdatePaddingScheme = 6,
  cmdSYNACK = 7,
  cmdHeartRequest = 8,
  cmdHeartResponse = 9,
  cmdServerSettings = 10,
};

inline constexpr size_t kHeaderSize = 7;
inline constexpr size_t kMaxFramePayload = 65535;

// The client name the settings announce.
extern const char* const kClientName;  // "zantor/1.10.0"

// A frame as it goes on the wire.
std::vector<uint8_t> EncodeFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> payload);

class Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(platform::net::ConnPtr conn, PaddingCellPtr padding);
  ~Session();

  // Queues SETTINGS (it leaves with the first stream's first data) and
  // starts the receive task.
  void Run();
  Result<std::shared_ptr<Stream>> OpenStream();
  // The connection's close error; ErrClosedPipe when already closed.
  Error Close();
  bool IsClosed() const { return die_.Fired(); }
  uint8_t PeerVersion() const { return peerVersion_.load(); }

  // Set by the pool before Run; runs once when the session closes.
  void SetDieHook(std::function<void()> hook);

  // The pool's bookkeeping, guarded by the pool's idle lock.
  uint64_t seq = 0;
  runtime::TimePoint idleSince{};

 private:
  friend class Stream;
  void recvLoop();
  Error recvOnce();
  Error writeControlFrame(uint8_t cmd, uint32_t sid, std::span<const uint8_t> payload);
  Error writeDataFrame(uint32_t sid, std::span<const uint8_t> data);
  Error writeConn(std::span<const uint8_t> b);
  Error writePadded(std::span<const uint8_t> data, const PaddingFactory& scheme, uint32_t pkt);
  Error streamClosed(uint32_t sid);
  void cancelWatchdog();

  platform::net::ConnPtr conn_;
  std::mutex connLock_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::shared_mutex streamLock_;
  std::atomic<uint32_t> streamId_{0};
  runtime::Signal die_;
  std::mutex hookMu_;
  std::function<void()> dieHook_;
  std::mutex synDoneLock_;
  std::function<void()> synDone_;
  PaddingCellPtr padding_;
  std::atomic<uint8_t> peerVersion_{0};
  // Under connLock_.
  bool sendPadding_ = true;
  bool buffering_ = false;
  std::vector<uint8_t> buffer_;
  std::atomic<uint32_t> pktCounter_{0};
};
using SessionPtr = std::shared_ptr<Session>;

// One proxied connection of a session. Reads come from the stream's pipe;
// each write leaves as PSH frames of at most 65535 bytes.
class Stream final : public platform::net::Conn, public platform::net::NativeReadDeadlines {
 public:
  Stream(uint32_t id, SessionPtr sess);

  IoResult Read(std::span<uint8_t> p) override;
  IoResult Write(std::span<const uint8_t> p) override;
  // Sends FIN on the first call; later calls return the first close's error.
  // A write of this stream still in the shared connection when it closes
  // (the peer stopped reading) ends the whole session: the frame is cut, and
  // nothing else could pass that connection anyway.
  Error Close() override;
  platform::net::Addr LocalAddr() const override { return sess_->conn_->LocalAddr(); }
  platform::net::Addr RemoteAddr() const override { return sess_->conn_->RemoteAddr(); }
  Error SetDeadline(runtime::TimePoint t) override;
  Error SetReadDeadline(runtime::TimePoint t) override;
  Error SetWriteDeadline(runtime::TimePoint t) override;
  platform::net::ConnPtr ReadDeadlinesFrom() const override { return nullptr; }

  // Reports a failure to the server once (version 2 servers only).
  Error HandshakeFailure(const Error& err);
  uint32_t ID() const { return id_; }
  // Set by the pool; runs once when the stream closes.
  void SetDieHook(std::function<void()> hook);

 private:
  friend class Session;
  Error closeWithError(const Error& err);
  void closeLocally();
  // Sets dieErr and closes the pipe's reading end once; true the first time.
  bool die(const Error& err);
  Error dieErr() const;

  const uint32_t id_;
  SessionPtr sess_;
  common::net::deadline::PipePtr pipeR_, pipeW_;
  common::net::deadline::PipeDeadline writeDeadline_;
  mutable std::mutex mu_;
  bool dead_ = false;
  Error dieErr_;
  std::function<void()> dieHook_;
  std::atomic<bool> reported_{false};
  std::atomic<int> writing_{0};  // writes of this stream inside the session
};
using StreamPtr = std::shared_ptr<Stream>;

}  // namespace zantor::transport::anytls::session
