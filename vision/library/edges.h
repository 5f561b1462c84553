#pragma once
// The Gaussian masks of the Canny edge image.

namespace pixora {

// The smoothing taps gau and derivative taps dgau (room for 20 each) of a Gaussian of sigma;
// returns their count, 0 for sigma 0 or below.
int GaussianTaps(double sigma, double* gau, double* dgau);

}  // namespace pixora
