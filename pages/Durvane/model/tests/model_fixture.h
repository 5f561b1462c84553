// What the model's tests share: a drawing that destroys itself, a DXF text written to a
// temporary file, and a dump of a list's live entities.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drawing_store.h"

namespace durvane::fixture {

namespace fs = std::filesystem;

// Writes lines joined by an end of line into a fresh file of the test's temporary folder.
class TempDxf {
 public:
  explicit TempDxf(const std::vector<std::string>& lines, const char* eol = "\r\n",
                   const char* name = "drawing.dxf") {
    folder_ = fs::temp_directory_path() /
              ("durvane_reader_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    fs::create_directories(folder_);
    path_ = (folder_ / name).string();
    std::ofstream out(path_, std::ios::binary);
    for (const auto& line : lines) out << line << eol;
  }
  ~TempDxf() { fs::remove_all(folder_); }
  const char* path() const { return path_.c_str(); }

 private:
  static inline int counter_ = 0;
  fs::path folder_;
  std::string path_;
};

// A drawing of blocks that insert each other: "B0" holds `first` (DXF lines of one entity),
// each later block `copies` INSERTs of the one before, moved 1 apart in X, and the main list
// one INSERT of the last.
inline std::vector<std::string> InsertChain(int levels, int copies,
                                            const std::vector<std::string>& first) {
  std::vector<std::string> l = {"0", "SECTION", "2", "BLOCKS", "0", "BLOCK", "2", "B0"};
  l.insert(l.end(), first.begin(), first.end());
  l.insert(l.end(), {"0", "ENDBLK"});
  for (int i = 1; i < levels; ++i) {
    l.insert(l.end(), {"0", "BLOCK", "2", "B" + std::to_string(i)});
    for (int k = 0; k < copies; ++k)
      l.insert(l.end(), {"0", "INSERT", "2", "B" + std::to_string(i - 1), "10", std::to_string(k)});
    l.insert(l.end(), {"0", "ENDBLK"});
  }
  l.insert(l.end(), {"0", "ENDSEC", "0", "SECTION", "2", "ENTITIES", "0", "INSERT", "2",
                     "B" + std::to_string(levels - 1), "0", "ENDSEC", "0", "EOF"});
  return l;
}

// Runs work on a thread of its own and ends the test program with a failure when it has not
// returned within the bound: a walk that hangs is reported, never waited on. The bound is
// generous: only a hang passes it.
template <class Work>
void WithinBound(std::chrono::seconds bound, Work work) {
  std::packaged_task<void()> task(std::move(work));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(bound) != std::future_status::ready) {
    std::fprintf(stderr, "still running after %llds: hung\n",
                 static_cast<long long>(bound.count()));
    std::_Exit(1);
  }
  runner.join();
  done.get();
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool HaveEzdxf() {
  return std::system("/usr/bin/python3 -c 'import ezdxf' >/dev/null 2>&1") == 0;
}

// What a shell command prints on its standard output.
inline std::string CommandOutput(const std::string& command) {
  std::string out;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

struct Drawing {
  DrawingHandle h = CreateDrawing();
  ~Drawing() { DestroyDrawing(h); }
};

inline std::string Pt(const Point3& p) {
  std::ostringstream s;
  s << "(" << p.x << "," << p.y << "," << p.z << ")";
  return s.str();
}

// One line per live entity of a list, with its kind's geometry.
inline std::vector<std::string> Dump(DrawingHandle h, const char* block = nullptr) {
  std::vector<std::string> out;
  EntityHeader header{};
  alignas(8) unsigned char data[kMaxEntityData];
  for (uint32_t id = FindEntity(h, block, &header, data, FIND_FIRST); id;
       id = FindEntity(h, block, &header, data, FIND_NEXT)) {
    if (header.deleted) continue;
    std::ostringstream s;
    s << header.kind << " c" << header.colour << " L" << header.layerId << " ";
    switch (header.kind) {
      case ENT_LINE: {
        auto* d = reinterpret_cast<LineData*>(data);
        s << Pt(d->start) << Pt(d->end);
        break;
      }
      case ENT_CIRCLE: {
        auto* d = reinterpret_cast<CircleData*>(data);
        s << Pt(d->centre) << " r" << d->radius;
        break;
      }
      case ENT_TEXT: {
        auto* d = reinterpret_cast<TextData*>(data);
        s << Pt(d->insertion) << " h" << d->height << " w" << d->widthFactor << " j"
          << d->justification << " s" << d->styleId << " '" << d->text << "'";
        break;
      }
      case ENT_INSERT: {
        auto* d = reinterpret_cast<InsertData*>(data);
        s << Pt(d->insertion) << " " << d->xScale << "/" << d->yScale << "/" << d->zScale << " b"
          << d->blockId;
        break;
      }
      case ENT_POLYLINE: {
        auto* d = reinterpret_cast<PolylineData*>(data);
        s << "f" << d->flags;
        for (uint32_t i = 0; i < d->vertexCount; ++i)
          s << " " << d->vertices[i].x << "," << d->vertices[i].y << "@" << d->vertices[i].bulge;
        break;
      }
      case ENT_DIMENSION: {
        auto* d = reinterpret_cast<DimensionData*>(data);
        s << Pt(d->extLine1Origin) << Pt(d->extLine2Origin) << " b" << d->blockId << " s"
          << d->dimStyleId;
        break;
      }
      default:
        break;
    }
    out.push_back(s.str());
  }
  return out;
}

}  // namespace durvane::fixture
