// CNC line parser throughput: 100000 short G1/G2/G3 lines (N, X, Y, I/J or R, some F) from a
// fixed seed, held in memory, parsed by the full dialect as the block reader parses the
// block it executes (the record cleared, then the line parsed). The reference reads the
// same text with a plain tokenizer: blanks skipped, each letter taken, the number behind it
// read with std::from_chars into a small array. Also counts heap allocations per line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/bench/allocation_counter.h"
#include "server/config/expression_evaluator.h"
#include "server/config/global_variables.h"
#include "server/config/head_areas.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_line_parser_cnc.h"

namespace {

constexpr int kLines = 100000;
constexpr int16_t kHead = 0;

struct Line {
  char text[kIsoLineChars];
};

std::vector<Line>& Lines() {
  static std::vector<Line> lines;
  return lines;
}

std::string Coordinate(std::mt19937& rng) {
  const double value = static_cast<double>(static_cast<int>(rng() % 400000) - 200000) / 1000.0;
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

void PrepareLines() {
  std::mt19937 rng(20261216u);
  for (int i = 0; i < kLines; ++i) {
    const int motion = 1 + static_cast<int>(rng() % 3);
    std::string line = "N" + std::to_string(10 * (i + 1)) + " G" + std::to_string(motion) + " X" +
                       Coordinate(rng) + " Y" + Coordinate(rng);
    if (motion != 1) {
      if (rng() % 2 == 0) {
        line += " I" + Coordinate(rng) + " J" + Coordinate(rng);
      } else {
        line += " R" + std::to_string(1 + rng() % 50);
      }
    }
    if (rng() % 4 == 0) line += " F" + std::to_string(100 + rng() % 2000);
    Line stored{};
    std::memcpy(stored.text, line.c_str(), line.size() + 1);
    Lines().push_back(stored);
  }
}

bool ParserPass(IsoBlock& block) {
  bool all = true;
  for (Line& line : Lines()) {
    ClearIsoBlock(block);
    all &= ParseIsoLineCncMode1(line.text, block, 0, kHead) == 1;
    benchmark::DoNotOptimize(block);
  }
  return all;
}

// The reference: letter and number pairs into a small array.
struct Token {
  char letter;
  double value;
};

int TokenizeLine(const char* text, Token (&tokens)[16]) {
  int count = 0;
  const char* p = text;
  const char* end = text + std::strlen(text);
  while (p < end) {
    if (*p == ' ' || *p == '\t') {
      ++p;
      continue;
    }
    const char letter = *p++;
    double value = 0.0;
    const auto result = std::from_chars(p, end, value);
    if (result.ec == std::errc()) p = result.ptr;
    if (count < 16) tokens[count++] = {letter, value};
  }
  return count;
}

void TokenizerPass() {
  Token tokens[16];
  for (const Line& line : Lines()) {
    benchmark::DoNotOptimize(TokenizeLine(line.text, tokens));
    benchmark::DoNotOptimize(tokens);
  }
}

void BM_Parser(benchmark::State& state) {
  IsoBlock block{};
  for (auto _ : state) {
    if (!ParserPass(block)) state.SkipWithError("a line did not parse");
  }
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_Parser)->Unit(benchmark::kMillisecond);

void BM_Tokenizer(benchmark::State& state) {
  for (auto _ : state) TokenizerPass();
  state.SetItemsProcessed(state.iterations() * kLines);
}
BENCHMARK(BM_Tokenizer)->Unit(benchmark::kMillisecond);

// Items per second of each run; colours only on a terminal, so that the last line starts
// with the benchmark's name in a pipe.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  RateReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end() && !run.error_occurred)
        rates[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  PrepareHeadAreas();
  SetExpressionGlobals(GlobalVariables, kHighestGlobalVariable);
  PrepareLines();
  IsoBlock block{};
  ParserPass(block);  // warm

  const uint64_t before = bench_support::AllocationCount();
  ParserPass(block);
  const double allocations =
      static_cast<double>(bench_support::AllocationCount() - before) / kLines;

  benchmark::Initialize(&argc, argv);
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double parser = reporter.rates["BM_Parser"];
  const double tokenizer = reporter.rates["BM_Tokenizer"];
  std::printf("lines: %d, allocations per line: %.2f\n", kLines, allocations);
  std::printf("isoparse: %.0f vs %.0f = ratio %.2f\n", parser, tokenizer,
              parser > 0 ? tokenizer / parser : 0.0);
  return 0;
}
