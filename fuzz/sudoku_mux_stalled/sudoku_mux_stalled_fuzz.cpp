// Reads arbitrary bytes as the server's side of a Sudoku multiplex session
// whose connection takes no more writes once the stream is open (a server
// that stopped reading), while a writer of that stream is stuck on it: no
// crash, no hang, no task started for what the bytes ask (opens, pings),
// and Close sets the writer free. The first byte chooses: bit 0 a stuck
// writer, bit 1 a close of the stream before its reads, bit 2 a deadline on
// the stream's writes.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <thread>

#include "../common/byte_conn.h"
#include "../common/read_checks.h"
#include "platform/net/nettest/stalled_conn.h"
#include "runtime/task.h"
#include "transport/sudoku/multiplex/session.h"

namespace stalledmux = zantor::transport::sudoku::multiplex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace runtime = zantor::runtime;
  using namespace std::chrono_literals;
  if (size < 1) return 0;
  const uint8_t opts = data[0];
  auto bytes = std::make_shared<fuzzing::ByteConn>(data + 1, size - 1);
  auto conn = std::make_shared<zantor::platform::net::nettest::WriteStalledConn>(bytes);
  const size_t before = runtime::RunningTasks();
  auto sess = stalledmux::Session::NewClientSession(conn);
  if (!sess) return 0;
  auto s = (*sess)->OpenStream({}, runtime::DeadlineAfter(5s));
  conn->Stall();
  auto wrote = std::make_shared<std::promise<void>>();
  std::future<void> written = wrote->get_future();
  bool writer = s && (opts & 1);
  if (writer) {
    if (opts & 4) (*s)->SetWriteDeadline(runtime::DeadlineAfter(20ms));
    if (runtime::Go([st = *s, wrote] {
          (void)st->Write(std::vector<uint8_t>(70000, 'w'));
          wrote->set_value();
        })) {
      writer = false;
    }
  }
  if (s) {
    if (opts & 2) (*s)->Close();
    (*s)->SetReadDeadline(runtime::DeadlineAfter(5s));
    uint8_t buf[4096];
    fuzzing::ReadUntilError([&](std::span<uint8_t> b) { return (*s)->Read(b); }, buf);
  }
  while (!(*sess)->IsClosed() && bytes->Left() > 0) std::this_thread::yield();
  // The session's reader and control task, and the writer: nothing per
  // frame the bytes hold.
  if (runtime::RunningTasks() > before + 3) std::abort();
  (*sess)->Close();
  if (writer && written.wait_for(10s) != std::future_status::ready) std::abort();
  return 0;
}
