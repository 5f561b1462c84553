// FFT2, iFFT2 and closeFFT2 on a 512 x 512 rectangle against the FFTW calls they make done
// bare on the same data: allocate, both plans in estimate mode, both transforms, destroy.
// Rounds alternate; the medians are compared. The line before the last shows FFTW with its
// plans made once.
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "vision/library/bench/rounds.h"
#include "vision/library/pixora.h"

namespace {

constexpr int kSide = 512;
constexpr int kSpectrum = kSide * (kSide / 2 + 1);

}  // namespace

int main() {
  constexpr int kWidth = 1024, kHeight = 768, kRounds = 41;
  uint8_t* buffer = nullptr;
  if (OpenCPixora(kWidth, kHeight, &buffer, 0, nullptr) != 1) return 1;
  for (int i = 0; i < kWidth * kHeight; ++i) buffer[i] = static_cast<uint8_t>(i * 37 + i / kWidth);
  std::vector<double> source(kSide * kSide);
  // The rectangle FFT2 reads: its corner (-300, 300) is column 212, picture row 84.
  for (int i = 0; i < kSide; ++i) {
    for (int j = 0; j < kSide; ++j)
      source[i * kSide + j] = buffer[(kHeight - 1 - (84 + i)) * kWidth + 212 + j];
  }
  auto ours = [&] {
    int handle = 0;
    FFT2(-300, 300, kSide, kSide, &handle, 0);
    iFFT2(handle);
    closeFFT2(handle);
  };
  auto bare = [&] {
    double* in = fftw_alloc_real(kSide * kSide);
    fftw_complex* spectrum = fftw_alloc_complex(kSpectrum);
    double* out = fftw_alloc_real(kSide * kSide);
    fftw_plan forward = fftw_plan_dft_r2c_2d(kSide, kSide, in, spectrum, FFTW_ESTIMATE);
    fftw_plan backward = fftw_plan_dft_c2r_2d(kSide, kSide, spectrum, out, FFTW_ESTIMATE);
    std::copy(source.begin(), source.end(), in);
    fftw_execute(forward);
    fftw_execute(backward);
    fftw_destroy_plan(forward);
    fftw_destroy_plan(backward);
    fftw_free(in);
    fftw_free(spectrum);
    fftw_free(out);
  };
  double* in = fftw_alloc_real(kSide * kSide);
  fftw_complex* spectrum = fftw_alloc_complex(kSpectrum);
  double* out = fftw_alloc_real(kSide * kSide);
  fftw_plan forward = fftw_plan_dft_r2c_2d(kSide, kSide, in, spectrum, FFTW_ESTIMATE);
  fftw_plan backward = fftw_plan_dft_c2r_2d(kSide, kSide, spectrum, out, FFTW_ESTIMATE);
  auto planned = [&] {
    std::copy(source.begin(), source.end(), in);
    fftw_execute(forward);
    fftw_execute(backward);
  };
  std::vector<double> plannedNs;
  const pixora::bench::Medians medians = pixora::bench::AlternatingRounds(
      kRounds, ours, bare, [&] { plannedNs.push_back(pixora::bench::Ns(planned)); });
  fftw_destroy_plan(forward);
  fftw_destroy_plan(backward);
  fftw_free(in);
  fftw_free(spectrum);
  fftw_free(out);
  CloseCPixora(0);
  const double a = medians.ours, b = medians.theirs;
  std::printf(
      "fft: FFT2 + iFFT2 + closeFFT2 on 512 x 512 against bare FFTW, plans each time (target at "
      "least 0.7)\n");
  std::printf("fft: FFTW with plans made once %.0f ns\n", pixora::bench::Median(plannedNs));
  std::printf("fft: %.0f vs %.0f = ratio %.3f\n", a, b, b / a);
  return 0;
}
