// A VMess test server for what v2ray 4.34 lacks: authenticated chunk
// lengths, the mux command with XUDP frames, and packet addresses. AEAD
// headers only. TCP requests are relayed to their destination; UDP ones
// (plain, packet-address, XUDP) are sent from one UDP socket per
// connection and the answers framed back. It logs one line per request
// ("cmd=1 option=0x1d dest=127.0.0.1:80").
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/tcp.h"
#include "protocol/vmess/vmess.h"

namespace peers {

class VmessServer {
 public:
  explicit VmessServer(const std::string& uuid);
  ~VmessServer();
  uint16_t Port() const { return port_; }
  std::vector<std::string> Log();

 private:
  void serve(zantor::platform::net::ConnPtr c);
  void log(std::string line);

  zantor::protocol::vmess::Key16 key_;
  std::shared_ptr<zantor::platform::net::TcpListener> ln_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<zantor::platform::net::ConnPtr> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace peers
