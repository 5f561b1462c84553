/*
 * Stands in for the vision library in the tests: a table of function pointers whose calls are
 * logged as text and answered from scripted values. The pointers carry no context, so they find
 * their FakePixora through one global pointer, set while the object lives. A template builds the
 * fake for each operation from its name and signature, and operations that need buffers, point
 * lists or pointer answers have fakes written by hand. Tests script the answers first, run the
 * code, then search the log.
 */
#include "pages/BLOB/tests/fakes/fake_pixora.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <type_traits>

namespace visione::testing {

namespace {

FakePixora* g_corrente = nullptr;

// Carries a string literal as a template argument, so that each operation gets its own function
// that knows its name.
template <size_t N>
struct Nome {
  char testo[N];
  constexpr Nome(const char (&s)[N]) { std::copy_n(s, N, testo); }  // NOLINT
};

// Whole numbers are logged without decimals, so 7.0 shows as 7. Others use %g with six significant
// digits, so 0.95 stays 0.95 but 12345.678 would show as 12345.7.
std::string Numero(double v) {
  char buffer[64];
  if (v == static_cast<double>(static_cast<long long>(v)) && std::abs(v) < 1e15) {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(v));
  } else {
    std::snprintf(buffer, sizeof buffer, "%g", v);
  }
  return buffer;
}

// One argument as the log shows it; out-parameters take the next scripted value.
template <class T>
std::string Mostra(T a, const FakePixora::Risposta& r, size_t& uscita) {
  // A null pointer still uses up its place in the scripted list, so the values after it stay
  // matched to their parameters. With too few values the remaining targets are left untouched.
  if constexpr (std::is_same_v<T, double*> || std::is_same_v<T, int*>) {
    if (a && uscita < r.uscite.size()) *a = static_cast<std::remove_pointer_t<T>>(r.uscite[uscita]);
    ++uscita;
    return a ? "&" : "null";
  } else if constexpr (std::is_same_v<T, const char*>) {
    return a ? "\"" + std::string(a) + "\"" : "null";
  } else if constexpr (std::is_same_v<T, char*>) {
    // Text buffers are logged but not filled; the caller's content stays as it was.
    return "&txt";
  } else if constexpr (std::is_same_v<T, pixora::Canvas*>) {
    return a ? "DC" : "null";
  } else if constexpr (std::is_same_v<T, const pixora::WindowRef*>) {
    return a ? "H" : "null";
  } else if constexpr (std::is_pointer_v<T>) {
    return a ? "buf" : "null";
  } else {
    return Numero(static_cast<double>(a));
  }
}

template <Nome N, class F>
struct Finto;

// Splits the function pointer type into result and arguments, so Chiama has exactly the signature
// the table expects.
template <Nome N, class R, class... A>
struct Finto<N, R (*)(A...)> {
  static R Chiama(A... a) {
    FakePixora& f = FakePixora::Corrente();
    const FakePixora::Risposta r = f.Prossima(N.testo);
    [[maybe_unused]] size_t uscita = 0;  // unused by operations without arguments
    std::string riga = std::string(N.testo) + "(";
    // The fold over the comma runs from left to right, which keeps the arguments in order in the
    // log and hands the scripted outputs to the pointers in that same order.
    [[maybe_unused]] bool primo = true;
    ((riga += (primo ? "" : ", ") + Mostra<A>(a, r, uscita), primo = false), ...);
    f.Registra(riga + ")");
    if constexpr (std::is_pointer_v<R>) {
      return nullptr;  // the pointer answers have fakes of their own
    } else if constexpr (!std::is_void_v<R>) {
      return static_cast<R>(r.risultato);
    }
  }
};

// Gives out real memory, as callers write into the image. It fails on a scripted 0 or a slot
// outside 0 to 15. The buffer belongs to the FakePixora, and opening the slot again may move it.
int OpenCPixoraFinto(int width, int height, uint8_t** buffer, int slot, int* slotNumber) {
  FakePixora& f = FakePixora::Corrente();
  f.Registra("OpenCPixora(" + std::to_string(width) + ", " + std::to_string(height) + ", &, " +
             std::to_string(slot) + ", " + (slotNumber ? "&" : "null") + ")");
  const FakePixora::Risposta r = f.Prossima("OpenCPixora");
  if (r.risultato == 0 || slot < 0 || slot > 15) return 0;
  auto& b = f.slot[static_cast<size_t>(slot)];
  b.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0);
  if (buffer) *buffer = b.data();
  return 1;
}

