// Runs libFuzzer targets over given inputs without libFuzzer, for compilers
// that have no fuzzer runtime (g++). The test build links every target into
// this one binary (targets.h) and replays each target's seeds and kept
// inputs, so each target is built, and each fault it once found is checked,
// in every run.
//
//   zantor_fuzz_replay --target=<name> [-timeout=seconds] path...
//
// A path is a file or a folder of files (missing paths are skipped). An
// input that runs longer than the timeout ends the run with status 70 and
// names the input, as libFuzzer's own timeout would. With no input at all
// the target runs once on the empty input.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "standalone/targets.h"

namespace {

// The input under way, for the timeout message (written from the handler).
char current[4096];

extern "C" void onAlarm(int) {
  static const char prefix[] = "fuzz replay: timeout on input ";
  (void)!::write(2, prefix, sizeof prefix - 1);
  (void)!::write(2, current, ::strlen(current));
  (void)!::write(2, "\n", 1);
  ::_exit(70);
}

}  // namespace

int main(int argc, char** argv) {
  unsigned timeout = 10;
  const ZantorFuzzTarget* target = nullptr;
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--target=", 0) == 0) {
      for (const ZantorFuzzTarget* t = kZantorFuzzTargets; t->name; ++t) {
        if (arg.compare(9, std::string::npos, t->name) == 0) target = t;
      }
      if (!target) {
        std::fprintf(stderr, "fuzz replay: no target %s; the targets:", arg.c_str() + 9);
        for (const ZantorFuzzTarget* t = kZantorFuzzTargets; t->name; ++t)
          std::fprintf(stderr, " %s", t->name);
        std::fprintf(stderr, "\n");
        return 2;
      }
      continue;
    }
    if (arg.rfind("-timeout=", 0) == 0) {
      timeout = static_cast<unsigned>(std::strtoul(arg.c_str() + 9, nullptr, 10));
      continue;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(arg, ec)) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
      std::sort(files.begin(), files.end());
      inputs.insert(inputs.end(), files.begin(), files.end());
    } else if (std::filesystem::is_regular_file(arg, ec)) {
      inputs.emplace_back(arg);
    }
  }
  if (!target) {
    std::fprintf(stderr, "usage: %s --target=<name> [-timeout=seconds] path...\n", argv[0]);
    return 2;
  }
  if (target->init) target->init(&argc, &argv);
  ::signal(SIGALRM, onAlarm);

  auto runOne = [&](const std::string& name, const std::vector<uint8_t>& data) {
    std::snprintf(current, sizeof current, "%s", name.c_str());
    std::fprintf(stderr, "fuzz replay: %s (%zu bytes)\n", name.c_str(), data.size());
    ::alarm(timeout);
    target->run(data.data(), data.size());
    ::alarm(0);
  };
  if (inputs.empty()) runOne("(empty input)", {});
  for (const auto& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    runOne(p.string(), data);
  }
  std::printf("fuzz replay: %zu inputs passed\n", inputs.size());
  return 0;
}
