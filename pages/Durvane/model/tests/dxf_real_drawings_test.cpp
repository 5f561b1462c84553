// The reader on drawings nobody here wrote (Debian's librecad-data and openscad-testing-data),
// checked against ezdxf's reading of the same files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "dxf_reader.h"
#include "dxf_writer.h"
#include "model_fixture.h"
#include "oracle_entities.h"

namespace durvane {
namespace {

using fixture::Drawing;
using fixture::Entity;
using fixture::Ours;
using fixture::ReadOracle;

// The list comes from dpkg, one installed path a line, and keeps the names ending in .dxf in
// either letter case. If dpkg or the packages are missing, nothing is listed and both tests skip.
// Sorting makes the choice in Chosen the same on each run.
std::vector<std::string> PackageDrawings() {
  std::vector<std::string> files;
  std::FILE* list = popen("dpkg -L librecad-data openscad-testing-data 2>/dev/null", "r");
  if (!list) return files;
  char line[4096];
  while (std::fgets(line, sizeof line, list)) {
    std::string path(line);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
    // The length is tested first because size() - 4 would wrap round for a shorter path, and
    // substr throws on a position past the end.
    if (path.size() > 4) {
      std::string ext = path.substr(path.size() - 4);
      std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
      if (ext == ".dxf") files.push_back(path);
    }
  }
  pclose(list);
  std::sort(files.begin(), files.end());
  return files;
}

// All openscad drawings and 100 librecad ones, every k-th.
std::vector<std::string> Chosen(const std::vector<std::string>& files) {
  std::vector<std::string> chosen;
  std::vector<std::string> librecad;
  for (const std::string& f : files)
    (f.find("/openscad/") != std::string::npos ? chosen : librecad).push_back(f);
  // Integer division sets the stride: 250 librecad drawings give 2, so indexes 0, 2, … 198 are
  // taken. With fewer than 100 the quotient is 0, and the floor of 1 keeps the loop moving.
  const size_t step = std::max<size_t>(1, librecad.size() / 100);
  // The openscad drawings are already in chosen, and files.size() - librecad.size() is their
  // number, so the bound leaves room for 100 more at most.
  for (size_t i = 0; i < librecad.size() && chosen.size() < 100 + files.size() - librecad.size();
       i += step)
    chosen.push_back(librecad[i]);
  return chosen;
}

// What a save keeps: no z (a saved file has none) and no INSERT z scale; numbers to six
// decimals.
Entity Saved(Entity e) {
  // The values are a flat list, and zero() ignores an index past its end.
  const size_t n = e.values.size();
  auto zero = [&](size_t i) {
    if (i < n) e.values[i] = 0;
  };
  if (e.kind == "POLYLINE") {
    // A vertex takes four values, x, y, z and bulge, so z stands at 2, 6, 10 and so on.
    for (size_t i = 2; i < n; i += 4) zero(i);
  } else if (e.kind == "LINE" || e.kind == "SOLID" || e.kind == "POINT") {
    // Three values a point: a LINE from (1, 2, 3) to (4, 5, 6) loses the 3 at index 2 and the 6 at
    // index 5.
    for (size_t i = 2; i < n; i += 3) zero(i);
  } else {
    zero(2);  // a centre's or an insertion point's
    if (e.kind == "INSERT") e.values[5] = 1;
  }
  return e;
}

TEST(DxfRealDrawingsTest, EveryPackagedDrawingLoadsAndMatchesEzdxf) {
  const std::vector<std::string> files = PackageDrawings();
  if (files.empty()) GTEST_SKIP() << "librecad-data and openscad-testing-data are not installed";
  // Every drawing loads under the sanitizers.
  std::map<std::string, int> results;
  for (const std::string& path : files) {
    Drawing d;
    LoadReport report;
    results[path] = LoadDxfFile(d.h, 0, path.c_str(), nullptr, &report);
    EXPECT_EQ(results[path], 1) << path << ": " << report.error;
  }
  // All openscad drawings and 100 librecad ones, every k-th, against ezdxf.
  const std::vector<std::string> chosen = Chosen(files);
  const std::string listPath = ::testing::TempDir() + "durvane_oracle_list.txt";
  {
    std::FILE* list = std::fopen(listPath.c_str(), "w");
    ASSERT_NE(list, nullptr);
    // One path a line, which the script reads from its standard input. The file has to be closed
    // before the command starts, or lines still in the buffer would be missing.
    for (const std::string& f : chosen) std::fprintf(list, "%s\n", f.c_str());
    std::fclose(list);
  }
  const std::string command = std::string("/usr/bin/python3 ") + DURVANE_ORACLE_DIR +
                              "/dxf_entities.py < " + listPath + " 2>/dev/null";
  std::FILE* oracle = popen(command.c_str(), "r");
  ASSERT_NE(oracle, nullptr);
  size_t skipped = 0;
  std::map<std::string, std::vector<Entity>> theirs = ReadOracle(oracle, skipped);
  const int status = pclose(oracle);
  // Tested before the exit status, so that a missing ezdxf skips the test instead of failing it.
  if (theirs.empty()) GTEST_SKIP() << "ezdxf (python3-ezdxf) is not installed";
  EXPECT_EQ(status, 0);
  // Up to a tenth may be skipped: 150 chosen drawings allow 15.
  EXPECT_LE(skipped, chosen.size() / 10);
  for (auto& [path, expected] : theirs) {
    Drawing d;
    ASSERT_EQ(LoadDxfFile(d.h, 0, path.c_str(), nullptr), 1) << path;
    std::vector<Entity> got = Ours(d.h);
    // INSERTs of blocks this store does not hold (past the 256th) are aside.
    std::erase_if(expected, [&](const Entity& e) {
      // Other kinds stay in the list whatever their name. An INSERT goes only if the loaded store
      // cannot find its block.
      if (e.kind != "INSERT") return false;
      BlockRecord b{};
      CopyName(b.name, kNameSize, e.name.c_str());
      return FindBlock(d.h, FIND_BY_NAME, &b) == 0;
    });
    // Sorting both sides makes the comparison independent of the order in which each reader lists
    // its entities. The sizes must agree before one index can serve both lists.
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(got.size(), expected.size()) << path;
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_TRUE(Near(got[i], expected[i])) << path << ": " << got[i].kind << " #" << i;
  }
}

// Loaded, saved and loaded again, a drawing without dimensions (saved exploded) keeps its
// entities, but for what a saved file does not hold.
TEST(DxfRealDrawingsTest, ChosenDrawingsSurviveSaveAndLoad) {
  const std::vector<std::string> files = PackageDrawings();
  if (files.empty()) GTEST_SKIP() << "librecad-data and openscad-testing-data are not installed";
  // The process id keeps test processes running side by side from writing the same file.
  const std::string saved =
      ::testing::TempDir() + "durvane_round_trip_" + std::to_string(getpid()) + ".dxf";
  size_t compared = 0;
  for (const std::string& path : Chosen(files)) {
    Drawing first;
    ASSERT_EQ(LoadDxfFile(first.h, 0, path.c_str(), nullptr), 1) << path;
    std::vector<Entity> before = Ours(first.h);
    // A skipped drawing does not count towards compared.
    if (std::any_of(before.begin(), before.end(),
                    [](const Entity& e) { return e.kind == "DIMENSION"; }))
      continue;
    ASSERT_EQ(SaveDxfFile(first.h, saved.c_str(), nullptr), 1) << path;
    Drawing second;
    ASSERT_EQ(LoadDxfFile(second.h, 0, saved.c_str(), nullptr), 1) << path;
    std::vector<Entity> after = Ours(second.h);
    ASSERT_EQ(after.size(), before.size()) << path;
    for (size_t i = 0; i < after.size(); ++i) {
      // Only the first load passes through Saved. The second must already have the zeros, so a z
      // that did reach the file would fail here. Nothing is sorted, so the order of the entities
      // has to survive too.
      const Entity a = Saved(before[i]), b = after[i];
      ASSERT_EQ(a.kind, b.kind) << path << " #" << i;
      ASSERT_EQ(a.values.size(), b.values.size()) << path << " #" << i;
      // Half a unit of the sixth decimal: 1.2345678 is written as 1.234568, which is 2e-7 off.
      for (size_t k = 0; k < a.values.size(); ++k)
        ASSERT_NEAR(a.values[k], b.values[k], 5e-7) << path << " " << a.kind << " #" << i;
    }
    ++compared;
  }
  // Keeps the test from passing when nearly every drawing was left out for its dimensions.
  EXPECT_GT(compared, 50u);
  std::remove(saved.c_str());
}

}  // namespace
}  // namespace durvane