int16_t OpenFrameGrabberFinto(int16_t cameras, int16_t s1, int16_t s2, int* width, int* height) {
  FakePixora& f = FakePixora::Corrente();
  f.Registra("OpenFrameGrabber(" + std::to_string(cameras) + ", " + std::to_string(s1) + ", " +
             std::to_string(s2) + ", &, &)");
  // Success depends on this switch and not on the script, and the sizes are only written when the
  // grabber opens.
  if (!f.grabberApre) return 0;
  if (width) *width = f.larghezza;
  if (height) *height = f.altezza;
  return 1;
}

template <Nome N>
void GrabFinto(uint8_t* buffer, int16_t camera) {
  FakePixora& f = FakePixora::Corrente();
  f.Registra(std::string(N.testo) + "(" + (buffer ? "buf" : "null") + ", " +
             std::to_string(camera) + ")");
  // A test can supply a function that paints the frame; without one the buffer keeps its content.
  if (buffer && f.grab) f.grab(buffer, camera);
}

// The point lists write as many entries as they are asked for: the caller's arrays must
// hold them.
template <Nome N>
int ListaFinta(int index, int n, int* count, int* xs, int* ys) {
  FakePixora& f = FakePixora::Corrente();
  f.Registra(std::string(N.testo) + "(" + std::to_string(index) + ", " + std::to_string(n) +
             ", &, &, &)");
  const FakePixora::Risposta r = f.Prossima(N.testo);
  // For n = 3 the points are (1, -1), (2, -2) and (3, -3), easy to recognise in the results.
  for (int i = 0; i < n; ++i) xs[i] = i + 1, ys[i] = -(i + 1);
  if (count) *count = n;
  return static_cast<int>(r.risultato);
}

// The pointer leads into modello itself, so it holds only until a test changes that vector.
const uint8_t* PMGetTemplateImageFinto(int* width, int* height) {
  FakePixora& f = FakePixora::Corrente();
  f.Registra("PMGetTemplateImage(&, &)");
  const bool c = !f.modello.empty();
  if (width) *width = c ? f.larghezzaModello : 0;
  if (height) *height = c ? f.altezzaModello : 0;
  return c ? f.modello.data() : nullptr;
}

}  // namespace

FakePixora::FakePixora() {
  // Thrown before the global is set, so the first object stays the registered one.
  if (g_corrente) throw std::logic_error("one FakePixora at a time");
  g_corrente = this;
}

FakePixora::~FakePixora() { g_corrente = nullptr; }

FakePixora& FakePixora::Corrente() {
  if (!g_corrente) throw std::logic_error("no FakePixora");
  return *g_corrente;
}

LibreriaVisione FakePixora::Libreria() const {
  LibreriaVisione lib;
// Fills the whole table with generic fakes. The assignments after it replace some of them and so
// must stay below.
#define VISIONE_FINTO(nome) lib.nome = &Finto<#nome, decltype(lib.nome)>::Chiama;
  VISIONE_OPERAZIONI(VISIONE_FINTO)
#undef VISIONE_FINTO
  lib.OpenCPixora = &OpenCPixoraFinto;
  lib.OpenFrameGrabber = &OpenFrameGrabberFinto;
  lib.GetImage = &GrabFinto<"GetImage">;
  lib.GetContinuosImage = &GrabFinto<"GetContinuosImage">;
  lib.PMGetTemplateImage = &PMGetTemplateImageFinto;
  lib.GetAllPixelsBlob = &ListaFinta<"GetAllPixelsBlob">;
  lib.GetEdgeBlob = &ListaFinta<"GetEdgeBlob">;
  lib.GetEdgeIntersectedShape = &ListaFinta<"GetEdgeIntersectedShape">;
  return lib;
}

// Answers for one operation queue up in the order they are scripted.
void FakePixora::Script(const std::string& operazione, double risultato,
                        std::vector<double> uscite) {
  script_[operazione].push_back(Risposta{risultato, std::move(uscite)});
}

FakePixora::Risposta FakePixora::Prossima(const std::string& operazione) {
  auto it = script_.find(operazione);
  if (it == script_.end() || it->second.empty()) return Risposta{};
  Risposta r = it->second.front();
  // The last answer is never removed, so it serves all later calls: after scripting 1 and 2, the
  // calls get 1, 2, 2 and so on.
  if (it->second.size() > 1) it->second.pop_front();
  return r;
}

// Matches the start of the logged line and keeps the order of the calls. A name that begins
// another operation's name returns both, unless the opening bracket is added.
std::vector<std::string> FakePixora::Chiamate(const std::string& prefisso) const {
  std::vector<std::string> out;
  for (const std::string& c : log_)
    if (c.rfind(prefisso, 0) == 0) out.push_back(c);
  return out;
}

}  // namespace visione::testing
