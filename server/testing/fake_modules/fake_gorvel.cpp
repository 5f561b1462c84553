// Gorvel: the drilling-list library as the server binds it, all 17 entries. One program,
// "C:\DRILL\" + "PART.F", builds list 1: instructions of codes 1000, 1000, 2001, then the
// end (-999); it has no holes to measure. "C:\DRILL\" + "LOOP.F" builds list 2, which never
// ends (codes 1000). "C:\DRILL\" + "PLATE.F" builds list 3: 10 the change to tool 3 (1999),
// 20 and 30 the holes at (50, 20) and (80, 20) (2001); its holes to measure are the settings
// file's. Any other program gives -4. Every entry counts its calls; with
// VELOMARCH_GORVEL_CALLS set, the list entries also append their names to that file, for a
// client that cannot read the counters of the server's copy.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/win32/tests/fakes/fake_module.h"
#include "server/com/drill_list_methods.h"

using win32::testing::fake_module::Called;

namespace {
int g_next = 0;  // instructions handed out of list 1

// PLATE.F's lists 3 .. 6: taken, and the instructions each has handed out.
constexpr int kFirstPlateList = 3;
constexpr int kPlateLists = 4;
bool g_plateTaken[kPlateLists] = {};
int g_plateNext[kPlateLists] = {};

int* PlateCursor(int list) {
  const int k = list - kFirstPlateList;
  return k >= 0 && k < kPlateLists && g_plateTaken[k] ? &g_plateNext[k] : nullptr;
}

void Note(const char* entry) {
  const char* file = std::getenv("VELOMARCH_GORVEL_CALLS");
  if (file != nullptr && file[0] != '\0') std::ofstream(file, std::ios::app) << entry << '\n';
}
}  // namespace

FAKE_MODULE_EXPORT int ApriForatrice() { return Called("ApriForatrice"); }
FAKE_MODULE_EXPORT int ChiudiForatrice() { return Called("ChiudiForatrice"); }

FAKE_MODULE_EXPORT int CreaFileIstruzioniForatura(const char* folder, const char* program) {
  (void)Called("CreaFileIstruzioniForatura");
  Note("CreaFileIstruzioniForatura");
  if (std::strcmp(folder, "C:\\DRILL\\") != 0) return -4;
  if (std::strcmp(program, "LOOP.F") == 0) return 2;
  if (std::strcmp(program, "PLATE.F") == 0) {
    for (int k = 0; k < kPlateLists; ++k) {
      if (g_plateTaken[k]) continue;
      g_plateTaken[k] = true;
      g_plateNext[k] = 0;
      return kFirstPlateList + k;
    }
    return -4;
  }
  if (std::strcmp(program, "PART.F") != 0) return -4;
  g_next = 0;
  return 1;
}

FAKE_MODULE_EXPORT int CancellaFileIstruzioniForatura(int list) {
  Note("CancellaFileIstruzioniForatura");
  if (PlateCursor(list) != nullptr) g_plateTaken[list - kFirstPlateList] = false;
  return Called("CancellaFileIstruzioniForatura");
}

FAKE_MODULE_EXPORT int DammiProssimaIstruzioniForatura(int list, DrillInstruction* out) {
  (void)Called("DammiProssimaIstruzioniForatura");
  static constexpr int32_t kKinds[] = {1000, 1000, 2001};
  if (list == 2) {
    std::memset(out, 0, sizeof *out);
    out->code = 1000;
    return 0;
  }
  if (int* next = PlateCursor(list)) {
    struct Plate {
      int32_t number, code, tool;
      double x, y;
    };
    static constexpr Plate kPlate[] = {
        {10, 1999, 3, 0.0, 0.0}, {20, 2001, 0, 50.0, 20.0}, {30, 2001, 0, 80.0, 20.0}};
    if (*next >= 3) return kDrillListEnd;
    std::memset(out, 0, sizeof *out);
    const Plate& p = kPlate[(*next)++];
    out->instructionNumber = p.number;
    out->code = p.code;
    out->toolNumber = p.tool;
    out->x = p.x;
    out->y = p.y;
    return 0;
  }
  if (list != 1 || g_next >= 3) return kDrillListEnd;
  std::memset(out, 0, sizeof *out);
  out->code = kKinds[g_next];
  out->instructionNumber = g_next + 1;
  out->x = 10.5 * (g_next + 1);
  ++g_next;
  return 0;
}

FAKE_MODULE_EXPORT int DammiInfoFile(int /*list*/, int* info) {
  (void)Called("DammiInfoFile");
  info[0] = 3;
  return 0;
}

FAKE_MODULE_EXPORT int DammiProssimaIstruzioniMisura(int /*list*/, DrillInstruction* /*out*/) {
  (void)Called("DammiProssimaIstruzioniMisura");
  return kDrillListEnd;
}

// Bound, not called by the server: each only counts.
FAKE_MODULE_EXPORT int PosizionaPrimaIstruzioniForatura(int) {
  return Called("PosizionaPrimaIstruzioniForatura");
}
FAKE_MODULE_EXPORT int DammiInfoIstruzione(int, DrillInstruction*) {
  return Called("DammiInfoIstruzione");
}
FAKE_MODULE_EXPORT int ScriviInfoFile(int, int*) { return Called("ScriviInfoFile"); }
FAKE_MODULE_EXPORT int PosizionaPrimaIstruzioniMisura(int) {
  return Called("PosizionaPrimaIstruzioniMisura");
}
FAKE_MODULE_EXPORT int DammiProssimaIstruzioniFresatura(int, DrillInstruction*) {
  return Called("DammiProssimaIstruzioniFresatura");
}
FAKE_MODULE_EXPORT int PosizionaPrimaIstruzioniFresatura(int) {
  return Called("PosizionaPrimaIstruzioniFresatura");
}
FAKE_MODULE_EXPORT int DammiProssimoDiametro(int, DrillInstruction*) {
  return Called("DammiProssimoDiametro");
}
FAKE_MODULE_EXPORT int PosizionaPrimoDiametro(int) { return Called("PosizionaPrimoDiametro"); }
FAKE_MODULE_EXPORT int DammiProssimoUtensile(int, DrillInstruction*) {
  return Called("DammiProssimoUtensile");
}
FAKE_MODULE_EXPORT int PosizionaPrimoUtensile(int) { return Called("PosizionaPrimoUtensile"); }
