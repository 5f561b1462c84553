// The entities ezdxf prints (tests/oracle/dxf_entities.py) and the same view of a store's main
// list, so that the two compare as multisets.
#pragma once

#include <cmath>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "drawing_store.h"

namespace durvane::fixture {

// An entity boiled down to what can be compared: its kind, a block name or "-", and its numbers in
// an order fixed per kind, the same that ReadOracle takes from the oracle's lines. The ordering is
// exact, by kind, then name, then values one by one; only Near allows a tolerance.
struct Entity {
  std::string kind, name;
  std::vector<double> values;
  bool operator<(const Entity& o) const {
    return std::tie(kind, name, values) < std::tie(o.kind, o.name, o.values);
  }
};

inline void Add(std::vector<double>& v, const Point3& p) { v.insert(v.end(), {p.x, p.y, p.z}); }

// The main list as the oracle prints it: polyline vertices back in file order.
inline std::vector<Entity> Ours(DrawingHandle h) {
  std::vector<Entity> out;
  EntityHeader header{};
  // One buffer serves every entity and is read as the struct of its kind, hence the alignment. The
  // next FindEntity overwrites it, so whatever is needed must be copied into e first.
  alignas(8) unsigned char data[kMaxEntityData];
  for (uint32_t id = FindEntity(h, nullptr, &header, data, FIND_FIRST); id;
       id = FindEntity(h, nullptr, &header, data, FIND_NEXT)) {
    // Kinds without a name keep "-", because ReadOracle takes the second word of an entity line as
    // the name.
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
        // Six numbers: centre x, y, z, then radius, start angle, end angle.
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
        // A block id means something only inside this store, so the block's name is looked up and
        // compared instead.
        b.id = d->blockId;
        FindBlock(h, FIND_BY_ID, &b);
        e.kind = "INSERT", e.name = b.name, Add(e.values, d->insertion);
        e.values.insert(e.values.end(), {d->xScale, d->yScale, d->zScale, d->rotation});
        break;
      }
      case ENT_POLYLINE: {
        auto* d = reinterpret_cast<PolylineData*>(data);
        e.kind = "POLYLINE";
        // The test comes before the decrement, so the unsigned index never wraps inside the loop:
        // 3 vertices give 2, 1, 0, and an empty polyline gives none.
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

// The size check comes first because the loop indexes both lists by the length of a. The tolerance
// is absolute, so 1e-9 means the same for large and small coordinates.
inline bool Near(const Entity& a, const Entity& b) {
  if (a.kind != b.kind || a.name != b.name || a.values.size() != b.values.size()) return false;
  for (size_t i = 0; i < a.values.size(); ++i)
    if (std::fabs(a.values[i] - b.values[i]) > 1e-9) return false;
  return true;
}

// The oracle's output by file: "FILE <path>" starts a file, "SKIP ..." counts one it could not
// read, any other line is an entity.
inline std::map<std::string, std::vector<Entity>> ReadOracle(std::FILE* oracle, size_t& skipped) {
  std::map<std::string, std::vector<Entity>> theirs;
  std::string current;
  char buffer[1 << 16];
  while (std::fgets(buffer, sizeof buffer, oracle)) {
    std::istringstream line(buffer);
    Entity e;
    line >> e.kind;
    if (e.kind == "FILE") {
      line >> current;
      // The bare lookup creates the entry, so a file without entities still appears, with an empty
      // list.
      theirs[current];
      continue;
    }
    if (e.kind == "SKIP") {
      // Only added to, never reset: the caller sets the starting count.
      ++skipped;
      continue;
    }
    // These lines are no entities either and must be dropped before the name and numbers are read.
    if (e.kind == "AUDIT" || e.kind == "ERROR" || e.kind == "FIX") continue;
    line >> e.name;
    // Stops at the first word that is no number or at the line's end: "CIRCLE - 1 2 0 5" gives
    // four values.
    for (double v; line >> v;) e.values.push_back(v);
    theirs[current].push_back(e);
  }
  return theirs;
}

}  // namespace durvane::fixture
