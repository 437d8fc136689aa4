// A UDP relay that delays every datagram by a fixed time each way, for the
// WireGuard benchmark's long-path runs (the test machine's kernel has no
// netem). Each client gets a socket of its own towards the server, so the
// server sees each at its own address and its answers go back to that client
// alone (the benchmark runs two tunnels through one relay: with one shared
// socket, a keepalive of the idle tunnel turned the busy one's answers away
// from it until the busy client sent again).
//
//   delay_relay LISTEN-IP LISTEN-PORT SERVER-IP SERVER-PORT DELAY-MS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Held {
  Clock::time_point due;
  std::vector<char> data;
};

// One direction: a reader queues datagrams, a sender sends each when due.
class Lane {
 public:
  void push(std::vector<char> d, Clock::time_point due) {
    std::lock_guard lk(mu_);
    q_.push_back({due, std::move(d)});
    cv_.notify_one();
  }
  template <class Send>
  void run(Send send) {
    for (;;) {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !q_.empty(); });
      auto due = q_.front().due;
      if (Clock::now() < due) {
        cv_.wait_until(lk, due);
        continue;
      }
      Held h = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      send(h.data);
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Held> q_;
};

sockaddr_in addrOf(const char* ip, const char* port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(std::atoi(port)));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: delay_relay LISTEN-IP LISTEN-PORT SERVER-IP SERVER-PORT DELAY-MS\n");
    return 2;
  }
  sockaddr_in listen = addrOf(argv[1], argv[2]), server = addrOf(argv[3], argv[4]);
  auto delay = std::chrono::milliseconds(std::atoi(argv[5]));
  int front = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  ::setsockopt(front, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  ::setsockopt(front, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (::bind(front, reinterpret_cast<sockaddr*>(&listen), sizeof listen)) {
    std::perror("relay");
    return 1;
  }
  // One per client, never removed (a benchmark has a few clients).
  struct Client {
    sockaddr_in addr{};
    int back = -1;
    Lane up, down;
  };
  std::map<std::pair<uint32_t, uint16_t>, std::unique_ptr<Client>> clients;
  auto open = [&](const sockaddr_in& from) -> Client* {
    auto c = std::make_unique<Client>();
    c->addr = from;
    c->back = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::setsockopt(c->back, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(c->back, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (::connect(c->back, reinterpret_cast<const sockaddr*>(&server), sizeof server)) {
      std::perror("relay: connect");
      ::close(c->back);
      return nullptr;
    }
    Client* raw = c.get();
    std::thread([raw] {
      raw->up.run([raw](const std::vector<char>& d) { (void)::send(raw->back, d.data(), d.size(), 0); });
    }).detach();
    std::thread([raw, front] {
      raw->down.run([raw, front](const std::vector<char>& d) {
        (void)::sendto(front, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&raw->addr),
                       sizeof raw->addr);
      });
    }).detach();
    std::thread([raw, delay] {
      std::vector<char> buf(65536);
      for (;;) {
        ssize_t n = ::recv(raw->back, buf.data(), buf.size(), 0);
        if (n > 0) raw->down.push(std::vector<char>(buf.begin(), buf.begin() + n), Clock::now() + delay);
      }
    }).detach();
    clients[{from.sin_addr.s_addr, from.sin_port}] = std::move(c);
    return raw;
  };
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<char> buf(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(front, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    auto it = clients.find({from.sin_addr.s_addr, from.sin_port});
    Client* c = it != clients.end() ? it->second.get() : open(from);
    if (c) c->up.push(std::vector<char>(buf.begin(), buf.begin() + n), Clock::now() + delay);
  }
}
