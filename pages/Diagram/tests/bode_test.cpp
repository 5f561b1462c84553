// The oscilloscope's maths: the spectrum against a direct DFT, the label texts, the trace
// windows, the derived traces and the scaling, and the trace file's round trip.
#include "pages/Diagram/bode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <random>

#include "pages/Diagram/grafici.h"
#include "pages/Diagram/traccia_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace diagramma {
namespace {

Campioni Record(std::vector<double> x, std::vector<double> t = {}, std::vector<double> c = {}) {
  Campioni s;
  s.n = x.size();
  t.resize(s.n), c.resize(s.n);
  s.x = std::move(x), s.t = std::move(t), s.c = std::move(c);
  return s;
}

// The spectrum of the derived trace by the definition, point by point.
std::vector<std::complex<double>> Dft(const std::vector<double>& in) {
  const size_t n = in.size();
  std::vector<std::complex<double>> out(n / 2 + 1);
  for (size_t k = 0; k <= n / 2; ++k)
    for (size_t i = 0; i < n; ++i)
      out[k] += in[i] * std::polar(1.0, -2 * M_PI * static_cast<double>(k * i % n) / n);
  return out;
}

TEST(Bode, EqualsADirectDftForEvenAndOddLengths) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> value(-50, 50);
  for (size_t n : {1000u, 999u}) {
    std::vector<double> x(n), t(n), c(n);
    for (size_t i = 0; i < n; ++i) x[i] = value(random), t[i] = value(random), c[i] = value(random);
    const Campioni s = Record(x, t, c);
    for (int sel = 0; sel < kTracce; ++sel) {
      const std::vector<std::complex<double>> atteso = Dft(IngressoBode(s, n, 0.001, sel));
      const std::vector<double> modulo = CalcolaBode(s, n, 0.001, 2, sel);
      const std::vector<double> fase = CalcolaBode(s, n, 0.001, 1, sel);
      ASSERT_EQ(modulo.size(), n / 2 + 1);
      for (size_t k = 0; k <= n / 2; ++k) {
        const double db = 20 * std::log10(std::abs(atteso[k]));
        EXPECT_NEAR(modulo[k], db, 1e-9 * std::fabs(db) + 1e-9) << n << " " << sel << " " << k;
        // The points without an imaginary part (0, and n/2 of an even n) are 0 or 180.
        const bool reale = k == 0 || (n % 2 == 0 && k == n / 2);
        const double gradi =
            std::atan2(reale ? 0.0 : atteso[k].imag(), atteso[k].real()) * 180 / M_PI;
        EXPECT_NEAR(fase[k], gradi, 1e-9 * 180) << n << " " << sel << " " << k;
      }
    }
  }
}

