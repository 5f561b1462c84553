// PutImageOnWindow of a 768 x 575 slot through a DeviceCanvas on a 640 x 480 MemDC, against
// the same job done bare: the same bytes, rows turned over, mapped through the same colour
// table into the same image. Rounds alternate; the medians are compared.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/mfc/device_context.h"
#include "platform/mfc/mem_dc.h"
#include "vision/canvas/device_canvas.h"
#include "vision/library/bench/rounds.h"
#include "vision/library/palettes.h"
#include "vision/library/pixora.h"
#include "vision/library/state.h"

int main() {
  constexpr int kRounds = 401;
  uint8_t* buffer = nullptr;
  if (OpenCPixora(768, 575, &buffer, 0, nullptr) != 1) return 1;
  for (size_t i = 0; i < 768u * 575u; ++i) buffer[i] = static_cast<uint8_t>(i * 31 + i / 768);
  const pixora::WindowRef window{640, 480};
  SetWindowParameters(&window, 0, 0, 0, 0, 0, 0, 0, 0);
  mfc::MemDC surface;
  if (!surface.Create(640, 480)) return 1;
  mfc::DeviceContext dc(surface);
  pixora::DeviceCanvas canvas(dc);
  const pixora::ColourTable colours =
      pixora::ColoursOf(pixora::State().headers[pixora::PaletteIndex(1)]);
  QImage& image = surface.Image();
  auto bare = [&] {
    uint32_t opaque[256];
    for (int v = 0; v < 256; ++v) opaque[v] = 0xFF000000u | colours[v];
    for (int y = 0; y < 480; ++y) {
      const uint8_t* __restrict from = buffer + static_cast<size_t>(575 - 1 - (47 + y)) * 768 + 64;
      auto* __restrict to = reinterpret_cast<uint32_t*>(image.scanLine(y));
      for (int x = 0; x < 640; ++x) to[x] = opaque[from[x]];
    }
  };
  auto ours = [&] { PutImageOnWindow(&canvas, 1, 0, 0); };
  const pixora::bench::Medians medians =
      pixora::bench::AlternatingRounds(kRounds, ours, bare, [] {});
  CloseCPixora(0);
  const double a = medians.ours, b = medians.theirs;
  std::printf("blit: PutImageOnWindow 768 x 575 into 640 x 480, palette 1 (target at least 0.8)\n");
  std::printf("blit: %.0f vs %.0f = ratio %.3f\n", a, b, b / a);
  return 0;
}
