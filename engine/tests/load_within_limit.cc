// Loads a graph file or an older record with the process's address space
// capped a given number of bytes above what it already uses, and prints the
// outcome: "ok", the error's text, or "out of memory" when an allocation was
// refused.
//
// approx_save_test runs it as a fresh process: its heap holds no freed
// blocks, so every large reservation of the load needs new address space and
// the cap decides exactly which one is refused.
//
//   load_within_limit FILE BUDGET_BYTES
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "approx/approx_index.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE BUDGET_BYTES\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) return 2;

  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlimit limit{static_cast<rlim_t>(pages * ::sysconf(_SC_PAGESIZE)) +
                         std::strtoull(argv[2], nullptr, 10),
                     RLIM_INFINITY};
  if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) return 2;

  try {
    zudarav::Result<zudarav::ApproxIndex> loaded = zudarav::ApproxIndex::load_bytes(bytes);
    std::fputs(loaded ? "ok" : loaded.error().display().c_str(), stdout);
  } catch (const std::bad_alloc&) {
    std::fputs("out of memory", stdout);
  }
  return 0;
}
