// LoadDxfFile on a drawing of 200 000 entities (LINE, ARC, CIRCLE, TEXT, bulged POLYLINE,
// INSERTs of 10 blocks; fixed seed) that ezdxf wrote once into the build tree, against
// ezdxf.readfile of the same file timed inside Python, in rounds taken in turn.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "drawing_store.h"
#include "dxf_reader.h"
#include "platform/bench/allocation_counter.h"

namespace {

constexpr int kRounds = 3;
constexpr uint64_t kEntities = 200000;

// Works on its own copy, since nth_element reorders it. For 2.0, 1.0, 4.0 the index is 3 / 2 = 1
// and the result 2.0. The vector must not be empty.
double MedianOf(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Walks the list with FIND_FIRST and then FIND_NEXT until the id is 0; the null block name selects
// the main list.
uint64_t MainListCount(durvane::DrawingHandle h) {
  uint64_t n = 0;
  durvane::EntityHeader header{};
  for (uint32_t id = durvane::FindEntity(h, nullptr, &header, nullptr, durvane::FIND_FIRST); id;
       id = durvane::FindEntity(h, nullptr, &header, nullptr, durvane::FIND_NEXT))
    ++n;
  return n;
}

}  // namespace

int main() {
  const std::string path = DXFLOAD_FILE;
  const std::string python = "/usr/bin/python3 ";
  struct stat st {};
  // An existing file is used as it stands, so a change to make_bench.py shows only once the old
  // drawing is removed.
  if (stat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "bench_dxfload: writing %s with ezdxf (once, about a minute)\n",
                 path.c_str());
    const std::string make = python + DURVANE_ORACLE_DIR + "/make_bench.py " + path;
    // The second stat proves that the file is there and fills in the size used below.
    if (std::system(make.c_str()) != 0 || stat(path.c_str(), &st) != 0) {
      std::fprintf(stderr, "bench_dxfload: ezdxf (python3-ezdxf) could not write the drawing\n");
      return 1;
    }
  }
  const double megabytes = static_cast<double>(st.st_size) / 1e6;
  std::vector<double> ours, theirs;
  uint64_t allocations = 0, stored = 0, theirCount = 0;
  for (int round = 0; round < kRounds; ++round) {
    durvane::DrawingHandle h = durvane::CreateDrawing();
    // Read after CreateDrawing, so that setting up the empty drawing is not counted.
    const uint64_t before = bench_support::AllocationCount();
    const auto start = std::chrono::steady_clock::now();
    const int loaded = durvane::LoadDxfFile(h, 0, path.c_str(), nullptr);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    allocations = bench_support::AllocationCount() - before;
    // A failed load counts as 0 entities, which makes the comparison at the end fail.
    stored = loaded ? MainListCount(h) : 0;
    durvane::DestroyDrawing(h);

    const std::string read = python + DURVANE_ORACLE_DIR + "/time_read.py " + path;
    std::FILE* p = popen(read.c_str(), "r");
    double seconds = 0;
    unsigned long long count = 0;
    const bool parsed = p && std::fscanf(p, "%lf %llu", &seconds, &count) == 2;
    // Closed before the result is judged, so the child process is also waited for when its output
    // could not be parsed.
    if (p) pclose(p);
    if (!parsed || seconds <= 0) {
      std::fprintf(stderr, "bench_dxfload: ezdxf did not read the drawing\n");
      return 1;
    }
    theirs.push_back(seconds);
    theirCount = count;
    std::printf("round %d: ours %.3f s, ezdxf %.3f s\n", round + 1, ours.back(), seconds);
  }
  // The counts are those of the last round, while the times of all rounds go into the medians.
  const bool same = stored == kEntities && theirCount == kEntities;
  // Decimal megabytes per second: 50 MB with a median of 0.25 s gives 200.
  const double o = megabytes / MedianOf(ours), t = megabytes / MedianOf(theirs);
  std::printf("%.1f MB, %llu entities (ours %llu, ezdxf %llu: %s), medians of %d rounds in turn\n",
              megabytes, static_cast<unsigned long long>(kEntities),
              static_cast<unsigned long long>(stored), static_cast<unsigned long long>(theirCount),
              same ? "equal" : "DIFFER", kRounds);
  std::printf("allocations per 1000 entities: %.1f\n",
              static_cast<double>(allocations) * 1000.0 / static_cast<double>(kEntities));
  std::printf("dxfload: %.1f MB/s vs %.2f MB/s = ratio %.1f\n", o, t, t > 0 ? o / t : 0.0);
  // The exit status depends on the entity counts alone; a slow load does not fail the run.
  return same ? 0 : 1;
}
