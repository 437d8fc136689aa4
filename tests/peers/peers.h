// Helpers for end-to-end tests against real peers on 127.0.0.1: scratch
// folders, free ports, child processes (daemons stopped by their process
// id), a throwaway certificate authority with leaf certificates, an nginx
// origin, a dnsmasq name server, and an in-process scripted HTTP origin for
// answers no packaged server gives (trickled bodies, lies about lengths).
//
// Every daemon and server stops when its object goes out of scope.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/net/nettest/scripted_peer.h"

namespace peers {

using std::chrono::milliseconds;

// A folder removed with everything in it when the object goes away.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the folder and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A port on 127.0.0.1, free for TCP and UDP at the moment of the call and
// claimed for this process, so no other test process is handed it.
uint16_t FreePort(int type = 1 /* SOCK_STREAM */);

// Waits until something accepts TCP connections on 127.0.0.1:port (or, for
// udp, until a socket is bound there). The bound is for a peer that never
// starts: a slow start on a busy machine (the restls server checks its
// BLAKE3 against b3sum before it listens) must not count as a failure.
bool WaitTcp(uint16_t port, milliseconds timeout = milliseconds(30000));
bool WaitUdp(uint16_t port, milliseconds timeout = milliseconds(30000));

// Asks done() until it says yes or timeout has passed (nettest::Eventually):
// for what gives no event to wait on (a line in a peer's log, a counter of
// the engine). Whether done() said yes. The bound is for a condition that
// never comes, so it is generous.
bool WaitUntil(const std::function<bool()>& done, milliseconds timeout = milliseconds(30000));

// Waits until no task of the engine runs, or limit has passed (then says
// so on stderr), for a test process about to return from main. Nobody joins
// the engine's tasks: one closing a connection the last test dropped may
// still run, and returning destroys the statics it uses (the sentinel
// errors, OpenSSL's locks) under it. The tool itself ends with _exit, which
// destroys nothing.
void WaitForTasks(milliseconds limit = milliseconds(5000));

// A whole file as text (empty when it cannot be read).
std::string ReadFile(const std::string& path);
// Waits until the file (a peer's log) holds text: the line a peer writes
// once it is ready or has done what a test waits for.
bool WaitLog(const std::string& path, std::string_view text, milliseconds timeout = milliseconds(30000));
// s as a JSON string literal (PEM texts and keys in proxy maps).
std::string JsonQuote(const std::string& s);

// The first program of that name on PATH, /usr/sbin or /sbin; empty if none.
std::string FindProgram(const std::string& name);

// A long-running child with its output in a log file and env added to its
// environment. It runs in a process group of its own and ends with the
// test process; Stop (and the destructor) sends SIGTERM to the group, then
// SIGKILL after two seconds, and reaps it.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, const std::string& logFile, const std::map<std::string, std::string>& env = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  pid_t Pid() const { return pid_; }
  bool Running();
  void Stop();
  std::string Log() const;
  // Waits until the log holds text (see WaitLog).
  bool WaitLog(std::string_view text, milliseconds timeout = milliseconds(30000)) const {
    return peers::WaitLog(log_, text, timeout);
  }

 private:
  pid_t pid_ = -1;
  std::string log_;
};

// One run of a program to its end.
struct RunResult {
  int exitCode = -1;      // the exit status, or -1 when killed by a signal
  int signal = 0;         // the signal that ended it, if any
  bool timedOut = false;  // killed by Run after the timeout
  std::string out;
  std::string err;
  milliseconds wall{0};
  // The child's processor time (user and system) and its peak resident size.
  std::chrono::microseconds cpu{0};
  long maxRssKiB = 0;
};

struct RunOptions {
  std::string stdinData;
  // Added to (or replacing) the test's environment.
  std::map<std::string, std::string> env;
  milliseconds timeout{60000};
  // Called once the child runs, with its process id, from another thread.
  std::function<void(pid_t)> onStart;
  // Standard input stays open after stdinData until the child has ended.
  bool keepStdinOpen = false;
  // Signals already pending (and blocked) when the child's program starts.
  std::vector<int> pendingAtStart;
};

RunResult Run(const std::vector<std::string>& argv, const RunOptions& opts);

// The processor time (user and system, in seconds) a running process has
// used so far, and its peak resident size in KiB; 0 when it is gone.
double CpuSecondsOf(pid_t pid);
long PeakRssKiBOf(pid_t pid);

// A throwaway PKI made with OpenSSL: an EC P-256 certificate authority and
// leaf certificates signed by it (or self-signed), written as PEM files.
struct CertFiles {
  std::string cert;  // PEM file
  std::string key;   // PEM file
};

struct LeafRequest {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames;  // subjectAltName DNS entries
  std::vector<std::string> ipAddresses;
  // Validity relative to now; an expired certificate has both in the past.
  std::chrono::hours notBefore{-1};
  std::chrono::hours notAfter{24 * 30};
  bool selfSigned = false;
};

class TestPKI {
 public:
  explicit TestPKI(const std::string& dir);
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;
  // The authority's certificate file (what a client trusts).
  const std::string& CACert() const { return ca_.cert; }
  CertFiles Leaf(const std::string& name, const LeafRequest& leaf);

 private:
  struct State;
  std::string dir_;
  CertFiles ca_;
  std::unique_ptr<State> st_;
};

// nginx (nginx-light) with the given server blocks inside its http block;
// temporary paths, pid file and logs live in dir.
class Nginx {
 public:
  Nginx(const ScratchDir& dir, const std::string& serverBlocks, const std::vector<uint16_t>& ports);
  bool Ready() const { return ready_; }
  std::string Log() const { return daemon_ ? daemon_->Log() : ""; }

 private:
  std::unique_ptr<Daemon> daemon_;
  bool ready_ = false;
};

// dnsmasq answering A records from the given table on 127.0.0.1:port (UDP
// and TCP), recursing nowhere.
class Dnsmasq {
 public:
  Dnsmasq(const ScratchDir& dir, uint16_t port, const std::map<std::string, std::string>& records);
  bool Ready() const { return ready_; }

 private:
  std::unique_ptr<Daemon> daemon_;
  bool ready_ = false;
};

// An HTTP origin inside the test process: listens on 127.0.0.1, reads each
// request head and hands the connection to the handler on its own thread.
// Stop (or destruction) closes every connection and wakes handlers that
// sleep through Sleep.
class ScriptedOrigin {
 public:
  struct Exchange {
    std::string head;  // the request line and headers
    zantor::platform::net::nettest::PeerSession* session;
    // Sends all of s; false once the peer or Stop closed the connection.
    bool Send(const std::string& s) const { return session->Send(s); }
    // Sleeps, or returns false early when the origin stops.
    bool Sleep(milliseconds d) const { return session->Sleep(d); }
  };
  using Handler = std::function<void(const Exchange&)>;

  explicit ScriptedOrigin(Handler handler);
  ~ScriptedOrigin();
  uint16_t Port() const { return port_; }
  // Requests whose head has been read so far.
  int Requests() const { return requests_.load(); }
  bool WaitRequests(int n, milliseconds timeout);
  void Stop();

 private:
  Handler handler_;
  std::atomic<int> requests_{0};
  std::mutex requestsMu_;
  std::condition_variable requestsCv_;
  std::optional<zantor::platform::net::nettest::ScriptedPeer> peer_;
  uint16_t port_ = 0;
};

}  // namespace peers
