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
#include "model_fixture.h"
#include "oracle_entities.h"

namespace durvane {
namespace {

using fixture::Drawing;
using fixture::Entity;
using fixture::Ours;
using fixture::ReadOracle;

std::vector<std::string> PackageDrawings() {
  std::vector<std::string> files;
  std::FILE* list = popen("dpkg -L librecad-data openscad-testing-data 2>/dev/null", "r");
  if (!list) return files;
  char line[4096];
  while (std::fgets(line, sizeof line, list)) {
    std::string path(line);
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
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
  std::vector<std::string> chosen;
  std::vector<std::string> librecad;
  for (const std::string& f : files)
    (f.find("/openscad/") != std::string::npos ? chosen : librecad).push_back(f);
  const size_t step = std::max<size_t>(1, librecad.size() / 100);
  for (size_t i = 0; i < librecad.size() && chosen.size() < 100 + files.size() - librecad.size();
       i += step)
    chosen.push_back(librecad[i]);
  const std::string listPath = ::testing::TempDir() + "durvane_oracle_list.txt";
  {
    std::FILE* list = std::fopen(listPath.c_str(), "w");
    ASSERT_NE(list, nullptr);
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
  if (theirs.empty()) GTEST_SKIP() << "ezdxf (python3-ezdxf) is not installed";
  EXPECT_EQ(status, 0);
  EXPECT_LE(skipped, chosen.size() / 10);
  for (auto& [path, expected] : theirs) {
    Drawing d;
    ASSERT_EQ(LoadDxfFile(d.h, 0, path.c_str(), nullptr), 1) << path;
    std::vector<Entity> got = Ours(d.h);
    // INSERTs of blocks this store does not hold (past the 256th) are aside.
    std::erase_if(expected, [&](const Entity& e) {
      if (e.kind != "INSERT") return false;
      BlockRecord b{};
      CopyName(b.name, kNameSize, e.name.c_str());
      return FindBlock(d.h, FIND_BY_NAME, &b) == 0;
    });
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(got.size(), expected.size()) << path;
    for (size_t i = 0; i < got.size(); ++i)
      ASSERT_TRUE(Near(got[i], expected[i])) << path << ": " << got[i].kind << " #" << i;
  }
}

}  // namespace
}  // namespace durvane
