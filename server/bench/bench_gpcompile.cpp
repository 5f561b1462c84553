// OpenGpProgram of a 50 000-line automation program (labels, sections, comments, arguments):
// read, compiled into the store, one context made and freed, the program unloaded. Against a
// bare loop over the same file in 64 KiB reads that finds each line's label, '-', mnemonic
// and argument text and binary-searches the same table rows with memcmp. The last line
// compares milliseconds per program.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/bench/timing_reporter.h"
#include "platform/win32/lock.h"
#include "platform/win32/registry_store.h"
#include "server/bench/bench_folder.h"
#include "server/config/instruction_table.h"
#include "server/language/gp_compiler.h"
#include "server/language/program_store.h"
#include "server/process/layer_hooks.h"
#include "server/records/command_lists.h"
#include "server/records/list_header_pool.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

// A multiple of ten, so the ten-line cycle of ProgramText comes out whole: 40,000 of the 50,000
// lines carry a mnemonic to look up.
constexpr int kLines = 50000;
std::string g_hostProgram;
// Both counters run on over every pass of the bare loop, the library's trial runs included, so
// they are totals and not figures per program.
int64_t g_reads = 0;
int64_t g_found = 0;

// Every line ends in "\r\n", the last one too: the bare loop closes a line only at '\r'.
std::string ProgramText() {
  const char* mnemonics[] = {"MOV", "LET", "ADD", "JMP", "DIS", "EVW", "SDO", "WDI"};
  std::string text;
  for (int i = 1; i <= kLines; ++i) {
    switch (i % 10) {
      case 0:
        text += "PartProgram[ SECTION" + std::to_string(i) + " ]\r\n";
        break;
      case 3:
        text += "; a comment on the next step\r\n";
        break;
      case 5:
        // For i = 15 this gives "LABEL15 -WDI/G16, L(2+1):X": 15 % 8 picks WDI, and 15 % 999 + 1
        // keeps the G number within 1 to 999.
        text += "LABEL" + std::to_string(i) + " -" + mnemonics[i % 8] + "/G" +
                std::to_string(i % 999 + 1) + ", L(2+1):X\r\n";
        break;
      default:
        text += std::string("  -") + mnemonics[i % 8] + "/G1, " + std::to_string(i) +
                ", 0x1F ;note\r\n";
    }
  }
  return text;
}

void BM_OpenGpProgram(benchmark::State& state) {
  for (auto _ : state) {
    // Taken inside the loop, so the cost of the lock counts, and held until the program is
    // unloaded again.
    win32::Guard executive(ExecutiveLock());
    ExecutionContext* context = OpenGpProgram("C:\\BIG.PP", "BIG.PP");
    if (context == nullptr) {
      // SkipWithError only marks the run as failed; the return is what leaves the loop.
      state.SkipWithError("the program did not compile");
      return;
    }
    // The context goes before the programs it was opened on, and both go within the iteration, so
    // their release is timed too.
    FreeExecutionContext(context);
    UnloadAllGpPrograms();
  }
}

