// isopath's whole process on a 100000-block CNC program of lines and arcs under G41 (fixed
// seed, a tool of radius 2 from the sample machine's table): the program started, run to its
// end and printed, blocks per second (the program's blocks over the process's wall time, from
// its spawn to its exit), best of five. The reference in the same run is the iso benchmark's
// block path on the same file in process (LoadIsoProgramCnc, then ReadNextBlockCnc until the
// program ends: each block read, parsed, prepared and compensated), rounds taken in turn with
// isopath's. The ratio is the block path's rate over isopath's.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/win32/lock.h"
#include "server/bench/iso_bench_program.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/records/server_globals.h"

extern char** environ;

namespace {

constexpr double kToolRadius = 2.0;  // T2 of the sample machine's tool.dat
constexpr double kPi = 3.14159265358979323846;

// Passes over a 100 x 240 mm field under G41, each entered and left with G40 between them:
// rows of short lines and shallow arcs (1 to 2 mm; arcs of radius 10 to 20 by their absolute
// centre, the dialect's default) that wander a little about their row, joined by half circles
// of radius 6, so that the offset path never crosses itself and every block runs.
void WriteProgram(const std::string& path) {
  std::mt19937 rng(20261219u);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::ofstream out(path, std::ios::binary);
  out << "T2 M6\r\nG0 X0 Y0 Z0\r\n";
  char line[128];
  const auto put = [&](const char* text) { out << text; };
  int written = 0;
  double x = 0.0;
  double y = 0.0;
  double heading = 0.0;  // of the travel, radians
  double rowY = 0.0;
  int direction = 1;  // +X or -X
  const auto arc = [&](double radius, double sweep, const char* feed) {
    // From (x, y) along heading, turning left for a positive sweep.
    const double side = sweep >= 0.0 ? 1.0 : -1.0;
    const double cx = x - side * radius * std::sin(heading);
    const double cy = y + side * radius * std::cos(heading);
    const double end = std::atan2(y - cy, x - cx) + sweep;
    x = cx + radius * std::cos(end);
    y = cy + radius * std::sin(end);
    heading += sweep;
    std::snprintf(line, sizeof line, "G%d X%.4f Y%.4f I%.4f J%.4f%s\r\n", side > 0 ? 3 : 2, x, y,
                  cx, cy, feed);
    put(line);
  };
  while (written < bench_support::kIsoBenchBlocks) {
    x = 0.0;
    y = rowY = 0.0;
    heading = 0.0;
    direction = 1;
    put("G0 X0 Y0\r\nG41 G1 X1 Y0 F1000\r\n");
    x = 1.0;
    for (int row = 0; row < 20 && written < bench_support::kIsoBenchBlocks; ++row) {
      while (written < bench_support::kIsoBenchBlocks && (direction > 0 ? x < 100.0 : x > 0.0)) {
        // Back towards the row, by at most 10 degrees a block.
        const double along = direction > 0 ? 0.0 : kPi;
        const double off = std::remainder(heading - along, 2.0 * kPi);
        const double wanted = std::clamp(-direction * (y - rowY) * 0.3, -0.4, 0.4);
        const double turn =
            std::clamp(wanted - off + (unit(rng) - 0.5) * 0.2, -kPi / 18.0, kPi / 18.0);
        const char* feed = written % 16 == 0 ? " F1200" : "";
        if (written % 4 == 3 && std::fabs(turn) > 0.01) {
          arc(10.0 + 10.0 * unit(rng), turn, feed);
        } else {
          heading += turn;
          const double length = 1.0 + unit(rng);
          x += length * std::cos(heading);
          y += length * std::sin(heading);
          std::snprintf(line, sizeof line, "G1 X%.4f Y%.4f%s\r\n", x, y, feed);
          put(line);
        }
        ++written;
      }
      // The half circle to the next row, left at the +X end and right at the -X end.
      arc(6.0, direction > 0 ? kPi : -kPi, "");
      ++written;
      rowY += 12.0;
      direction = -direction;
    }
    put("G40 G1 X-10 Y0\r\n");
    written += 2;
  }
  out << "M30\r\n";
}

int64_t BlockPath() { return bench_support::RunIsoBlockPath(kToolRadius); }

// One isopath process on the sample machine and the program, its toolpath into out; its exit
// code, -1 when it did not run.
int RunIsopath(const std::string& program, const std::string& out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> words{ISOPATH_PROGRAM, VELOMARCH_MACHINE_DIR, program, "cnc"};
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int code = -1;
  if (posix_spawn(&pid, ISOPATH_PROGRAM, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) code = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  return code;
}

int64_t CountLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  int64_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

}  // namespace

int main() {
  win32::RegistryStore* registry = nullptr;
  std::string folder;
  // The iso benchmark's scratch machine for the block path, with this program in place of its
  // own; isopath takes the program from there onto its copy of the sample machine.
  if (!bench_support::SetUpIsoBenchMachine("/tmp/velomarch_isopath_XXXXXX", 0, &registry,
                                           &folder)) {
    return 1;
  }
  const std::string program = folder + "/CNC/BENCH.PRG";
  WriteProgram(program);
  const std::string out = folder + "/toolpath.txt";

  int64_t blocks = BlockPath();  // warm: the pools and the file cache
  if (blocks < bench_support::kIsoBenchBlocks) {
    std::fprintf(stderr, "isopath: the block path gave %lld blocks, not %d\n",
                 static_cast<long long>(blocks), bench_support::kIsoBenchBlocks);
    return 1;
  }
  // isopath must run the program to its end and print an element for each block.
  if (const int code = RunIsopath(program, out); code != 0) {
    std::fprintf(stderr, "isopath: exited with %d on the program\n", code);
    return 1;
  }
  const int64_t printed = CountLines(out);
  if (printed < bench_support::kIsoBenchBlocks) {
    std::fprintf(stderr, "isopath: printed %lld lines for %d blocks\n",
                 static_cast<long long>(printed), bench_support::kIsoBenchBlocks);
    return 1;
  }

  int64_t processBlocks = 0;
  const auto isopath = [&]() -> int64_t { return RunIsopath(program, out) == 0 ? blocks : -1; };
  const bench_support::RatesInTurn rates =
      bench_support::BestRatesInTurn(5, isopath, &processBlocks, BlockPath, &blocks);
  std::printf("blocks: %lld, printed lines: %lld\n", static_cast<long long>(blocks),
              static_cast<long long>(printed));
  std::printf("isopath: %.0f vs %.0f = ratio %.2f\n", rates.a, rates.b,
              rates.a > 0 ? rates.b / rates.a : 0.0);
  win32::SetCurrentRegistry(nullptr);
  delete registry;
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  return 0;
}
