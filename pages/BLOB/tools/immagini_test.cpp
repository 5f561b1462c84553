// Writes the cameras' test pictures (768 x 575, 8-bit grey) into a folder:
//   blob_test_pictures <folder>
// TEST1.BMP: dark discs of three sizes, a bar and one ring on a horizontal gradient;
// TEST2.BMP: bright discs on a dark ground; TEST3.BMP: a chequer of squares; FOTO.BMP: a
// vertical gradient with a dark cross. The centre of every picture is plain ground.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "vision/library/pixora.h"

namespace {

constexpr int kW = 768, kH = 575;

struct Disco {
  double cx, cy, raggioEsterno, raggioInterno;
};

bool Dentro(const Disco& d, int x, int y) {
  const double r = std::hypot(x - d.cx, y - d.cy);
  return r <= d.raggioEsterno && r >= d.raggioInterno;
}

// Column x, row y from the top.
using Pittore = std::function<uint8_t(int x, int y)>;

bool Scrivi(const std::string& cartella, const char* nome, const Pittore& pittore) {
  uint8_t* buffer = nullptr;
  if (OpenCPixora(kW, kH, &buffer, 0, nullptr) == 0 || buffer == nullptr) return false;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) buffer[(kH - y - 1) * kW + x] = pittore(x, y);
  }
  const std::string file = cartella + "/" + nome;
  const bool ok = SaveBmpImage(0, file.c_str(), 0) != 0;
  CloseCPixora(-1);
  if (!ok) std::fprintf(stderr, "blob_test_pictures: cannot write %s\n", file.c_str());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: blob_test_pictures <folder>\n");
    return 2;
  }
  const std::string cartella = argv[1];
  static const Disco kForme1[] = {{120, 120, 20, 0}, {260, 110, 35, 0}, {600, 140, 55, 0},
                                  {150, 430, 35, 0}, {620, 440, 20, 0}, {470, 430, 45, 25}};
  const Pittore test1 = [](int x, int y) -> uint8_t {
    for (const Disco& d : kForme1)
      if (Dentro(d, x, y)) return 30;
    if (x >= 250 && x < 450 && y >= 180 && y < 210) return 30;  // the bar
    return static_cast<uint8_t>(150 + 80 * x / kW);
  };
  const Pittore test2 = [](int x, int y) -> uint8_t {
    for (int i = 0; i < 5; ++i)
      if (Dentro(Disco{100.0 + 140 * i, 120, 25.0 + 5 * i, 0}, x, y)) return 220;
    return 40;
  };
  const Pittore test3 = [](int x, int y) -> uint8_t {
    if (std::abs(x - kW / 2) < 40 && std::abs(y - kH / 2) < 40) return 128;
    return ((x / 64 + y / 64) % 2) ? 200 : 60;
  };
  const Pittore foto = [](int x, int y) -> uint8_t {
    if ((std::abs(x - 200) < 6 && y > 60 && y < 200) ||
        (std::abs(y - 130) < 6 && x > 130 && x < 270))
      return 20;
    return static_cast<uint8_t>(100 + 120 * y / kH);
  };
  const bool ok = Scrivi(cartella, "TEST1.BMP", test1) && Scrivi(cartella, "TEST2.BMP", test2) &&
                  Scrivi(cartella, "TEST3.BMP", test3) && Scrivi(cartella, "FOTO.BMP", foto);
  return ok ? 0 : 1;
}
