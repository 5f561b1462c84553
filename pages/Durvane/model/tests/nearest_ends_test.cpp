#include "nearest_ends.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "drawing_object.h"
#include "entity_geometry.h"
#include "iso_program.h"
#include "model_fixture.h"

namespace durvane {
namespace {

using Ends = NearestEnds::Ends;

// The chaining's rule as a scan of the list in order: the first candidate counts at any
// distance, a start replaces the best when strictly nearer, then the same element's end.
std::optional<NearestEnds::Found> Scan(const std::vector<Ends>& ends, const std::vector<bool>& used,
                                       double px, double py) {
  std::optional<NearestEnds::Found> best;
  for (size_t i = 0; i < ends.size(); ++i) {
    if (used[i] || !ends[i].live) continue;
    double d = PointDistance(px, py, ends[i].sx, ends[i].sy);
    if (!best || d < best->distance) best = NearestEnds::Found{i, false, d};
    d = PointDistance(px, py, ends[i].ex, ends[i].ey);
    if (d < best->distance) best = NearestEnds::Found{i, true, d};
  }
  return best;
}

std::string Show(const std::optional<NearestEnds::Found>& f) {
  if (!f) return "none";
  std::ostringstream s;
  s << f->element << (f->reversed ? " end " : " start ") << f->distance;
  return s.str();
}

// Chains the whole list from the first element as the conversion does, the index and the scan
// side by side: every step must pick the same element, the same way round, at the same distance.
void ChainBoth(const std::vector<Ends>& ends) {
  NearestEnds index(ends);
  std::vector<bool> used(ends.size(), false);
  double px = 0, py = 0;
  for (size_t step = 0;; ++step) {
    const auto want = Scan(ends, used, px, py);
    const auto got = index.Nearest(px, py);
    ASSERT_EQ(Show(got), Show(want)) << "step " << step << " from " << px << "," << py;
    if (!want) return;
    used[want->element] = true;
    index.Remove(want->element);
    const Ends& e = ends[want->element];
    px = want->reversed ? e.sx : e.ex;
    py = want->reversed ? e.sy : e.ey;
  }
}

// Lattices full of ties (shared ends, equal distances in every direction), duplicates, dead
// elements, and ends so far apart that their distance is infinite.
TEST(NearestEndsTest, PicksWhatTheScanPicks) {
  struct Row {
    const char* name;
    int count;
    int lattice;    // coordinates are whole numbers below this
    double far;     // some ends are moved this far out
    int deadEvery;  // every n-th element is not live (0: none)
  };
  const Row rows[] = {
      {"a small lattice of ties", 400, 6, 0, 0},
      {"a wide lattice with dead elements", 3000, 60, 0, 7},
      {"single points, one repeated", 200, 1, 0, 0},
      {"ends beyond a finite distance", 300, 10, 1e308, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> coordinate(0, row.lattice - 1);
    std::vector<Ends> ends;
    for (int i = 0; i < row.count; ++i) {
      Ends e{double(coordinate(random)), double(coordinate(random)), double(coordinate(random)),
             double(coordinate(random)), row.deadEvery == 0 || i % row.deadEvery != 0};
      if (row.far != 0 && i % 3 == 0) e.sx = (i % 2 ? row.far : -row.far);
      if (row.far != 0 && i % 4 == 0) e.ey = (i % 2 ? -row.far : row.far);
      ends.push_back(e);
    }
    ChainBoth(ends);
  }
  ChainBoth({});
}

// The ends of the largest real drawing, chained by both: thousands of lines meeting at shared
// corners, as a user loads them.
TEST(NearestEndsTest, RealDrawingsChainAsTheScanDoes) {
  const std::string listing =
      fixture::CommandOutput("dpkg -L librecad-data 2>/dev/null | grep -i 'sheets/A0H\\.dxf$'");
  std::istringstream files(listing);
  int drawings = 0;
  for (std::string path; std::getline(files, path);) {
    SCOPED_TRACE(path);
    DxfDrawing d;
    ASSERT_EQ(d.Create(), 1);
    ASSERT_EQ(d.Load(path.c_str(), nullptr), 1);
    std::vector<Ends> ends;
    for (const EntityCopy& e : CopyEntities(d.Store(), nullptr)) {
      Ends end{};
      end.live = PuntoIniziale(e.header.kind, e.data.data(), 0, end.sx, end.sy) &&
                 PuntoFinale(e.header.kind, e.data.data(), 0, end.ex, end.ey);
      ends.push_back(end);
    }
    ASSERT_GT(ends.size(), 1000u);
    ChainBoth(ends);
    ++drawings;
  }
  if (drawings == 0) GTEST_SKIP() << "librecad-data is not installed";
}

}  // namespace
}  // namespace durvane
