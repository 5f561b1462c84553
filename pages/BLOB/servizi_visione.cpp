/*
 * Answers the vision requests of part programs. A request's numbers go into a context, the service
 * name picks a handler, and the handler leaves its results in the same context, from which the
 * reply is built. Most library operations are not coded by hand: a table row holds a pointer to
 * the operation and a short text naming its arguments, and templates turn that text into a typed
 * call. Commands that need buffers, files or several calls have functions of their own, reached
 * from the same table.
 */
#include "pages/BLOB/servizi_visione.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "hmibase/log.h"
#include "platform/win32/path_map.h"

namespace visione {

// Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. NaN becomes 0 and values beyond the int
// range stop at its ends, because a plain cast of them is undefined in C++.
int Intero(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<int>::max();
  if (v <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// Reads three decimal digits as red, green and blue, each times 32 and held to 255. For 840: red 8
// gives 256, held to 255; green 4 gives 128; blue 0. The result is 255 + 256 * 128 = 33023.
// Negative codes give black, since each part is held at 0.
uint32_t Colore(double v) {
  const long long c = Intero(v);
  const auto componente = [](long long cifra) {
    return static_cast<uint32_t>(std::clamp(32 * cifra, 0LL, 255LL));
  };
  const uint32_t rosso = componente(c / 100), verde = componente(c % 100 / 10),
                 blu = componente(c % 10);
  return rosso + 256 * verde + 65536 * blu;
}

// A path that cannot be mapped is logged once and comes back empty. Callers must test for that
// before they use the name.
std::string PercorsoHost(const std::string& windows) {
  const win32::MappedPath mapped = win32::MapWindowsPath(windows);
  if (!mapped.ok) {
    tavix::LogOnce("vision path:" + windows, "vision: " + windows + ": " + mapped.error);
    return {};
  }
  return mapped.hostPath;
}

// Returns the library's result, or 0 when the slot is outside 0 to 3 or the path has no host form.
// On a failed load the file is looked up only to word the log line.
int CaricaImmagineTest(const LibreriaVisione& lib, const StatoVisione& stato, int slot) {
  if (slot < 0 || slot > 3) return 0;
  const std::string& nome = stato.NomeFileTest[static_cast<size_t>(slot)];
  const std::string file = PercorsoHost(nome);
  const int esito = file.empty() ? 0 : lib.LoadBmpImage(file.c_str(), slot);
  if (esito == 0 && !file.empty()) {
    // The live view asks again every 40 ms: the log says it once.
    std::error_code errore;
    const bool esiste = std::filesystem::exists(file, errore);
    tavix::LogOnce(
        "vision picture:" + file,
        "vision: " + nome +
            (esiste ? " is not an 8-bit bitmap of the picture's size" : " does not exist") +
            "; camera " + std::to_string(slot + 1) + " keeps its last picture");
  }
  return esito;
}

int ConfrontaDistanza(const void* a, const void* b) {
  return static_cast<const BordoOrdinato*>(a)->distanza >
                 static_cast<const BordoOrdinato*>(b)->distanza
             ? 1
             : 0;
}

namespace {

// One request's values and reply.
struct Contesto {
  // The context refers to the library table, the state and the view, and does not own them. It
  // lives for one request, so a handler can set values in V and R without affecting the next one.
  // V and R start at zero: a value the request leaves out reads as 0, and an output that is not
  // written is sent as 0.
  const LibreriaVisione& lib;
  StatoVisione& stato;
  VistaVisione& vista;
  std::string_view comando;
  int n = 0;
  double V[kMaxValori] = {};
  double R[kMaxValori] = {};
  int risposte = 0;
  int interi[kMaxValori] = {};  // integer outputs before they become reply values
  uint32_t usciteIntere = 0;    // which reply values come from interi
  char testo[256] = {};         // the parameter name of PMGetParameter (not sent)
};

// An argument of a table row: i3 integer, d3 double, c3 colour code, S the active slot, W
// the display slot, H the window, DC the off-screen bitmap, >R3 an output into R3, T an
// empty text (or the name buffer).
struct Argomento {
  char tipo = 0;
  int k = 0;
};

// Makes one argument of a call. The parameter's type, taken from the operation's signature, picks
// the branch; the row's letter matters only among integers, colours and doubles, where a letter
// that does not fit the type gives 0. A new parameter type in the library stops the build at the
// static_assert.
template <class T>
T Converti(Contesto& c, const Argomento& a) {
  if constexpr (std::is_same_v<T, int> || std::is_same_v<T, pixora::ColourRef>) {
    switch (a.tipo) {
      case 'i':
        return static_cast<T>(Intero(c.V[a.k]));
      case 'c':
        return static_cast<T>(Colore(c.V[a.k]));
      case 'S':
        return static_cast<T>(c.stato.TelecameraAttiva);
      case 'W':
        return static_cast<T>(c.stato.SlotFinestra);
      default:
        return T{};
    }
  } else if constexpr (std::is_same_v<T, double>) {
    return a.tipo == 'd' ? c.V[a.k] : 0.0;
  } else if constexpr (std::is_same_v<T, double*>) {
    return &c.R[a.k];
  } else if constexpr (std::is_same_v<T, int*>) {
    // Reply values are doubles, so an int output cannot point into R. It gets a cell in interi and
    // a bit in usciteIntere, and Lumagra copies it over after the call.
    c.usciteIntere |= 1u << a.k;
    c.interi[a.k] = 0;
    return &c.interi[a.k];
  } else if constexpr (std::is_same_v<T, pixora::Canvas*>) {
    return c.vista.Canvas();
  } else if constexpr (std::is_same_v<T, const pixora::WindowRef*>) {
    return c.vista.Finestra();
  } else if constexpr (std::is_same_v<T, const char*>) {
    return "";
  } else if constexpr (std::is_same_v<T, char*>) {
    return c.testo;
  } else {
    static_assert(std::is_same_v<T, void>, "an argument kind the table does not know");
  }
}

// Splits a row's argument text into letter and index. For example "i0 >R12 DC W" gives i with 0, >
// with 12, D with 0 and W with 0. DC and >R are tested first because they are the two marks longer
// than one letter; strtol moves p past the digits.
std::vector<Argomento> Argomenti(const char* spec) {
  std::vector<Argomento> out;
  for (const char* p = spec; *p;) {
    while (*p == ' ') ++p;
    if (!*p) break;
    Argomento a;
    if (p[0] == 'D' && p[1] == 'C') {
      a.tipo = 'D', p += 2;
    } else if (p[0] == '>' && p[1] == 'R') {
      a.tipo = '>', p += 2;
      a.k = static_cast<int>(std::strtol(p, const_cast<char**>(&p), 10));
    } else {
      a.tipo = *p++;
      if (*p >= '0' && *p <= '9')
        a.k = static_cast<int>(std::strtol(p, const_cast<char**>(&p), 10));
    }
    out.push_back(a);
  }
  return out;
}

// The index sequence pairs the n-th parameter type with the n-th entry of the row. If the counts
// differ the operation is not called. That case and a void operation both return nothing, so R[0]
// is not set from a result; after a mismatch the row's reply count is still sent, with zeros.
template <class R, class... A, size_t... I>
std::optional<double> Chiama(R (*f)(A...), Contesto& c, const std::vector<Argomento>& a,
                             std::index_sequence<I...>) {
  if (a.size() != sizeof...(A)) return std::nullopt;  // a row and its operation disagree
  if constexpr (std::is_void_v<R>) {
    f(Converti<A>(c, a[I])...);
    return std::nullopt;
  } else {
    return static_cast<double>(f(Converti<A>(c, a[I])...));
  }
}

template <class R, class... A>
std::optional<double> Chiama(R (*f)(A...), Contesto& c, const std::vector<Argomento>& a) {
  return Chiama(f, c, a, std::index_sequence_for<A...>{});
}

using Esecutore = std::optional<double> (*)(Contesto&, const std::vector<Argomento>&);

// Each operation has its own signature, but every instance of this template has the Esecutore
// type, so all rows fit one table. The pointer is read from c.lib at the time of the call, so a
// table bound by a test takes effect here.
template <auto Membro>
std::optional<double> Esegui(Contesto& c, const std::vector<Argomento>& a) {
  return Chiama(c.lib.*Membro, c, a);
}

// A default: Vk becomes the value when the request carries at most `fino` values.
struct Predefinito {
  // With fino left at -1 the default applies when Vk itself is absent: kS(5) fills V5 for requests
  // of up to 5 values. A fino of 6 on V7 and V8 fills both for up to 6 values and neither from 7
  // on.
  int k;
  char tipo;  // 'S' the active slot, 'W' the display slot, 'v' the value
  double valore = 0;
  int fino = -1;  // -1: k
};

// One command of the Lumagra service. A row uses either esegui with argomenti and risposte, or
// proprio, which sets its own reply count. With ottoBit only the low eight bits of the result are
// sent.
struct Comando {
  const char* nome;
  Esecutore esegui;       // a library operation, or null for the page's own
  const char* argomenti;  // the operation's parameters in order
  std::vector<Predefinito> predefiniti;
  int risposte;
  bool ottoBit = false;
  void (*proprio)(Contesto&) = nullptr;
};

void Applica(Contesto& c, const std::vector<Predefinito>& predefiniti) {
  for (const Predefinito& p : predefiniti) {
    if (c.n > (p.fino < 0 ? p.k : p.fino)) continue;
    c.V[p.k] = p.tipo == 'S'   ? c.stato.TelecameraAttiva
               : p.tipo == 'W' ? c.stato.SlotFinestra
                               : p.valore;
  }
}

// The page's own commands and the rows whose outputs are arrays.

void SetActiveCamera(Contesto& c) {
  c.R[0] = 0.0;
  c.risposte = 1;
  // Written as a negated range so that NaN is refused too. A refused number leaves the active
  // camera as it was; 3.7 is accepted and means camera 3, slot 2.
  if (!(c.V[0] >= 1.0 && c.V[0] <= 4.0)) return;
  const int camera = Intero(c.V[0]);
  const int slot = camera - 1;
  c.stato.TelecameraAttiva = static_cast<short>(slot);
  if (c.stato.NumeroTelecamere < camera) {
    CaricaImmagineTest(c.lib, c.stato, slot);
  } else {
    c.lib.SetPhysicalCamera(camera);
    c.lib.GetImage(c.stato.BufferImmagine[static_cast<size_t>(slot)], static_cast<int16_t>(camera));
  }
}

void InversionOfColors(Contesto& c) {
  // The mask keeps the index within the four slots. A slot without a buffer is not inverted, but
  // the picture is still put on the window.
  uint8_t* buffer = c.stato.BufferImmagine[static_cast<size_t>(c.stato.TelecameraAttiva & 3)];
  if (buffer) {
    const size_t size = static_cast<size_t>(std::max(0, c.stato.LarghezzaImmagine)) *
                        static_cast<size_t>(std::max(0, c.stato.AltezzaImmagine));
    // The operand of ~ is widened to int, so the cast back to eight bits is needed: grey 200
    // becomes 55.
    for (size_t i = 0; i < size; ++i) buffer[i] = static_cast<uint8_t>(~buffer[i]);
  }
  c.lib.PutImageOnWindow(c.vista.Canvas(), 0, c.stato.SlotFinestra, c.stato.TelecameraAttiva);
  c.R[0] = 1.0;
  c.risposte = 1;
}

// Takes up to five edges from the library and stops at the first one it does not deliver. For each
// it compares the average grey of two s by s squares, one on either side of the edge along y at
// distance d. V5 is the slot, filled in from the active one when absent.
void SortEdgesByDistance(Contesto& c) {
  const int s = Intero(c.V[0]), d = Intero(c.V[1]), slot = Intero(c.V[5]);
  const double contrasto = Intero(c.V[2]), minimo = Intero(c.V[3]);
  BordoOrdinato bordi[5];
  int k = 0;
  for (int i = 1; i <= 5; ++i) {
    int primo = 0, x = 0, y = 0, forza = 0;
    double distanza = 0;
    if (c.lib.GetEdgeBySize(i, &primo, &x, &y, &forza, &distanza, slot) == 0) break;
    const double a =
        static_cast<uint8_t>(c.lib.GetAveragePixelsOfRegion(s / 2, d + s + y, s, s, slot));
    const double b = static_cast<uint8_t>(c.lib.GetAveragePixelsOfRegion(s / 2, y - d, s, s, slot));
    // The strength must be above the minimum, while a grey difference equal to the contrast is
    // enough: with contrast 20, greys 120 and 100 pass, 119 and 100 do not.
    if (forza > minimo && (a >= b + contrasto || a <= b - contrasto))
      bordi[k++] = BordoOrdinato{a, b, x, y, forza, distanza};
  }
  std::qsort(bordi, static_cast<size_t>(k), sizeof bordi[0], ConfrontaDistanza);
  c.R[0] = k;
  for (int i = 0; i < k; ++i) {
    double* r = &c.R[1 + 6 * i];
    r[0] = bordi[i].a, r[1] = bordi[i].b, r[2] = bordi[i].x, r[3] = bordi[i].y;
    r[4] = bordi[i].forza, r[5] = bordi[i].distanza;
  }
  // One count and six values for each edge, so three edges make 19 values. Five edges fill R up to
  // index 30, hence kMaxValori must not go below 31.
  c.risposte = 6 * k + 1;
}

// The number in V0 names the file: 3 gives TemplateImg3.bmp in the user's folder. The longest int
// has 11 characters, so the name needs at most 27 bytes of the 32. An unmapped path comes back
// empty, and load and save then answer 0 without calling the library.
std::string FileModello(const Contesto& c) {
  char nome[32];
  std::snprintf(nome, sizeof nome, "TemplateImg%d.bmp", Intero(c.V[0]));
  return PercorsoHost(c.stato.PathUtente + nome);
}

void PMLoadTemplate(Contesto& c) {
  const std::string file = FileModello(c);
  c.R[0] = file.empty() ? 0 : c.lib.PMLoadTemplate(file.c_str());
  c.risposte = 1;
}

void PMSaveTemplate(Contesto& c) {
  const std::string file = FileModello(c);
  c.R[0] = file.empty() ? 0 : c.lib.PMSaveTemplate(file.c_str());
  c.risposte = 1;
}

// Copies the library's default into each parameter from 1 to 47. The reply is the result of the
// last setting only.
void PMSetAllDefaultParameters(Contesto& c) {
  int ultimo = 0;
  for (int p = 1; p <= 47; ++p) {
    double valore = 0;
    char nome[256] = {};
    c.lib.PMGetDefaultParameter(p, &valore, nome);
    ultimo = c.lib.PMSetParameter(p, valore);
  }
  c.R[0] = ultimo;
  c.risposte = 1;
}

// The point lists: zeroed arrays as long as the caller may ask (at most the picture).
template <auto Membro>
void ListaPunti(Contesto& c) {
  // The product is made in 64 bits and limits how many points the caller may ask for. For a 640 by
  // 480 picture a request for a million points is cut to 307200, so a wrong V1 cannot claim
  // unbounded memory.
  const long long pixel = static_cast<long long>(std::max(0, c.stato.LarghezzaImmagine)) *
                          std::max(0, c.stato.AltezzaImmagine);
  const int massimo = static_cast<int>(std::clamp<long long>(Intero(c.V[1]), 0, pixel));
  // At least one element, even when no points are asked for, because xs[0] and ys[0] are read
  // below. The zero fill makes that first point (0,0) if the library writes none.
  std::vector<int> xs(static_cast<size_t>(std::max(1, massimo))),
      ys(static_cast<size_t>(std::max(1, massimo)));
  int conta = 0;
  c.R[0] = (c.lib.*Membro)(Intero(c.V[0]), massimo, &conta, xs.data(), ys.data());
  // Only the count and the first point go back; the rest of the list ends with this call.
  c.R[1] = conta, c.R[2] = xs[0], c.R[3] = ys[0];
  c.risposte = 4;
}

// Limits the caller's number to 0 up to kMaxBordi before it sizes the arrays of the two edge
// lists.
int ContaBordi(const Contesto& c) { return std::clamp(Intero(c.V[0]), 0, kMaxBordi); }

// Sends the result and the first edge's strength and position. The arrays hold at least one zeroed
// element, so with n = 0 the reply carries zeros.
void GetAllEdgeFind(Contesto& c) {
  const int n = ContaBordi(c);
  std::vector<int> forze(static_cast<size_t>(std::max(1, n)));
  std::vector<double> posizioni(forze.size());
  c.R[0] = c.lib.GetAllEdgeFind(n, forze.data(), posizioni.data());
  c.R[1] = forze[0], c.R[2] = posizioni[0];
  c.risposte = 3;
}

// Same scheme as GetAllEdgeFind with five arrays. V6 is the slot, and its table row is written out
// in full because PROPRIO has no room for a default.
void GetAllSortEdgeFind(Contesto& c) {
  const int n = ContaBordi(c);
  const size_t size = static_cast<size_t>(std::max(1, n));
  std::vector<int> a(size), b(size), x(size), forza(size);
  std::vector<double> posizione(size);
  c.R[0] = c.lib.GetAllSortEdgeFind(n, a.data(), b.data(), x.data(), forza.data(), posizione.data(),
                                    Intero(c.V[6]));
  c.R[1] = a[0], c.R[2] = b[0], c.R[3] = x[0], c.R[4] = forza[0], c.R[5] = posizione[0];
  c.risposte = 6;
}

#define OP(nome) &Esegui<&LibreriaVisione::nome>
// Fills a row after its name for a command with its own function: no operation, no arguments, no
// defaults and a reply count of 0, which the function replaces through c.risposte.
#define PROPRIO(nome) nullptr, "", {}, 0, false, nome

const Predefinito kS(int k) { return {k, 'S'}; }
const Predefinito kW(int k) { return {k, 'W'}; }
const Predefinito kV(int k, double v, int fino = -1) { return {k, 'v', v, fino}; }

// Built on the first call and kept for the whole run. Each text must list the operation's
// parameters in order and number, and the reply count includes R0: GetValueBlob writes R1 to R9
// and so answers 10. EllipseByEdge and GetValueEllipseConicByEdge pass a single output pointer, to
// R1, yet send R0 to R14.
const std::vector<Comando>& Tabella() {
  static const std::vector<Comando> tabella = {
      // Blobs.
      {"GetAllBlobs",
       OP(GetAllBlobs),
       "i0 i1 i2 i3 i4 i5 i6 i7 i8 i9 i10 i11 i12 i13",
       {kV(12, 0), kS(13)},
       1},
      {"RemoveAllBlobs", OP(RemoveAllBlobs), "", {}, 1},
      {"GetValueBlob", OP(GetValueBlob), "i0 >R1 >R2 >R3 >R4 >R5 >R6 >R7 >R8 >R9", {}, 10},
      {"GetDimensionBlob",
       OP(GetDimensionBlob),
       "i0 >R1 >R2 >R3 >R4 >R5 >R6 >R7 >R8 >R9 >R10 >R11 >R12 >R13 >R14 >R15 >R16",
       {},
       17},
      {"GetCircleBlob",
       OP(GetCircleBlob),
       "i0 d1 >R1 >R2 >R3 >R4 i2 >R5 >R6 >R7 >R8 >R9 >R10 >R11 >R12 >R13",
       {},
       14},
      {"GetEllipseBlob",
       OP(GetEllipseBlob),
       "i0 >R1 >R2 >R3 >R4 >R5 >R6 >R7 >R8 >R9 >R10 >R11 >R12 >R13 >R14 i1 d2",
       {},
       15},
      {"GetXAxesRectBlob",
       OP(GetXAxesRectBlob),
       "i0 d1 >R1 >R2 >R3 >R4 >R5 >R6 >R7 >R8 >R9 >R10 >R11 >R12 >R13",
       {},
       14},
      {"GetYAxesRectBlob",
       OP(GetYAxesRectBlob),
       "i0 d1 >R1 >R2 >R3 >R4 >R5 >R6 >R7 >R8 >R9 >R10 >R11 >R12 >R13",
       {},
       14},
      {"GetAllPixelsBlob", PROPRIO(&ListaPunti<&LibreriaVisione::GetAllPixelsBlob>)},
      {"GetEdgeBlob", PROPRIO(&ListaPunti<&LibreriaVisione::GetEdgeBlob>)},
      {"DrawBlob", OP(DrawBlob), "i0 i1 c2 i3 c4 i5 i6 i7 i8 i9 DC W i10 i11 i12 i13", {}, 1},
      {"SetActiveCamera", PROPRIO(&SetActiveCamera)},
      // Image window and image set-up.
      {"SetWindowParameters",
       OP(SetWindowParameters),
       "H i1 i2 i3 i4 i5 i6 i7 i8",
       {kW(6), kV(7, 8388608, 6), kV(8, 128, 6)},
       1},
      {"ChangeWindowParameters", OP(ChangeWindowParameters), "i0 i1 i2", {kW(2)}, 1},
      {"SetOffsetCenterImage", OP(SetOffsetCenterImage), "d0 d1 i2", {kS(2)}, 1},
      {"GetOffsetCenterImage", OP(GetOffsetCenterImage), ">R1 >R2 i2", {kS(2)}, 3},
      // Regions, grey levels and thresholds.
      {"SetFilterOnRegion", OP(SetFilterOnRegion), "i0 i1 i2 i3 i4 i5 i6", {kS(6)}, 1},
      {"SetBrightnessOnRegion", OP(SetBrightnessOnRegion), "i0 i1 i2 i3 i4 i5", {kS(5)}, 1},
      {"SetContrastOnRegion", OP(SetContrastOnRegion), "i0 i1 i2 i3 i4 i5", {kS(5)}, 1},
      {"IntegrationOfRegion", OP(IntegrationOfRegion), "i0 i1 i2 i3 i4 i5", {kS(5)}, 1},
      {"InversionOfColors", PROPRIO(&InversionOfColors)},
      {"GetPixelValue", OP(GetPixelValue), "i0 i1 i2", {kS(2)}, 1, true},
      {"GetAveragePixelsOfRegion",
       OP(GetAveragePixelsOfRegion),
       "i0 i1 i2 i3 i4",
       {kS(4)},
       1,
       true},
      {"GetAveragePixelsCircleRegion",
       OP(GetAveragePixelsCircleRegion),
       "i0 i1 i2 i3",
       {kS(3)},
       1,
       true},
      {"GetAveragePixelsRectRegion",
       OP(GetAveragePixelsRectRegion),
       "i0 i1 i2 i3 i4",
       {kS(4)},
       1,
       true},
      {"GetPixelMaxLuxRegion",
       OP(GetPixelMaxLuxRegion),
       "i0 i1 i2 i3 i4 i5 >R1 >R2 i6",
       {kS(6)},
       3,
       true},
      {"GetBackGroundLimits",
       OP(GetBackGroundLimits),
       "i0 i1 i2 i3 >R1 >R2 >R3 >R4 i4",
       {kS(4)},
       5,
       true},
      {"GetThreshold", OP(GetThreshold), "i0 i1 i2 i3 i4 i5 i6", {kS(6)}, 1, true},
      {"SetThreshold", OP(SetThreshold), "i0 i1 i2 i3 i4 i5 i6", {kS(6)}, 1, true},
      {"EdgeDetection", OP(EdgeDetection), "i0 i1 i2 i3 i4 d5 i6 i7 i8", {kS(8)}, 1, true},
      // Intersected shapes.
      {"GetAllIntersectedShapes",
       OP(GetAllIntersectedShapes),
       "i0 i1 i2 i3 i4 i5 i6 i7 i8 i9 i10",
       {kV(9, 0), kS(10)},
       1,
       true},
      {"RemoveAllIntersectedShapes", OP(RemoveAllIntersectedShapes), "", {}, 1, true},
      {"GetDimensionIntersectedShape",
       OP(GetDimensionIntersectedShape),
       "i0 >R1 >R2 >R3 >R4 >R5 >R6 >R7 >R8 >R9",
       {},
       10},
      {"GetEdgeIntersectedShape", PROPRIO(&ListaPunti<&LibreriaVisione::GetEdgeIntersectedShape>)},
      {"DrawIntersectedShape", OP(DrawIntersectedShape), "i0 i1 c2 i3 DC W i4 i5 i6", {}, 1},
      // Edges, lines and measuring.
      {"GetBestEdgeLineOnRegion",
       OP(GetBestEdgeLineOnRegion),
       "i0 i1 i2 i3 i4 i5 d6 >R1 >R2 >R3 >R4 >R5 >R6",
       {},
       7},
      {"EdgeOnMaskRegion",
       OP(EdgeOnMaskRegion),
       "i0 i1 i2 i3 i4 i5 i6 i7 i8 i9 i10 i11 i12 i13 DC >R1 >R2 >R3 >R4 >R5 >R6 >R7 >R8 >R9 i14",
       {kW(14)},
       10},
      {"GetBestEdgeCircleOnRegion",
       OP(GetBestEdgeCircleOnRegion),
       "i0 i1 i2 i3 i4 i5 d6 >R1 >R2 >R3 >R4 >R5 >R6",
       {},
       7},
      {"PointsFromBestEdgeLineAcrossEdgeOnRegion",
       OP(PointsFromBestEdgeLineAcrossEdgeOnRegion),
       "i0 i1 i2 i3 i4 i5 i6 d7 >R1 >R2 >R3",
       {},
       4},
      {"MaximusFromBestEdgeLineAcrossEdgeOnRegion",
       OP(MaximusFromBestEdgeLineAcrossEdgeOnRegion),
       "i0 i1 i2 i3 i4 i5 i6 >R1 >R2 >R3 >R4 >R5 >R6",
       {},
       7},
      {"PointsFromLine2PointAcrossEdgeOnRegion",
       OP(PointsFromLine2PointAcrossEdgeOnRegion),
       "i0 i1 i2 i3 i4 i5 i6 i7 i8 i9 i10 d11 >R1 >R2 >R3",
       {},
       4},
      {"MaximusFromLine2PointAcrossEdgeOnRegion",
       OP(MaximusFromLine2PointAcrossEdgeOnRegion),
       "i0 i1 i2 i3 i4 i5 i6 i7 i8 i9 i10 >R1 >R2 >R3 >R4 >R5 >R6",
       {},
       7},
      {"PointsAcross2Elements",
       OP(PointsAcross2Elements),
       "i0 d1 d2 d3 i4 d5 d6 d7 >R1 >R2 >R3 >R4 >R5 >R6",
       {},
       7},
      {"PointFromLineAcrossLine", OP(PointFromLineAcrossLine), "d0 d1 d2 d3 d4 d5 >R1 >R2", {}, 3},
      {"Points2FromLineAcrossRegion",
       OP(Points2FromLineAcrossRegion),
       "d0 d1 d2 i3 i4 i5 i6 >R1 >R2 >R3 >R4",
       {},
       5},
      // Drawing on the picture (first part, in the order of comparison).
      {"DrawElementLine", OP(DrawElementLine), "d0 d1 d2 DC W i3", {kS(3)}, 1},
      {"DrawElementCircle", OP(DrawElementCircle), "d0 d1 d2 DC W i3", {kS(3)}, 1},
      {"DrawTextOnVideo",
       OP(DrawTextOnVideo),
       "d0 d1 i2 T i4 i5 d6 i7 d8 i9 d10 i11 c12 DC i13 i14 W i15",
       {kV(14, -1.0), kS(15)},
       1},
      {"Draw2ElementsLine", OP(Draw2ElementsLine), "d0 d1 d2 d3 d4 d5 i6 d7 DC W i7", {kS(7)}, 1},
      {"SubPixelPosition", OP(SubPixelPosition), "i0 i1 >R0 >R1 i2", {kS(2)}, 2},
      {"DrawLine", OP(DrawLine), "d0 d1 d2 d3 DC W i4", {kS(4)}, 1},
      {"LineEdgeLocator", OP(LineEdgeLocator), "i0 i1 i2 i3 i4 i5 i6 >R1 >R2 i7", {kS(7)}, 3},
      {"GetEdgeByPosition", OP(GetEdgeByPosition), "i0 i1 >R1 >R2 >R3 >R4 >R5 i6", {kS(6)}, 6},
      {"GetEdgeBySize", OP(GetEdgeBySize), "i0 >R1 >R2 >R3 >R4 >R5 i6", {kS(6)}, 6},
      {"SortEdgesByDistance", nullptr, "", {kS(5)}, 0, false, &SortEdgesByDistance},
      {"GetAllEdgeFind", PROPRIO(&GetAllEdgeFind)},
      {"GetAllSortEdgeFind", nullptr, "", {kS(6)}, 0, false, &GetAllSortEdgeFind},
      // Conics.
      {"CircleByEdge",
       OP(CircleByEdge),
       "d0 d1 d2 d3 d4 d5 d6 d7 d8 d9 >R1 >R2 >R3 >R4 >R5 >R6 i10",
       {kS(10)},
       7},
      {"EllipseByEdge",
       OP(EllipseByEdge),
       "d0 d1 d2 d3 d4 d5 d6 d7 d8 d9 >R1 i10 DC i11",
       {kS(11)},
       15},
      {"FindAllConicsByEdge", OP(FindAllConicsByEdge), "d0 d1 d2 d3 d4 d5 d6 i7", {kS(7)}, 1},
      {"GetValueEllipseConicByEdge",
       OP(GetValueEllipseConicByEdge),
       "i0 >R1 i1 c2 DC i3",
       {kS(3)},
       15},
      // Fourier transform.
      {"FFT2", OP(FFT2), "i0 i1 i2 i3 >R1 i4", {kS(4)}, 2},
      {"iFFT2", OP(iFFT2), "i0", {}, 1},
      {"SetZeroPartialFFT2", OP(SetZeroPartialFFT2), "i0 i1 i2 i3 i4 i5 i6 i7 i8", {}, 1},
      {"LoadMemoryFFT2", OP(LoadMemoryFFT2), "i0 d1", {}, 1},
      {"Multy_iFTT2", OP(Multy_iFTT2), "i0 i1", {}, 1},
      {"HigthLowPassFilter_iFFT2", OP(HigthLowPassFilter_iFFT2), "i0 d1 d2 i3 i4 i5", {}, 1},
      {"Filter_iFFT2", OP(Filter_iFFT2), "i0 d1 d2 d3 d4 d5 d6 d7 d8", {}, 1},
      {"GetFirsts3FrequencyFFT2",
       OP(GetFirsts3FrequencyFFT2),
       "i0 >R1 >R2 >R3 >R4 >R5 >R6 >R7 >R8 >R9 >R10 >R11 >R12 >R13 >R14 >R15 >R16 >R17 >R18",
       {},
       19},
      {"ClearBelowModulFFT2", OP(ClearBelowModulFFT2), "i0 d1", {}, 1},
      {"closeFFT2", OP(closeFFT2), "i0", {}, 1},
      // Pattern matching.
      {"PMFind", OP(PMFind), "i0 i1 i2 i3 d4 d5 d6 DC i7", {kS(7)}, 1},
      {"PMCreateTemplate", OP(PMCreateTemplate), "i0 i1 i2 i3 i4", {kS(4)}, 1},
      {"PMGetMatchingData",
       OP(PMGetMatchingData),
       "i0 >R1 >R2 >R3 >R4 >R5 >R6 >R7 >R8 >R9 >R10 >R11 >R12 >R13 >R14 >R15 >R16",
       {},
       17},
      {"PMGetParameter", OP(PMGetParameter), "i0 >R1 T", {}, 2},
      {"PMGetDefaultParameter", OP(PMGetDefaultParameter), "i0 >R1 T", {}, 2},
      {"PMSetParameter", OP(PMSetParameter), "i0 d1", {}, 1},
      {"PMLoadTemplate", PROPRIO(&PMLoadTemplate)},
      {"PMSaveTemplate", PROPRIO(&PMSaveTemplate)},
      {"PMSetAllDefaultParameters", PROPRIO(&PMSetAllDefaultParameters)},
      {"PMDraw", OP(PMDraw), "i0 c1 DC W", {}, 1},
  };
  return tabella;
}

#undef OP
#undef PROPRIO

// Looks the command up by its exact name; an unknown one is answered with no values. Defaults go
// in before either kind of handler runs, so both find V complete.
void Lumagra(Contesto& c) {
  const auto& tabella = Tabella();
  const auto riga = std::find_if(tabella.begin(), tabella.end(),
                                 [&](const Comando& r) { return c.comando == r.nome; });
  if (riga == tabella.end()) {
    c.risposte = 0;
    return;
  }
  Applica(c, riga->predefiniti);
  if (riga->proprio) {
    riga->proprio(c);
    return;
  }
  const std::optional<double> esito = riga->esegui(c, Argomenti(riga->argomenti));
  // For eight-bit rows the result is cut to its low byte: 300 is sent as 44 and -1 as 255. Without
  // a result R[0] is left as the call left it.
  if (esito) c.R[0] = riga->ottoBit ? static_cast<uint8_t>(Intero(*esito)) : *esito;
  // Comes after the return value is stored, so an int output aimed at R0 replaces it. The mask has
  // 32 bits, which means kMaxValori must not exceed 32 or the shift is undefined.
  for (int k = 0; k < kMaxValori; ++k)
    if (c.usciteIntere & (1u << k)) c.R[k] = c.interi[k];
  c.risposte = riga->risposte;
}

// At least one frame is taken: an absent count, zero, a negative number or NaN all give 1.
int Fotogrammi(double v) { return std::clamp(Intero(v), 1, kMaxFotogrammi); }

// Each known command answers 1 whatever its operation returned; an unknown one takes that answer
// back and sends no values. The three reading commands switch live off first, so the live refresh
// does not replace the picture just taken.
void VisionBase(Contesto& c) {
  const auto i = [&](int k) { return Intero(c.V[k]); };
  c.R[0] = 1.0;
  c.risposte = 1;
  if (c.comando == "ReadImage") {
    c.stato.flagLive = 0;
    c.vista.AcquisisciImmagine(i(0));
  } else if (c.comando == "ReadMultiImages") {
    c.stato.flagLive = 0;
    c.vista.MediaImmagini(i(0), Fotogrammi(c.V[1]));
  } else if (c.comando == "ReadMultiImagesOnROI") {
    c.stato.flagLive = 0;
    c.vista.IntegraRegione(i(0), i(1), i(2), i(3), i(4), Fotogrammi(c.V[5]));
  } else if (c.comando == "ShowImage") {
    c.vista.DisegnaCornice();
  } else if (c.comando == "Live") {
    c.stato.flagLive = 1;
    // The mode is stored as well as shown, since the page's timer reads it from the state at each
    // later refresh.
    c.stato.modoLive = i(0);
    c.vista.MostraLive(i(0));
  } else if (c.comando == "SetContrast") {
    c.lib.SetContrast(i(0));
  } else if (c.comando == "SetBrightness") {
    c.lib.SetBrightness(i(0));
  } else {
    c.risposte = 0;
  }
}

// Here the command is not a name but the text to draw, cut at kMaxTestoVideo. V2 and V3 are not
// read, because the fixed 1 and the text stand in their places. V14 defaults to -1 and V15 to the
// active slot.
void VisionDisplay(Contesto& c) {
  Applica(c, {kV(14, -1.0), kS(15)});
  const auto i = [&](int k) { return Intero(c.V[k]); };
  // A copy is needed for c_str(): a string_view is not bound to end with a zero byte.
  const std::string testo(c.comando.substr(0, kMaxTestoVideo));
  c.R[0] = c.lib.DrawTextOnVideo(i(0), i(1), 1, testo.c_str(), i(4), i(5), c.V[6], i(7), c.V[8],
                                 i(9), c.V[10], i(11), Colore(c.V[12]), c.vista.Canvas(), i(13),
                                 i(14), c.stato.SlotFinestra, i(15));
  c.risposte = 1;
}

}  // namespace

// Carries out the request before it returns, and gives back the record to send. The reply repeats
// the service name, cut at kMaxNomeServizio, and both ids of the request.
std::optional<VisionServiceRequest> ServiziVisione::Rispondi(std::string_view servizio,
                                                             std::string_view comando, int id1,
                                                             int id2, const double* valori, int n) {
  // A request with another key is not for this page: nothing runs and no reply is queued.
  if (id2 != stato_.chiave) return std::nullopt;
  Contesto c{lib_, stato_, vista_, comando};
  c.n = valori ? std::clamp(n, 0, kMaxValori) : 0;
  std::copy(valori, valori + c.n, c.V);
  if (servizio == "Lumagra") {
    Lumagra(c);
  } else if (servizio == "VisionBase") {
    VisionBase(c);
  } else if (servizio == "VisionDisplay") {
    VisionDisplay(c);
  } else {
    // An unknown service gets its own values back, so its caller still receives an answer.
    std::copy(c.V, c.V + c.n, c.R);
    c.risposte = c.n;
  }
  VisionServiceRequest r;
  const size_t lunghezza = std::min(servizio.size(), kMaxNomeServizio);
  std::copy(servizio.begin(), servizio.begin() + static_cast<std::ptrdiff_t>(lunghezza),
            r.nomeServizio);
  r.id1 = id1;
  r.id2 = id2;
  // The final limit on the reply's length, whatever count a handler has set.
  r.numeroValori = std::clamp(c.risposte, 0, kMaxValori);
  std::copy(c.R, c.R + r.numeroValori, r.valori);
  return r;
}

// Names in table order. The pointers are to string literals and stay valid after the vector is
// gone.
std::vector<const char*> NomiComandiLumagra() {
  std::vector<const char*> nomi;
  for (const Comando& r : Tabella()) nomi.push_back(r.nome);
  return nomi;
}

}  // namespace visione