// The reference: the same reads and the same splitting and look-ups, nothing stored.
void BM_BareLoop(benchmark::State& state) {
  // Read once outside the timed loop, so the table must be loaded before the benchmarks run.
  const InstructionTableRow* rows = GpInstructionTable.Rows();
  const int32_t count = GpInstructionTable.RowCount();
  const size_t width = static_cast<size_t>(GpInstructionTable.CompareWidth());
  static char buffer[kGpReadBufferBytes];
  for (auto _ : state) {
    const int fd = ::open(g_hostProgram.c_str(), O_RDONLY);
    char line[kGpLineChars + 1];
    // Kept outside the read loop, so a line cut by the end of a buffer goes on with the next read.
    size_t stored = 0;
    auto lineDone = [&] {
      line[stored] = '\0';
      // Reset before the early return below, or a line without an instruction would run into the
      // next.
      stored = 0;
      const char* p = line;
      while (*p == ' ') ++p;
      while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '_') ++p;  // label
      while (*p == ' ') ++p;
      // Section and comment lines leave here: the label scan stops at '[' or ';', not at '-'.
      if (*p != '-') return;
      // Compared over width bytes, which must fit in these 24; a mnemonic shorter than three
      // characters is padded with spaces.
      char key[24] = {};
      size_t k = 0;
      for (++p; std::isalnum(static_cast<unsigned char>(*p)) && k < 23; ++p) key[k++] = *p;
      while (k < 3) key[k++] = ' ';
      // Steps over the '/', but stays on the terminator when the line ends at the mnemonic.
      // "-LET/G1, 1, 0x1F ;note" leaves "G1, 1, 0x1F ;note", of which strcspn measures the 12
      // characters before ';'.
      const char* arguments = *p != '\0' ? p + 1 : p;
      benchmark::DoNotOptimize(std::strcspn(arguments, ";["));
      // Bounds count from 1, hence rows[middle - 1], and an empty table skips the loop. The rows
      // must be in memcmp order over width bytes.
      int32_t low = 1, high = count;
      while (low <= high) {
        const int32_t middle = (low + high) / 2;
        const int order = std::memcmp(rows[middle - 1].name, key, width);
        if (order == 0) {
          ++g_found;
          break;
        }
        if (order < 0) {
          low = middle + 1;
        } else {
          high = middle - 1;
        }
      }
    };
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      // Counts the last read as well, the one that returns nothing and ends the pass.
      ++g_reads;
      if (got <= 0) break;
      for (ssize_t i = 0; i < got; ++i) {
        const char c = buffer[i];
        if (c == '\r') {
          lineDone();
        } else if (c != '\n' && stored < kGpLineChars) {
          // Characters past kGpLineChars are dropped, which leaves room for the terminator.
          line[stored++] = c;
        }
      }
    }
    ::close(fd);
  }
}

BENCHMARK(BM_OpenGpProgram)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLoop)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A writable array, as mkdtemp puts the final name in place of the X's.
  char folder[] = "/tmp/velomarch_gpcompile_XXXXXX";
  const std::string dir = bench_support::MakeBenchFolder(folder);
  if (dir.empty()) return 1;
  bench_support::CopyMachineFile(VELOMARCH_MACHINE_DIR, dir, "TabIstr.txt");
  g_hostProgram = dir + "/BIG.PP";
  // The temporary stream closes at the end of this statement, so the whole text is in the file
  // before anyone opens it.
  std::ofstream(g_hostProgram, std::ios::binary) << ProgramText();
  win32::RegistryStore registry(dir + "/registry.reg");
  // Must precede any "C:\\" path, since the registry maps that drive to the folder.
  win32::SetCurrentRegistry(&registry);
  InstallLayerHooks();  // as the start-up does
  InitListHeaderPool();
  InitRecordPools();
  CreateCommandLists();
  GpInstructionTable.Load("C:\\TabIstr.txt");

  // The compiler's own read count, for the line below.
  int32_t compilerReads = 0;
  {
    const int fd = ::open(g_hostProgram.c_str(), O_RDONLY);
    GpSourceReader reader(fd);
    char line[kGpLineChars + 1];
    int32_t offset = 0;
    // The lines themselves are not needed, only the reads it takes to reach the end.
    while (ReadGpLine(line, reader, &offset) != 0) {
    }
    compilerReads = reader.ReadCalls();
    ::close(fd);
  }

  benchmark::Initialize(&argc, argv);
  bench_support::TimingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  GpInstructionTable.Clear();
  DeleteRecordPools();
  FreeListHeaderPool();
  // Detached while the local registry object still exists.
  win32::SetCurrentRegistry(nullptr);
  bench_support::RemoveBenchFolder(dir, {"BIG.PP", "TabIstr.txt"});

  const double compileMs = reporter.Ns("BM_OpenGpProgram") / 1e6;
  const double referenceMs = reporter.Ns("BM_BareLoop") / 1e6;
  const double ratio = referenceMs > 0.0 ? compileMs / referenceMs : 0.0;
  // The compiler's reads are for one pass over the file, the reference's rows and reads for all
  // its passes together.
  std::printf("reads per program: %d (%d KiB buffer), reference found %lld rows in %lld reads\n",
              compilerReads, kGpReadBufferBytes / 1024, static_cast<long long>(g_found),
              static_cast<long long>(g_reads));
  std::printf("gpcompile: %.2f ms vs %.2f ms = ratio %.2f\n", compileMs, referenceMs, ratio);
  return 0;
}
