// The main function of the unit test binaries. The tests of all packages of
// one layer link into one binary (cmake/zantor.cmake, zantor_package), and
// ctest runs that binary once per package:
//
//   --zantor_package=platform/net     runs only the tests of that package:
//   --zantor_files=a_test.cpp:b.cpp   those defined in these files of
//                                     src/platform/net (its TESTS),
//   --zantor_also=Tcp/*:Udp/*         and those matching these patterns (the
//                                     package's instances of a shared suite)
//   --zantor_unassigned=<file>        runs nothing; fails and lists the tests
//                                     that no package of the file claims,
//                                     that two claim, and names two tests
//                                     share (lines
//                                     "package<TAB>files<TAB>patterns")
//
// Without these the binary runs every test it holds. --gtest_filter narrows
// what --zantor_package selects.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A gtest filter pattern: '*' any run of characters, '?' one character.
bool Glob(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star = std::string_view::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p, ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  while (!s.empty()) {
    size_t end = s.find(sep);
    if (end != 0) parts.emplace_back(s.substr(0, end));
    if (end == std::string_view::npos) break;
    s.remove_prefix(end + 1);
  }
  return parts;
}

bool AnyGlob(const std::vector<std::string>& patterns, std::string_view name) {
  for (const auto& p : patterns) {
    if (Glob(p, name)) return true;
  }
  return false;
}

// A gtest filter ("positive:patterns-negative:patterns").
struct Filter {
  std::vector<std::string> positive, negative;

  explicit Filter(std::string_view text) {
    size_t dash = text.find('-');
    positive = Split(text.substr(0, dash), ':');
    if (dash != std::string_view::npos) negative = Split(text.substr(dash + 1), ':');
    if (positive.empty()) positive.push_back("*");
  }
  bool Matches(std::string_view name) const { return AnyGlob(positive, name) && !AnyGlob(negative, name); }
};

struct Package {
  std::string dir;                    // below src/, e.g. platform/net
  std::vector<std::string> files;     // its test sources, below dir
  std::vector<std::string> patterns;  // full test names it also claims

  // A test belongs to the package when the file that defines it is one of
  // the package's test sources (the compiler's path for it may be absolute
  // or relative, and pass through a unity batch's folder), or when a
  // pattern matches its name.
  bool Claims(const testing::TestInfo& test, std::string_view name) const {
    std::string_view file = test.file() ? test.file() : "";
    for (const auto& f : files) {
      std::string want = "src/" + dir + "/" + f;
      if (file == want || (file.size() > want.size() && file.ends_with(want) &&
                           file[file.size() - want.size() - 1] == '/')) {
        return true;
      }
    }
    return AnyGlob(patterns, name);
  }
};

std::string FullName(const testing::TestInfo& test) {
  return std::string(test.test_suite_name()) + "." + test.name();
}

template <typename F>
void ForEachTest(F&& f) {
  auto* unit = testing::UnitTest::GetInstance();
  for (int i = 0; i < unit->total_test_suite_count(); ++i) {
    const testing::TestSuite* suite = unit->GetTestSuite(i);
    for (int j = 0; j < suite->total_test_count(); ++j) f(*suite->GetTestInfo(j));
  }
}

// Every test must belong to exactly one package, or ctest runs it never or
// twice, and its full name must be unique in the binary, because a package
// selects its tests by name: two packages of a layer that both define
// Suite.Case (in their own namespaces) would run each other's.
int Unassigned(const std::string& table) {
  std::ifstream in(table);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", table.c_str());
    return 2;
  }
  std::vector<Package> packages;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      fields.push_back(line.substr(start, tab - start));
    }
    fields.push_back(line.substr(start));
    fields.resize(3);
    packages.push_back(Package{fields[0], Split(fields[1], ':'), Split(fields[2], ':')});
  }
  int faults = 0;
  std::map<std::string, std::string> files_by_name;
  ForEachTest([&](const testing::TestInfo& test) {
    std::string name = FullName(test);
    const char* file = test.file() ? test.file() : "?";
    auto [it, fresh] = files_by_name.emplace(name, file);
    if (!fresh) {
      std::fprintf(stderr, "%s is defined twice (%s, %s): rename one\n", name.c_str(), it->second.c_str(), file);
      ++faults;
    }
    std::vector<std::string> owners;
    for (const auto& p : packages) {
      if (p.Claims(test, name)) owners.push_back(p.dir);
    }
    if (owners.empty()) {
      std::fprintf(stderr,
                   "%s (%s) belongs to no package: ctest never runs it (a new contract enrolment in a file "
                   "that had none? configure the build again)\n",
                   name.c_str(), file);
      ++faults;
    } else if (owners.size() > 1) {
      std::fprintf(stderr, "%s (%s) is claimed by %s and %s: rename one enrolment\n", name.c_str(), file,
                   owners[0].c_str(), owners[1].c_str());
      ++faults;
    }
  });
  std::printf("%d tests without exactly one package or with a shared name\n", faults);
  return faults == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  Package package;
  bool selected = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view value = arg.substr(arg.find('=') + 1);
    if (arg.starts_with("--zantor_package=")) {
      package.dir = value;
      selected = true;
    } else if (arg.starts_with("--zantor_files=")) {
      package.files = Split(value, ':');
    } else if (arg.starts_with("--zantor_also=")) {
      package.patterns = Split(value, ':');
    } else if (arg.starts_with("--zantor_unassigned=")) {
      return Unassigned(std::string(value));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (selected) {
    Filter user(GTEST_FLAG_GET(filter));
    std::string filter;
    int count = 0;
    ForEachTest([&](const testing::TestInfo& test) {
      std::string name = FullName(test);
      if (!package.Claims(test, name) || !user.Matches(name)) return;
      if (count++) filter += ':';
      filter += name;
    });
    if (count == 0 && GTEST_FLAG_GET(filter) == "*") {
      std::fprintf(stderr, "no test of package %s in this binary\n", package.dir.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, count ? filter : "-*");
  }
  return RUN_ALL_TESTS();
}
