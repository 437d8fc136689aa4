// Whole-process samples for the comparisons in bench/: one run of a program
// with the given input, environment and argument list, from fork to exit.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Sample {
  double wallMs = 0;
  long maxRssKiB = 0;
  double cpuMs = 0;  // user and system time of the child
  size_t outBytes = 0;
  int status = -1;
};

// Runs argv with input on its standard input and the environment env (its
// standard error goes to the null device), reading and counting its output.
inline Sample RunOnce(const std::vector<std::string>& argv, const std::string& input,
                      const std::vector<std::string>& env) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) return {};
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(null, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty()) {
    (void)!::write(in[1], input.data(), input.size());
  }
  ::close(in[1]);
  Sample s;
  static std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n <= 0) break;
    s.outBytes += static_cast<size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  s.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  s.maxRssKiB = ru.ru_maxrss;
  s.cpuMs =
      (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return s;
}

template <class T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One run of a tunnel comparison: wall and CPU seconds, peak RSS in KiB.
struct RunFigures {
  double wall = 0, cpu = 0;
  long rss = 0;
};

// Prints the medians of runs that each moved bytes: wall time, throughput,
// CPU per MiB and peak RSS, one line under name.
inline void ReportMedians(const char* name, const std::vector<RunFigures>& runs, size_t bytes) {
  std::vector<double> wall, cpu;
  std::vector<long> rss;
  for (const auto& r : runs) {
    wall.push_back(r.wall);
    cpu.push_back(r.cpu);
    rss.push_back(r.rss);
  }
  double mib = double(bytes) / (1 << 20);
  std::printf("%-36s wall %8.3f s  %7.1f MiB/s  cpu %6.2f ms/MiB  peak rss %6ld KiB\n", name, Median(wall),
              mib / Median(wall), Median(cpu) * 1000 / mib, Median(rss));
}

// The one-minute load average, for the report beside each figure.
inline double LoadAverage() {
  double l = -1;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &l) != 1) l = -1;
    std::fclose(f);
  }
  return l;
}

// Resident memory of this process now, in KiB.
inline long ResidentKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace bench
