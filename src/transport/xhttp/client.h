// The XHTTP client: one bidirectional byte stream carried by ordinary HTTP
// requests, in one of three modes:
//   stream-one  one request; its body is the upload, its answer the download
//   stream-up   a streaming upload request and a download request, tied by
//               a session id
//   packet-up   a download request and numbered short upload requests
// Each Dial gives a Conn that an adapter runs its own protocol over.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/conn.h"
#include "runtime/context.h"
#include "runtime/signal.h"
#include "runtime/timer.h"
#include "transport/xhttp/config.h"
#include "transport/xhttp/reuse.h"
#include "transport/xhttp/transport.h"

namespace zantor::transport::xhttp {

// 16 random bytes as 32 lower-case hex digits.
std::string NewSessionID();

// What a write of a streaming connection gets once its upload request can
// take no more (its connection or stream failed): "xhttp: upload ended".
extern const Error ErrUploadEnded;

// A synchronous in-memory pipe: a write returns once the reader has taken
// all of it. Either end may be closed with an error that the other end
// then sees (the write end's plain close is the reader's end of stream).
class Pipe {
 public:
  runtime::IoResult Read(std::span<uint8_t> p);
  runtime::IoResult Write(std::span<const uint8_t> p);
  void CloseRead(Error why = {});
  void CloseWrite(Error why = {});

 private:
  std::mutex mu_;
  std::mutex writeMu_;
  std::condition_variable cv_;
  std::span<const uint8_t> data_;
  Error rErr_, wErr_;  // set when that end is closed
};

// The download body that arrives after Dial returned.
class WaitReadCloser final : public runtime::Reader {
 public:
  void setup(std::shared_ptr<platform::http::Body> body, Error err);
  runtime::IoResult Read(std::span<uint8_t> p) override;
  Error Close();
  // Waits for setup; its error.
  Error Wait();

 private:
  runtime::Signal ready_;
  std::mutex mu_;
  bool set_ = false;
  std::shared_ptr<platform::http::Body> rc_;
  Error err_;
};

class PacketUpWriter;

class Client;

class Conn final : public platform::net::Conn, public std::enable_shared_from_this<Conn> {
 public:
  runtime::IoResult Read(std::span<uint8_t> p) override;
  runtime::IoResult Write(std::span<const uint8_t> p) override;
  Error Close() override;
  platform::net::Addr LocalAddr() const override;
  platform::net::Addr RemoteAddr() const override;
  Error SetDeadline(runtime::TimePoint t) override;
  Error SetReadDeadline(runtime::TimePoint t) override { return SetDeadline(t); }
  Error SetWriteDeadline(runtime::TimePoint t) override { return SetDeadline(t); }

 private:
  friend class Client;
  // The error of a call on a connection that has been closed.
  Error closedErr() const;

  std::function<runtime::IoResult(std::span<const uint8_t>)> write_;
  std::function<Error()> closeWriter_;
  std::shared_ptr<WaitReadCloser> reader_;
  std::function<void()> onClose_;
  mutable std::mutex mu_;
  // The addresses of the HTTP connection of the request that decides the
  // dial, recorded when it obtains that connection.
  std::shared_ptr<common::httputils::NetAddr> addr_ = std::make_shared<common::httputils::NetAddr>();
  runtime::TimerPtr deadline_;
  std::once_flag closeOnce_;
  Error closeErr_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> expired_{false};  // closed by its deadline
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // reality: the adapter's TLS layer is Reality (it picks the mode "auto"
  // resolves to).
  static Result<std::shared_ptr<Client>> New(std::shared_ptr<const Config> cfg, TransportMaker upload,
                                             TransportMaker download, bool reality);
  ~Client();

  Result<std::shared_ptr<Conn>> Dial(const runtime::Context& ctx);
  // Aborts every request of every connection and closes the shared
  // transports.
  void Close();

  const std::string& Mode() const { return mode_; }

 private:
  Client() = default;
  struct transports {
    RoundTripperPtr upload, download;
  };
  transports obtain();
  Request baseRequest(const Config& side, const std::string& method) const;
  const Config& downloadSide() const { return cfg_->DownloadConfig ? *cfg_->DownloadConfig : *cfg_; }

  Result<std::shared_ptr<Conn>> dialStreamOne(const runtime::Context& ctx);
  Result<std::shared_ptr<Conn>> dialStreamUp(const runtime::Context& ctx);
  Result<std::shared_ptr<Conn>> dialPacketUp(const runtime::Context& ctx);

  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::string mode_;
  std::shared_ptr<const Config> cfg_;
  Range scMaxEachPostBytes_, scMinPostsIntervalMs_;
  TransportMaker makeTransport_, makeDownloadTransport_;
  std::shared_ptr<ReuseManager> uploadManager_, downloadManager_;
};

// The upload end of a packet-up connection: written bytes are collected
// into a batch and sent as one numbered request after a drawn interval,
// each request at most maxEachPost bytes, one at a time.
class PacketUpWriter : public std::enable_shared_from_this<PacketUpWriter> {
 public:
  // closeBy: the deadline of the request the connection was dialled for
  // (kNoDeadline when none), the latest Close waits for the last batch.
  PacketUpWriter(runtime::Context ctx, runtime::CancelFunc cancel, std::shared_ptr<const Config> cfg,
                 int64_t maxEachPost, Range minInterval, std::string sessionID, RoundTripperPtr transport,
                 runtime::TimePoint closeBy = runtime::kNoDeadline);
  runtime::IoResult Write(std::span<const uint8_t> p);
  // Fails blocked and later writes at once, sends the pending batch
  // (waiting at most 1 s, and not past closeBy), then aborts what is in
  // flight and closes the transport.
  Error Close();
  // Requests sent so far, for the tests and benchmarks.
  uint64_t Sent();

 private:
  void flush();
  Error write(const std::string& batch);

  const runtime::TimePoint closeBy_;
  runtime::Context ctx_;
  runtime::CancelFunc cancel_;
  std::shared_ptr<const Config> cfg_;
  int64_t scMaxEachPostBytes_;
  Range scMinPostsIntervalMs_;
  std::string sessionID_;
  RoundTripperPtr transport_;
  // Held while a batch is sent, so the requests leave one at a time and in
  // order; writeMu_ is never held across a request.
  std::mutex flushMu_;
  std::atomic<uint64_t> seq_{0};
  std::mutex writeMu_;  // the fields below
  std::condition_variable writeCond_;
  std::string buf_;
  runtime::TimerPtr timer_;
  Error flushErr_;
  bool closed_ = false;
};

}  // namespace zantor::transport::xhttp