TEST(Bode, KnownSpectraAndAZeroPoint) {
  const Campioni costante = Record({3, 3, 3, 3});
  EXPECT_DOUBLE_EQ(CalcolaBode(costante, 4, 0.001, 2, 0)[0], 20 * std::log10(12.0));
  EXPECT_EQ(CalcolaBode(costante, 4, 0.001, 1, 0)[0], 0.0);
  // No magnitude at the other points: floored, never minus infinity.
  EXPECT_EQ(CalcolaBode(costante, 4, 0.001, 2, 0)[1], kDecibelMinimo);
  const Campioni alterna = Record({1, -1, 1, -1});
  EXPECT_DOUBLE_EQ(CalcolaBode(alterna, 4, 0.001, 2, 0)[2], 20 * std::log10(4.0));
  EXPECT_EQ(CalcolaBode(alterna, 4, 0.001, 1, 0)[2], 0.0);
  EXPECT_EQ(CalcolaBode(alterna, 4, 0.001, 2, 0)[0], kDecibelMinimo);
  // A record too short for its difference: the derived element is 0.
  EXPECT_EQ(IngressoBode(Record({5}), 1, 0.001, 3), std::vector<double>{0.0});
  EXPECT_EQ(IngressoBode(Record({5, 6}), 2, 0.001, 4), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(IngressoBode(Record({0, 1, 3}), 3, 0.5, 3), (std::vector<double>{120, 240, 240}));
}

TEST(Bode, LabelTexts) {
  struct Caso {
    std::string testo, atteso;
  } casi[] = {
      {TestoSemplice(2.0, 3), "2"},
      {TestoSemplice(2.5, 3), "2.500"},
      {TestoSemplice(123456.7, 2), "123457"},
      {FormatLabelNumber(1234.5678, 5), "1234.568"},
      {FormatLabelNumber(-0.25, 2), "-0.25"},
      {FormatLabelNumber(1.5e7, 2), "1.5E+07"},
      {FormatLabelNumber(2.5e-5, 6), "2.5E-05"},
      {TestoTempo(250, 0, 0.001), "250ms"},
      // Point k of n samples lies at k / (n dt) Hz: 40 of 1000 at 1 ms is 40 Hz, of 2000 20 Hz.
      {TestoFrequenza(40, 0, 1000, 0.001), "40Hz"},
      {TestoFrequenza(40, 0, 2000, 0.001), "20Hz"},
      {TestoFrequenza(25, 1, 1000, 0.0005), "50Hz"},
  };
  for (const Caso& c : casi) EXPECT_EQ(c.testo, c.atteso);
}

TEST(TraceCharts, Windows) {
  struct Caso {
    Finestra w;
    size_t inizio, fine;
    bool vuota;
  } casi[] = {
      {FinestraTempo(1000, 0.001, 100, 300), 100, 300, false},
      {FinestraTempo(1001, 0.001, 100, 5000), 100, 1000, false},  // the end at n, made even
      {FinestraTempo(1000, 0.001, 300, 100), 0, 1000, false},     // da >= a: the whole record
      {FinestraTempo(1000, 0.001, 300, 300), 0, 1000, false},
      {FinestraFrequenza(2000, 0.001, 0, 2000), 0, 1000, false},  // 1001 points made even
      {FinestraFrequenza(1000, 0.001, 10, 100), 10, 100, false},  // hertz = points at 1 s
      {FinestraFrequenza(2000, 0.001, 10, 100), 20, 200, false},
      {FinestraTempo(1, 0.001, 0, 2000), 0, 0, true},
  };
  for (const Caso& c : casi) {
    EXPECT_EQ(c.w.inizio, c.inizio);
    EXPECT_EQ(c.w.fine, c.fine);
    EXPECT_EQ(c.w.vuota, c.vuota);
  }
}

TEST(TraceCharts, DerivedTracesAndTheAveragingWindow) {
  // x = i^2 at dt 1: forward velocity 2s - 1 (x 60), second differences 2.
  std::vector<double> x(20);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<double>(i * i);
  const Campioni s = Record(x, x);
  const Finestra w = FinestraPunti(20, 0, 20);
  const std::vector<double> v = ValoriTempo(s, 20, 1.0, 3, w, 1);
  EXPECT_EQ(v[1], 60.0);
  EXPECT_EQ(v[0], v[1]);
  EXPECT_EQ(v[5], 9 * 60.0);
  const std::vector<double> a = ValoriTempo(s, 20, 1.0, 4, w, 1);
  EXPECT_EQ(a[2], 2.0);
  EXPECT_EQ(a[0], 2.0);
  EXPECT_EQ(a[19], 2.0) << "no sample follows: the previous mean";
  // A cubic: the averaged second differences; near the end fewer fresh values, the rest the
  // previous mean.
  std::vector<double> cubo(20);
  for (size_t i = 0; i < cubo.size(); ++i) cubo[i] = static_cast<double>(i * i * i);
  const Campioni sc = Record(cubo);
  auto seconda = [&](long i) { return (cubo[i] - cubo[i - 1]) - (cubo[i - 1] - cubo[i - 2]); };
  const std::vector<double> m = ValoriTempo(sc, 20, 1.0, 4, w, 5);
  EXPECT_DOUBLE_EQ(m[2], (seconda(2) + seconda(3) + seconda(4) + seconda(5) + seconda(6)) / 5);
  const double prima = m[16];
  EXPECT_DOUBLE_EQ(m[17], (seconda(17) + seconda(18) + 3 * prima) / 5);
  for (long media : {0L, -3L, 1000000L}) {
    const std::vector<double> r = ValoriTempo(sc, 20, 1.0, 4, w, media);
    for (double valore : r) EXPECT_TRUE(std::isfinite(valore)) << media;
  }
}

TEST(TraceCharts, Scaling) {
  const std::vector<double> comando = {-3, 1, 0.5};
  std::array<const std::vector<double>*, kTracce> soloComando{};
  soloComando[5] = &comando;
  Scala r = Scalatura(soloComando);
  EXPECT_EQ(r.fattori[5], 1.0);
  EXPECT_DOUBLE_EQ(r.yMin, -3.3);
  EXPECT_DOUBLE_EQ(r.yMax, 3.3);

  const std::vector<double> posizione = {-10, 0, 10}, errore = {0.01, -0.005, 0};
  std::array<const std::vector<double>*, kTracce> pos{};
  pos[0] = &posizione, pos[2] = &errore;
  r = Scalatura(pos);
  EXPECT_EQ(r.fattori[0], 1.0);
  EXPECT_DOUBLE_EQ(r.fattori[2], 1000.0);

  // An error all 0 beside moving positions: factor 1, finite scale.
  const std::vector<double> zero(3, 0.0);
  pos[2] = &zero;
  r = Scalatura(pos);
  EXPECT_EQ(r.fattori[2], 1.0);
  EXPECT_DOUBLE_EQ(r.yMax, 11.0);
  // A chart all 0: the band -1 .. 1.
  std::array<const std::vector<double>*, kTracce> nulla{};
  nulla[0] = &zero;
  r = Scalatura(nulla);
  EXPECT_EQ(r.fattori[0], 1.0);
  EXPECT_DOUBLE_EQ(r.yMin, -1.1);
  EXPECT_DOUBLE_EQ(r.yMax, 1.1);
  EXPECT_FALSE(Scalatura({}).scala);
}

TEST(TraceFile, SaveAndLoadBackAndBadLines) {
  win32::testing::TempFolder folder;
  const std::string path = folder.File("grafico.txt");
  Campioni s = Record({1.25, -2.5, 1.0 / 3}, {1.5, -2.25, 2.0 / 3}, {0.125, 7, -1.5});
  ASSERT_TRUE(SalvaTraccia(path, s));
  const std::string testo = win32::testing::TempFolder::Read(path);
  EXPECT_EQ(testo.substr(0, 45), "N PosizioneReale PosizioneTeorica Comando\r\n1\t");
  Campioni letti;
  ASSERT_TRUE(CaricaTraccia(path, &letti));
  ASSERT_EQ(letti.n, 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(letti.x[i], s.x[i], 1e-15);
    EXPECT_NEAR(letti.t[i], s.t[i], 1e-15);
    EXPECT_NEAR(letti.c[i], s.c[i], 1e-5);
  }
  struct Caso {
    std::string testo;
    size_t n;
    double ultimoComando;
  } casi[] = {
      {"N PosizioneReale PosizioneTeorica Comando\r\n", 0, 0},
      // Three fields leave the sample open; the next digit line overwrites it.
      {"12 1.5 2.5\r\n13 4 5 6\r\n", 1, 6},
      {" 1 2 3 4\r\n-1 2 3 4\r\nx 1 2 3\r\n", 0, 0},
      // The last line without a line end keeps its last digit.
      {"6\t1 2 3\r\n7\t1.25 2.5 3.75", 2, 3.75},
      {"1 2 3 4 " + std::string(300, '5') + "\r\n2 1 1 9\r\n", 1, 9},
  };
  for (const Caso& c : casi) {
    std::ofstream(path, std::ios::binary) << c.testo;
    Campioni l;
    ASSERT_TRUE(CaricaTraccia(path, &l));
    EXPECT_EQ(l.n, c.n) << c.testo.substr(0, 40);
    if (c.n) EXPECT_EQ(l.c[c.n - 1], c.ultimoComando) << c.testo.substr(0, 40);
  }
  std::string lungo;
  for (int i = 1; i <= 12000; ++i)
    lungo += std::to_string(i) + " 1 2 " + std::to_string(i) + "\r\n";
  std::ofstream(path, std::ios::binary) << lungo;
  Campioni l;
  ASSERT_TRUE(CaricaTraccia(path, &l));
  EXPECT_EQ(l.n, 10000u);
  EXPECT_EQ(l.c[9999], 10000);
  Campioni intatti = s;
  EXPECT_FALSE(CaricaTraccia(folder.File("nessuno.txt"), &intatti));
  EXPECT_EQ(intatti.n, 3u);
}

}  // namespace
}  // namespace diagramma
