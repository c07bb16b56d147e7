// The four benchmarks. Each runs inside the sandbox namespace, starts a fresh daemon (and the
// reference where there is one) `repeat` times, and returns its rows of the result table.
#pragma once

#include <vector>

#include "bench_util.h"

namespace bench {

// Request then reply in turn, on one connection and on eight at once: rfidd against the
// reference server.
std::vector<Row> RateBenchmark(int repeat);
// A thousand connections held at once: all answered, and what each costs in memory.
std::vector<Row> ConnectionsBenchmark(int repeat);
// A save of the full table against a bare write, fsync and rename, on tmpfs and on disk.
std::vector<Row> SaveBenchmark(int repeat);
// From a card frame on the serial line to the pending event, against the scripts' own time.
std::vector<Row> CardBenchmark(int repeat);

}  // namespace bench
