// rfidd_bench: rfidd against its references, side by side in one run, in a private namespace.
//   rfidd_bench [--repeat N] [rate] [connections] [save] [card]
// With no benchmark named, all four run. Each starts a fresh daemon N times (default 3); the
// table gives medians over all rounds of all repeats. Progress goes to standard error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchmarks.h"
#include "sandbox.h"

namespace {

void PrintTable(const std::vector<bench::Row>& rows) {
  const char* format = "%-40s %-14s %-14s %-24s %-15s %s\n";
  printf(format, "benchmark", "rfidd", "reference", "comparison", "goal", "result");
  printf("%s\n", std::string(118, '-').c_str());
  for (const bench::Row& r : rows) {
    printf(format, r.name.c_str(), r.rfidd.c_str(), r.reference.c_str(), r.comparison.c_str(),
           r.goal.c_str(), r.verdict.c_str());
  }
}

int Usage() {
  fprintf(stderr, "usage: rfidd_bench [--repeat N] [rate] [connections] [save] [card]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::Enter(argc, argv);
  int repeat = 3;
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repeat = atoi(argv[++i]);
      if (repeat < 1 || repeat > 100) return Usage();
    } else if (argv[i][0] == '-') {
      return Usage();
    } else {
      chosen.push_back(argv[i]);
    }
  }
  if (chosen.empty()) chosen = {"rate", "connections", "save", "card"};

  std::vector<bench::Row> rows;
  for (const std::string& name : chosen) {
    std::vector<bench::Row> got;
    if (name == "rate") {
      got = bench::RateBenchmark(repeat);
    } else if (name == "connections") {
      got = bench::ConnectionsBenchmark(repeat);
    } else if (name == "save") {
      got = bench::SaveBenchmark(repeat);
    } else if (name == "card") {
      got = bench::CardBenchmark(repeat);
    } else {
      return Usage();
    }
    rows.insert(rows.end(), got.begin(), got.end());
  }
  PrintTable(rows);
  for (const bench::Row& r : rows) {
    if (r.verdict == "FAIL") return 1;
  }
  return 0;
}
