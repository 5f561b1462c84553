#pragma once
// The vision services a part program asks the page for: "Lumagra" (the library's commands
// and the page's own), "VisionBase" (grabs and live view), "VisionDisplay" (a text on the
// picture) and the echo of any other service. Each answered request gives one reply record.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pages/BLOB/libreria_visione.h"

namespace visione {

inline constexpr int kMaxValori = 32;
inline constexpr size_t kMaxNomeServizio = 63;
inline constexpr size_t kMaxTestoVideo = 255;
// Frames a part program may ask to average or integrate in one request.
inline constexpr int kMaxFotogrammi = 1000;
// The arrays handed to the edge-list copies when the caller's count is unknown.
inline constexpr int kMaxBordi = 65536;

// One reply waiting to be sent to the server.
struct VisionServiceRequest {
  char nomeServizio[kMaxNomeServizio + 1] = {};
  int id1 = 0;
  int id2 = 0;
  int numeroValori = 0;
  double valori[kMaxValori] = {};
};

// What the page shares with the image window and the services (one page per plug-in).
struct StatoVisione {
  short NumeroTelecamere = 0, Progressiva = 0, SchedaDoppia = 0;
  short TelecameraAttiva = 0;
  int SlotFinestra = 0;
  int LarghezzaImmagine = 0, AltezzaImmagine = 0;
  std::array<uint8_t*, 4> BufferImmagine{};
  std::string PathUtente;                   // Windows form, ends with its separator
  std::array<std::string, 4> NomeFileTest;  // Windows form
  short flagLive = 0;
  int modoLive = 0;
  int chiave = 12;
};

// The image window as the services see it.
class VistaVisione {
 public:
  virtual ~VistaVisione() = default;
  virtual pixora::Canvas* Canvas() = 0;             // the off-screen bitmap
  virtual const pixora::WindowRef* Finestra() = 0;  // the window's handle
  virtual void AcquisisciImmagine(int palette) = 0;
  virtual void MediaImmagini(int palette, int n) = 0;
  virtual void IntegraRegione(int x, int y, int s1, int s2, int palette, int n) = 0;
  virtual void DisegnaCornice() = 0;
  virtual void MostraLive(int palette) = 0;
};

// The conversions of request values.
int Intero(double v);       // toward zero, held to the int range, NaN 0
uint32_t Colore(double v);  // three decimal digits, 32 per step, each held to 0-255
std::string PercorsoHost(const std::string& windows);  // empty when it does not map

// Loads the test picture of camera slot into slot (a missing picture leaves the slot).
int CaricaImmagineTest(const LibreriaVisione& lib, const StatoVisione& stato, int slot);

// One edge of SortEdgesByDistance: the two mean grey levels, three integers, the distance.
struct BordoOrdinato {
  double a, b;
  int x, y, forza;
  double distanza;
};

// Returns 1 when the first entry's distance is greater, else 0 (for qsort).
int ConfrontaDistanza(const void* a, const void* b);

class ServiziVisione {
 public:
  ServiziVisione(const LibreriaVisione& lib, StatoVisione& stato, VistaVisione& vista)
      : lib_(lib), stato_(stato), vista_(vista) {}

  // One request; n values (at most 32 are used). Nothing when the key is not the page's.
  std::optional<VisionServiceRequest> Rispondi(std::string_view servizio, std::string_view comando,
                                               int id1, int id2, const double* valori, int n);

 private:
  const LibreriaVisione& lib_;
  StatoVisione& stato_;
  VistaVisione& vista_;
};

// The "Lumagra" command names in the order they are compared (the wire format).
std::vector<const char*> NomiComandiLumagra();

}  // namespace visione
