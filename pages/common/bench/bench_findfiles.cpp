// RicercaFile with a 12-character text over a generated tree of 10 000 part programs (*.PRG,
// 200 MB, read once before the rounds so that both sides read from the page cache) against
// `grep -rilF` on the same tree, in rounds taken in turn. A tenth of the programs hold the
// text near their end; the others are read whole by both.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "pages/common/ricerca_file.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRounds = 5;
constexpr int kFolders = 100, kFilesPerFolder = 100;
constexpr size_t kFileBytes = 20 * 1024;
constexpr const char* kText = "M98 P7345 L2";  // 12 characters

double MedianOf(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

double Ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void Generate(const fs::path& root) {
  std::mt19937 random(20261220);
  std::uniform_real_distribution<double> coordinate(-500, 500);
  for (int f = 0; f < kFolders; ++f) {
    const fs::path folder = root / ("D" + std::to_string(f));
    fs::create_directories(folder);
    for (int i = 0; i < kFilesPerFolder; ++i) {
      std::string text;
      for (int n = 10; text.size() < kFileBytes - 64; n += 10) {
        char line[80];
        std::snprintf(line, sizeof line, "N%d G01 X%.3f Y%.3f F2000\r\n", n, coordinate(random),
                      coordinate(random));
        text += line;
      }
      if (i % 10 == 0) text += std::string("m98 p7345 l2\r\n");  // another case: found all the same
      std::ofstream(folder / ("P" + std::to_string(i) + ".PRG"), std::ios::binary) << text;
    }
  }
}

int Grep(const fs::path& root) {
  const std::string command = "grep -rilF -- '" + std::string(kText) + "' '" + root.string() +
                              "' | wc -l > '" + root.string() + ".count'";
  if (std::system(command.c_str()) != 0) return -1;
  int count = -1;
  std::ifstream(root.string() + ".count") >> count;
  return count;
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "findfiles_XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  const fs::path root = pattern;
  Generate(root / "tree");
  OpzioniRicerca request;
  request.cartellaBase = (root / "tree").string();
  request.maschera = "**.PRG*";
  request.sottocartelle = 1;
  request.opzioni = OpzioniRicerca::kAttributi | OpzioniRicerca::kTesto;
  request.attributi = OpzioniRicerca::kAttributoArchivio;
  request.testo = kText;
  RicercaFile search;
  // Both read the tree once before the rounds.
  const int ours = search.Cerca(request), theirs = Grep(root / "tree");
  std::printf("found %d, grep %d of %d files\n", ours, theirs, kFolders * kFilesPerFolder);
  int status = ours == theirs && ours == kFolders * kFilesPerFolder / 10 ? 0 : 1;
  std::vector<double> oursMs, theirsMs;
  for (int round = 0; round < kRounds; ++round) {
    auto start = std::chrono::steady_clock::now();
    search.CancellaRisultati();
    search.Cerca(request);
    oursMs.push_back(Ms(start));
    start = std::chrono::steady_clock::now();
    Grep(root / "tree");
    theirsMs.push_back(Ms(start));
    std::printf("round %d: RicercaFile %.1f ms, grep -rilF %.1f ms\n", round + 1, oursMs.back(),
                theirsMs.back());
  }
  std::error_code error;
  fs::remove_all(root, error);
  fs::remove(root.string() + "/tree.count", error);
  const double a = MedianOf(oursMs), b = MedianOf(theirsMs);
  std::printf("findfiles: %.1f ms vs %.1f ms = ratio %.2f\n", a, b, a / b);
  return status;
}
