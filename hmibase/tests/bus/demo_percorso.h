#pragma once
// machine/CNC/DEMO.PRG as `isopath` prints it (server/iso/testing/data/isopath/DEMO.txt, which the
// isopath tests hold to the program): the lines of its elements and the end points in the X-Y
// plane of those that move in it, in order, its end last (its output points are no elements). The
// views must agree with that output, not with a second list kept by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <list>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hmibase/grafica_2d_fresa.h"

namespace tavix::testing {

struct PercorsoDemo {
  std::vector<std::pair<double, double>> punti;  // X-Y end points of the plane moves
  std::set<int> righe;                           // DEMO.PRG's lines with an element, from 1
};

inline PercorsoDemo LeggiPercorsoDemo() {
  PercorsoDemo demo;
  std::ifstream file(VELOMARCH_ISOPATH_DEMO);
  std::string riga;
  double x = 0.0, y = 0.0;
  bool primo = true;
  while (std::getline(file, riga)) {
    if (riga.empty() || riga[0] == ';') continue;
    std::istringstream campi(riga);
    int linea = 0;
    std::string codice;
    if (!(campi >> linea >> codice)) continue;
    if (codice == "OUT") continue;  // an output point a line switches: no element
    demo.righe.insert(linea);
    double nx = x, ny = y;
    for (std::string parola; campi >> parola;) {
      if (parola[0] == 'X') nx = std::atof(parola.c_str() + 1);
      if (parola[0] == 'Y') ny = std::atof(parola.c_str() + 1);
    }
    // The origin line places the head; a move along Z alone draws nothing in the plane.
    if (codice != "O" && (primo || std::fabs(nx - x) > 1e-9 || std::fabs(ny - y) > 1e-9)) {
      demo.punti.emplace_back(nx, ny);
      primo = false;
    }
    x = nx;
    y = ny;
  }
  return demo;
}

inline const PercorsoDemo& PercorsoDemoIsopath() {
  static const PercorsoDemo demo = LeggiPercorsoDemo();
  return demo;
}

inline const std::vector<std::pair<double, double>>& PuntiDemo() {
  return PercorsoDemoIsopath().punti;
}

// How many of the points the layer's elements end at, in order.
inline size_t PuntiRaggiunti(const std::list<ElementoPercorso>& livello,
                             const std::vector<std::pair<double, double>>& punti) {
  size_t prossimo = 0;
  for (const ElementoPercorso& e : livello) {
    if (prossimo < punti.size() && std::fabs(e.e - punti[prossimo].first) < 1e-3 &&
        std::fabs(e.f - punti[prossimo].second) < 1e-3)
      ++prossimo;
  }
  return prossimo;
}

// How many of DEMO.PRG's end points the layer's elements end at, in order.
inline size_t PuntiDemoRaggiunti(const std::list<ElementoPercorso>& livello) {
  const std::vector<std::pair<double, double>>& punti = PuntiDemo();
  // An unread file would make every count agree.
  if (punti.size() < 2) ADD_FAILURE() << "no DEMO toolpath in " << VELOMARCH_ISOPATH_DEMO;
  return PuntiRaggiunti(livello, punti);
}

}  // namespace tavix::testing
