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

namespace durvane {
namespace {

using fixture::Drawing;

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

struct Entity {
  std::string kind, name;
  std::vector<double> values;
  bool operator<(const Entity& o) const {
    return std::tie(kind, name, values) < std::tie(o.kind, o.name, o.values);
  }
};

void Add(std::vector<double>& v, const Point3& p) { v.insert(v.end(), {p.x, p.y, p.z}); }

// The main list as the oracle prints it: polyline vertices back in file order.
std::vector<Entity> Ours(DrawingHandle h) {
  std::vector<Entity> out;
  EntityHeader header{};
  alignas(8) unsigned char data[kMaxEntityData];
  for (uint32_t id = FindEntity(h, nullptr, &header, data, FIND_FIRST); id;
       id = FindEntity(h, nullptr, &header, data, FIND_NEXT)) {
    Entity e{"", "-", {}};
    switch (header.kind) {
      case ENT_LINE: {
        auto* d = reinterpret_cast<LineData*>(data);
        e.kind = "LINE", Add(e.values, d->start), Add(e.values, d->end);
        break;
      }
      case ENT_CIRCLE: {
        auto* d = reinterpret_cast<CircleData*>(data);
        e.kind = "CIRCLE", Add(e.values, d->centre), e.values.push_back(d->radius);
        break;
      }
      case ENT_ARC: {
        auto* d = reinterpret_cast<ArcData*>(data);
        e.kind = "ARC", Add(e.values, d->centre);
        e.values.insert(e.values.end(), {d->radius, d->startAngle, d->endAngle});
        break;
      }
      case ENT_POINT:
        e.kind = "POINT", Add(e.values, reinterpret_cast<PointData*>(data)->position);
        break;
      case ENT_TEXT: {
        auto* d = reinterpret_cast<TextData*>(data);
        e.kind = "TEXT", Add(e.values, d->insertion), e.values.push_back(d->height);
        break;
      }
      case ENT_SOLID:
        e.kind = "SOLID";
        for (const Point3& p : reinterpret_cast<SolidData*>(data)->corner) Add(e.values, p);
        break;
      case ENT_INSERT: {
        auto* d = reinterpret_cast<InsertData*>(data);
        BlockRecord b{};
        b.id = d->blockId;
        FindBlock(h, FIND_BY_ID, &b);
        e.kind = "INSERT", e.name = b.name, Add(e.values, d->insertion);
        e.values.insert(e.values.end(), {d->xScale, d->yScale, d->zScale, d->rotation});
        break;
      }
      case ENT_POLYLINE: {
        auto* d = reinterpret_cast<PolylineData*>(data);
        e.kind = "POLYLINE";
        for (uint32_t i = d->vertexCount; i-- > 0;) {
          const PolylineVertex& v = d->vertices[i];
          e.values.insert(e.values.end(), {v.x, v.y, v.z, v.bulge});
        }
        break;
      }
      case ENT_DIMENSION: {
        auto* d = reinterpret_cast<DimensionData*>(data);
        e.kind = "DIMENSION", Add(e.values, d->extLine1Origin);
        Add(e.values, d->extLine2Origin), Add(e.values, d->dimLinePoint);
        break;
      }
      default:
        e.kind = "KIND" + std::to_string(header.kind);  // never stored: fails the comparison
        break;
    }
    out.push_back(e);
  }
  return out;
}

bool Near(const Entity& a, const Entity& b) {
  if (a.kind != b.kind || a.name != b.name || a.values.size() != b.values.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i)
    if (std::fabs(a.values[i] - b.values[i]) > 1e-9) return false;
  return true;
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
  std::map<std::string, std::vector<Entity>> theirs;
  std::string current;
  size_t skipped = 0;
  char buffer[1 << 16];
  while (std::fgets(buffer, sizeof buffer, oracle)) {
    std::istringstream line(buffer);
    Entity e;
    line >> e.kind;
    if (e.kind == "FILE") {
      line >> current;
      theirs[current];
      continue;
    }
    if (e.kind == "SKIP") {
      ++skipped;
      continue;
    }
    line >> e.name;
    for (double v; line >> v;) e.values.push_back(v);
    theirs[current].push_back(e);
  }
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
