// Small helpers for the proxy interop tests: a scratch folder, free ports,
// daemons stopped by their process id, one-shot program runs with input and
// a timeout, and a throwaway certificate authority made with openssl.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace proxy_peers {

using std::chrono::milliseconds;

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A TCP (or UDP) port on 127.0.0.1 free at the moment of the call.
uint16_t FreePort(bool udp = false);
bool WaitTcp(uint16_t port, milliseconds timeout = milliseconds(5000));
bool WaitUdp(uint16_t port, milliseconds timeout = milliseconds(5000));
// The program's full path on PATH, /usr/sbin or /sbin; empty when missing.
std::string FindProgram(const std::string& name);
bool IsRoot();

// A child process with its output in logFile; SIGTERM (then SIGKILL after
// two seconds) by its process id when stopped or destroyed.
class Daemon {
 public:
  Daemon(std::vector<std::string> argv, std::string logFile, std::map<std::string, std::string> env = {});
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  bool Running();
  void Stop();
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::string log_;
};
using DaemonPtr = std::unique_ptr<Daemon>;

struct RunResult {
  int exitCode = -1;
  bool timedOut = false;
  std::string out;
  milliseconds wall{0};
};
// Runs argv to its end with input on stdin, stdout captured, stderr
// discarded; killed after timeout.
RunResult Run(const std::vector<std::string>& argv, const std::string& input,
              const std::map<std::string, std::string>& env = {}, milliseconds timeout = milliseconds(60000));

// An EC certificate authority and leaves for localhost / 127.0.0.1.
struct Pki {
  std::string caCert, caKey;
  std::string cert, key, chain;     // leaf (SAN localhost, 127.0.0.1), leaf + CA
  std::string wrongCert, wrongKey;  // a leaf of another authority
};
Pki MakePki(const ScratchDir& dir);

}  // namespace proxy_peers
