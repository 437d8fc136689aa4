// A control server for the package's tests: plain HTTP on 127.0.0.1 that
// records each request (head and body) and gives one scripted answer, and
// an HTTP client that dials it.
#pragma once

#include <mutex>
#include <string>

#include "platform/net/nettest/scripted_peer.h"
#include "platform/net/tcp.h"
#include "protocol/hysteria2/realm/control.h"

namespace zantor::protocol::hysteria2::realm::realmtest {

namespace nettest = platform::net::nettest;

// An HTTP/1.1 answer; without declareLength the body ends with the
// connection.
inline std::string HTTPAnswer(int status, const std::string& body, bool declareLength = true) {
  std::string a = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n";
  if (declareLength) a += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return a + "Connection: close\r\n\r\n" + body;
}

class ControlServer {
 public:
  explicit ControlServer(std::string answer)
      : answer_(std::move(answer)), peer_([this](nettest::PeerSession& s) { serve(s); }) {}

  std::string URL() const { return "http://" + peer_.Addr().String(); }
  std::string Head() {
    std::lock_guard lk(mu_);
    return head_;
  }
  std::string Body() {
    std::lock_guard lk(mu_);
    return body_;
  }

 private:
  void serve(nettest::PeerSession& s) {
    auto head = s.ReadUntil("\r\n\r\n");
    if (!head) return;
    size_t len = 0;
    if (auto at = head->find("Content-Length: "); at != std::string::npos) len = std::stoul(head->substr(at + 16));
    auto body = s.ReadN(len);
    {
      std::lock_guard lk(mu_);
      head_ = *head;
      body_ = body.value_or("");
    }
    s.Send(answer_);
    s.Close();
  }
  std::string answer_;
  std::mutex mu_;
  std::string head_, body_;
  nettest::ScriptedPeer peer_;
};

inline HTTPClient PlainClient() {
  platform::http::TransportOptions o;
  o.dial = [](const Context& ctx, const std::string&, const std::string& address) -> Result<platform::net::ConnPtr> {
    auto ap = AddrPort::Parse(address);
    if (!ap) return Error::New("bad address");
    auto c = platform::net::DialTcp(ctx, *ap);
    if (!c) return c.error();
    return platform::net::ConnPtr(*c);
  };
  return platform::http::Transport::New(std::move(o));
}

}  // namespace zantor::protocol::hysteria2::realm::realmtest
