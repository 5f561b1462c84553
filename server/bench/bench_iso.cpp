// The CNC block path: a program of 100000 short G1 blocks (fixed seed; 0.5 mm steps turning
// by up to 30 degrees, some F) under G41 with a tool radius of 2, so that every block passes
// the tool-radius compensation, started with LoadIsoProgramCnc and read with
// ReadNextBlockCnc until the program ends: each block read, parsed, prepared and compensated,
// restart-block writing on, as the CNC thread reads them. The reference in the same run is
// the bare read of the same file through the same program-file layer, split at its line ends
// into a fixed buffer, its rounds taken in turn with the block path's (best of five each). Also
// counts heap allocations per block once warm.
#include <cstdint>
#include <cstdio>

#include "platform/bench/allocation_counter.h"
#include "platform/win32/lock.h"
#include "platform/win32/program_file.h"
#include "server/bench/iso_bench_program.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/cnc/cnc_block_reader.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/records/server_globals.h"

namespace {

constexpr double kToolRadius = 2.0;

int64_t BlockPath() { return bench_support::RunIsoBlockPath(kToolRadius); }

// The reference: the same file's lines through the program-file layer into a fixed buffer.
int64_t BareSplit() {
  const int32_t file = win32::OpenProgramFile(bench_support::kIsoBenchProgram);
  if (file == win32::kNoProgramFile) return -1;
  char chunk[4096];
  char line[kIsoLineChars];
  int length = 0;
  int64_t lines = 0;
  int64_t offset = 0;
  for (;;) {
    const int32_t n = win32::ReadProgramFile(file, offset, chunk, sizeof chunk);
    if (n <= 0) break;
    offset += n;
    for (int32_t i = 0; i < n; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        line[length] = '\0';
        ++lines;
        length = 0;
      } else if (c != '\r' && length < kIsoLineChars - 1) {
        line[length++] = c;
      }
    }
    asm volatile("" : : "r"(line) : "memory");
  }
  (void)win32::CloseProgramFile(file);
  return lines;
}

}  // namespace

int main() {
  win32::RegistryStore* registry = nullptr;
  if (!bench_support::SetUpIsoBenchMachine("/tmp/velomarch_iso_XXXXXX", 0, &registry)) return 1;
  int64_t blocks = BlockPath();  // warm: the pools and the file cache
  if (blocks < bench_support::kIsoBenchBlocks) {
    std::fprintf(stderr, "iso: the program gave %lld blocks, not %d\n",
                 static_cast<long long>(blocks), bench_support::kIsoBenchBlocks);
    return 1;
  }
  const uint64_t before = bench_support::AllocationCount();
  blocks = BlockPath();
  const double allocations =
      static_cast<double>(bench_support::AllocationCount() - before) / static_cast<double>(blocks);

  int64_t lines = 0;
  const bench_support::RatesInTurn rates =
      bench_support::BestRatesInTurn(5, BlockPath, &blocks, BareSplit, &lines);
  const double blockRate = rates.a;
  const double lineRate = rates.b;
  std::printf("blocks: %lld, lines: %lld, allocations per block: %.3f\n",
              static_cast<long long>(blocks), static_cast<long long>(lines), allocations);
  std::printf("iso: %.0f vs %.0f = ratio %.2f\n", blockRate, lineRate,
              blockRate > 0 ? lineRate / blockRate : 0.0);
  win32::SetCurrentRegistry(nullptr);
  delete registry;
  return 0;
}
