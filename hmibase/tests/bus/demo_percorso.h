#pragma once
// machine/CNC/DEMO.PRG as the milling view draws it: its moves' end points in the X-Y plane
// outside the compensated square, in order, its end last.
#include <cmath>
#include <list>
#include <utility>
#include <vector>

#include "hmibase/grafica_2d_fresa.h"

namespace tavix::testing {

inline const std::vector<std::pair<double, double>> kPuntiDemo = {
    {20, 20}, {60, 20}, {80, 40}, {100, 20}, {110, 20}, {120, 10}, {20, 20}};

// How many of DEMO.PRG's end points the layer's elements end at, in order.
inline size_t PuntiDemoRaggiunti(const std::list<ElementoPercorso>& livello) {
  size_t prossimo = 0;
  for (const ElementoPercorso& e : livello) {
    if (prossimo < kPuntiDemo.size() && std::fabs(e.e - kPuntiDemo[prossimo].first) < 1e-3 &&
        std::fabs(e.f - kPuntiDemo[prossimo].second) < 1e-3)
      ++prossimo;
  }
  return prossimo;
}

}  // namespace tavix::testing
