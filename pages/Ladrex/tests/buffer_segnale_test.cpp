// The trace's sample buffer: the resampling onto slots of the time scale, the gap filling,
// the ring's overflow, and ticks across the 32-bit counter's wrap.
#include "pages/Ladrex/buffer_segnale.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<double> Svuota(CBufferSegnale& b) {
  std::vector<double> out;
  double v = 0.0;
  while (b.Estrai(&v)) out.push_back(v);
  return out;
}

TEST(BufferSegnale, SamplesLandOnTheirSlotsWithTheSkippedOnesFilled) {
  CBufferSegnale b;
  b.Stato(900, 900, 0, 0.0, 50);
  // Slots 2, 2, 2, 4, 8.
  const std::vector<double> valori = {1.0, 2.0, 3.0, 4.0, 5.0};
  const std::vector<uint32_t> tick = {1000, 1010, 1020, 1100, 1300};
  b.AggiungiCampioni(valori, tick);
  EXPECT_EQ(Svuota(b), (std::vector<double>{0.0, 1.0, 1.0, 4.0, 4.0, 4.0, 4.0, 5.0}));
}

TEST(BufferSegnale, AGapFillsModulo650Slots) {
  struct Caso {
    unsigned slot;
    size_t copie;
  };
  for (const Caso c : {Caso{650, 0}, Caso{651, 0}, Caso{652, 1}, Caso{3, 2}}) {
    SCOPED_TRACE(c.slot);
    CBufferSegnale b;
    b.Stato(0, 0, 0, 7.0, 10);
    const double v = 9.0;
    const uint32_t t = c.slot * 10;
    b.AggiungiCampioni({&v, 1}, {&t, 1});
    std::vector<double> atteso(c.copie, 7.0);
    atteso.push_back(9.0);
    EXPECT_EQ(Svuota(b), atteso);
  }
}

TEST(BufferSegnale, EarlierTicksMoveOnlyTheLastValueOrTheOrigin) {
  CBufferSegnale b;
  b.Stato(1000, 800, 0, 0.0, 50);
  const std::vector<double> valori = {3.0, 4.0, 5.0};
  // Not later than the last tick: it becomes the last value; then before the origin: the
  // origin moves there, nothing else; then two slots after that origin.
  const std::vector<uint32_t> tick = {700, 900, 1000};
  b.AggiungiCampioni(valori, tick);
  EXPECT_EQ(Svuota(b), (std::vector<double>{3.0, 5.0}));
}

// A trace started 60 ms before the counter wraps goes on after it.
TEST(BufferSegnale, TicksAcrossTheCountersWrapKeepResampling) {
  CBufferSegnale b;
  const uint32_t origine = 0xFFFFFFC4u;  // 2^32 - 60
  b.Stato(origine, origine, 0, 0.0, 50);
  const std::vector<double> valori = {1.0, 2.0, 3.0};
  const std::vector<uint32_t> tick = {origine + 50, origine + 150, origine + 250};  // wrapped
  b.AggiungiCampioni(valori, tick);
  EXPECT_EQ(Svuota(b), (std::vector<double>{1.0, 1.0, 2.0, 2.0, 3.0}));
  // And long after, the slots still count from the same grid.
  const double v = 8.0;
  const uint32_t t = origine + 250 + 50u * 200000u;
  b.AggiungiCampioni({&v, 1}, {&t, 1});
  double ultimo = 0.0;
  int n = 0;
  while (b.Estrai(&ultimo)) ++n;
  EXPECT_EQ(ultimo, 8.0);
  EXPECT_EQ(n, static_cast<int>(200000 % CBufferSegnale::kRiempimento));
}

TEST(BufferSegnale, AFullRingDropsItsOldestAndResetEmptiesIt) {
  CBufferSegnale b;
  for (int i = 0; i < CBufferSegnale::kSlot + 3; ++i) b.Inserisci(i);
  EXPECT_EQ(b.Conta(), CBufferSegnale::kSlot);
  double v = 0.0;
  ASSERT_TRUE(b.Estrai(&v));
  EXPECT_EQ(v, 3.0);
  // Round the ring a few times: first in, first out.
  for (int i = 0; i < 3000; ++i) {
    b.Inserisci(10000 + i);
    ASSERT_TRUE(b.Estrai(&v));
  }
  std::vector<double> resto = Svuota(b);
  ASSERT_EQ(resto.size(), static_cast<size_t>(CBufferSegnale::kSlot - 1));
  EXPECT_EQ(resto.back(), 12999.0);
  b.Inserisci(1.0);
  b.Reimposta("Global", 4);
  EXPECT_EQ(b.Conta(), 0);
  EXPECT_EQ(b.Tipo(), "Global");
  EXPECT_FALSE(b.Estrai(&v));
}

}  // namespace
