// A UDP relay that delays every datagram by a fixed time each way, for the
// WireGuard benchmark's long-path runs (the test machine's kernel has no
// netem). One client: whoever sent last is where answers go.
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
  int front = ::socket(AF_INET, SOCK_DGRAM, 0), back = ::socket(AF_INET, SOCK_DGRAM, 0);
  int big = 8 << 20;
  for (int s : {front, back}) {
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  if (::bind(front, reinterpret_cast<sockaddr*>(&listen), sizeof listen) ||
      ::connect(back, reinterpret_cast<sockaddr*>(&server), sizeof server)) {
    std::perror("relay");
    return 1;
  }
  std::mutex clientMu;
  sockaddr_in client{};
  bool haveClient = false;
  Lane up, down;
  std::thread([&] { up.run([&](const std::vector<char>& d) { (void)::send(back, d.data(), d.size(), 0); }); }).detach();
  std::thread([&] {
    down.run([&](const std::vector<char>& d) {
      std::lock_guard lk(clientMu);
      if (haveClient) (void)::sendto(front, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    });
  }).detach();
  std::thread([&] {
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t n = ::recv(back, buf.data(), buf.size(), 0);
      if (n > 0) down.push(std::vector<char>(buf.begin(), buf.begin() + n), Clock::now() + delay);
    }
  }).detach();
  std::printf("ready\n");
  std::fflush(stdout);
  std::vector<char> buf(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(front, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    {
      std::lock_guard lk(clientMu);
      client = from;
      haveClient = true;
    }
    up.push(std::vector<char>(buf.begin(), buf.begin() + n), Clock::now() + delay);
  }
}
