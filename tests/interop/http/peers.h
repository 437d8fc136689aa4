// Start-up helpers for the peers of these tests: throwaway folders, free
// loopback ports, daemons run in the foreground and stopped by process id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zantor::interop {

// A scratch folder (mode 755, so daemons that drop privileges can read it),
// removed at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();
// Waits up to timeoutMs for a TCP listener on 127.0.0.1:port.
bool WaitPort(uint16_t port, int timeoutMs = 5000);
// The full path of a program on PATH (or in /usr/sbin, /sbin), or empty.
std::string FindProgram(const std::string& name);

// A child process with its output in logFile; stopped (SIGTERM, then
// SIGKILL) at destruction.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& logFile);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

}  // namespace zantor::interop
