// A scripted peer for tests: a TCP listener on 127.0.0.1 whose accepted
// connections each follow a script (read until a marker, expect exact bytes,
// answer, hang, close or half-close at a chosen step), or a serve function
// for peers that need a loop. It records what it read, counts connections,
// and on destruction closes its listener, shuts down every open connection
// and joins its threads, so a test never leaks a server.
//
//   ScriptedPeer peer({{ReadUntil("\r\n\r\n"), Send("HTTP/1.1 200 OK\r\n..."), Close()}});
//   ... dial peer.Addr() ...
//   EXPECT_EQ(peer.Received(0), "GET / HTTP/1.1\r\n...");
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tcp.h"
#include "runtime/signal.h"

namespace zantor::platform::net::nettest {

// One accepted connection, with the bytes read so far kept for the steps.
class PeerSession {
 public:
  PeerSession(ConnPtr c, const runtime::Signal* stop) : conn_(std::move(c)), stop_(stop) {}

  // Reads up to and including marker; nothing when the stream ends first.
  std::optional<std::string> ReadUntil(std::string_view marker) {
    for (;;) {
      if (auto at = in_.find(marker); at != std::string::npos) {
        std::string out = in_.substr(0, at + marker.size());
        in_.erase(0, at + marker.size());
        received_ += out;
        return out;
      }
      if (!fill()) return std::nullopt;
    }
  }
  // Reads exactly n bytes; nothing when the stream ends first.
  std::optional<std::string> ReadN(size_t n) {
    while (in_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = in_.substr(0, n);
    in_.erase(0, n);
    received_ += out;
    return out;
  }
  bool Send(std::string_view bytes) { return !conn_->Write(runtime::AsBytes(bytes)).err; }
  // Waits until the peer stops (its destruction), as a server that never
  // answers.
  void Hang() { stop_->Wait(); }
  // Waits for d; false when the peer stopped first.
  bool Sleep(runtime::Duration d) { return !stop_->Wait(runtime::DeadlineAfter(d)); }
  // Reads (and keeps) whatever comes until the other side ends the stream:
  // a server that half-closed waits here, so closing cannot reset a
  // connection that still has unread bytes.
  void Drain() {
    while (fill()) {
    }
    received_ += in_;
    in_.clear();
  }
  void Close() { conn_->Close(); }
  bool CloseWrite() {
    auto* hc = dynamic_cast<HalfCloser*>(conn_.get());
    return hc && !hc->CloseWrite();
  }
  const ConnPtr& Conn() const { return conn_; }
  const std::string& Received() const { return received_; }

 private:
  bool fill() {
    uint8_t buf[4096];
    auto r = conn_->Read(buf);
    if (r.err) return false;
    in_.append(reinterpret_cast<char*>(buf), r.n);
    return true;
  }

  ConnPtr conn_;
  const runtime::Signal* stop_;
  std::string in_, received_;
};

// A step returns false to end the script there (the connection is closed).
using PeerStep = std::function<bool(PeerSession&)>;
using PeerScript = std::vector<PeerStep>;

inline PeerStep ReadUntil(std::string marker) {
  return [marker](PeerSession& s) { return s.ReadUntil(marker).has_value(); };
}
// Reads bytes.size() bytes and ends the script when they differ.
inline PeerStep Expect(std::string bytes) {
  return [bytes](PeerSession& s) {
    auto got = s.ReadN(bytes.size());
    return got && *got == bytes;
  };
}
inline PeerStep Send(std::string bytes) {
  return [bytes](PeerSession& s) { return s.Send(bytes); };
}
inline PeerStep Hang() {
  return [](PeerSession& s) {
    s.Hang();
    return false;
  };
}
inline PeerStep Close() {
  return [](PeerSession& s) {
    s.Close();
    return false;
  };
}
inline PeerStep CloseWrite() {
  return [](PeerSession& s) { return s.CloseWrite(); };
}

class ScriptedPeer {
 public:
  using Serve = std::function<void(PeerSession&)>;

  // Connection i follows scripts[i]; later ones follow the last script.
  explicit ScriptedPeer(std::vector<PeerScript> scripts)
      : ScriptedPeer(listenLoopback(), [scripts = std::move(scripts)](PeerSession& s, size_t i) {
          const PeerScript& script = scripts.at(std::min(i, scripts.size() - 1));
          for (const PeerStep& step : script) {
            if (!step(s)) return;
          }
        }) {}
  // Every connection runs serve.
  explicit ScriptedPeer(Serve serve) : ScriptedPeer(listenLoopback(), std::move(serve)) {}
  // Every connection accepted on listener runs serve, for peers that must
  // choose their port (a TCP listener beside a UDP socket of one port).
  ScriptedPeer(std::shared_ptr<TcpListener> listener, Serve serve)
      : ScriptedPeer(std::move(listener),
                     [serve = std::move(serve)](PeerSession& s, size_t) { serve(s); }) {}

  ~ScriptedPeer() {
    stop_.Fire();
    listener_->Close();
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      // Shut the open connections down rather than close them: that wakes a
      // script blocked on the connection (or on a copy of its descriptor)
      // while the descriptor number stays taken until its thread has ended,
      // so a serve function still using it never meets a reused number.
      std::lock_guard lk(mu_);
      for (auto& c : open_) {
        if (auto* hc = dynamic_cast<HalfCloser*>(c.get())) {
          hc->CloseRead();
          hc->CloseWrite();
        } else {
          c->Close();
        }
      }
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    for (auto& c : open_) c->Close();
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  AddrPort Addr() const { return listener_->Addr(); }
  int Accepted() const { return accepted_.load(); }
  // What connection i read, once its script has ended (empty before).
  std::string Received(size_t i) {
    std::lock_guard lk(mu_);
    return i < received_.size() ? received_[i] : std::string();
  }
  // Waits until n connections have ended their scripts (or the deadline).
  bool WaitFinished(int n, runtime::TimePoint deadline = runtime::DeadlineAfter(std::chrono::seconds(20))) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return finished_ >= n; });
  }

 private:
  static std::shared_ptr<TcpListener> listenLoopback() {
    auto ln = ListenTcp({IP::V4(127, 0, 0, 1), 0});
    if (!ln) std::abort();  // a fixture that cannot listen makes every test meaningless
    return *ln;
  }

  ScriptedPeer(std::shared_ptr<TcpListener> listener, std::function<void(PeerSession&, size_t)> run)
      : run_(std::move(run)), listener_(std::move(listener)) {
    acceptor_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) return;
        size_t i = size_t(accepted_++);
        std::lock_guard lk(mu_);
        open_.push_back(*c);
        threads_.emplace_back([this, conn = ConnPtr(*c), i] {
          PeerSession s(conn, &stop_);
          run_(s, i);
          conn->Close();
          std::lock_guard lk(mu_);
          if (received_.size() <= i) received_.resize(i + 1);
          received_[i] = s.Received();
          ++finished_;
          cv_.notify_all();
        });
      }
    });
  }

  std::function<void(PeerSession&, size_t)> run_;
  std::shared_ptr<TcpListener> listener_;
  runtime::Signal stop_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  int finished_ = 0;
  std::vector<ConnPtr> open_;
  std::vector<std::string> received_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zantor::platform::net::nettest
