#pragma once
// The records of the frequency-domain family, freed by closeFFT2 and by the last close.
#include <optional>

namespace pixora {

constexpr int kFftRecordCount = 16;

void FreeFftRecords();

// A record's spectrum: rows x (columns / 2 + 1) complex values, (re, im) pairs, row-major.
struct FftView {
  int rows = 0;
  int columns = 0;
  const double* spectrum = nullptr;
};
std::optional<FftView> ViewFft(int handle);

}  // namespace pixora
