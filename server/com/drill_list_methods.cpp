#include "server/com/drill_list_methods.h"

#include <cctype>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/win32/path_map.h"
#include "platform/win32/text.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/iso/channel/iso_channel_slots.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/records/event_log.h"
#include "server/records/number_format.h"

namespace {

// A missing entry and a text too long for the library give this code too, so the client cannot
// tell them from a failed load.
constexpr int kNotLoaded = 1;
// The sizes count the closing null: the longest folder accepted has 255 characters and the longest
// name 127.
constexpr size_t kPathBuffer = 256;
constexpr size_t kNameBuffer = 128;
constexpr size_t kElementsCount = 32;
// A list never holds this many instructions; a library that never answers the end is cut.
constexpr int kMaxInstructionsPerCall = 1 << 20;
constexpr const char* kDumpFile = "c:\\CA2159.FAB";
constexpr const char* kDumpFolder = "c:\\Foratrice\\";
constexpr const char* kDumpProgram = "CA2159.f";

// Recursive because the methods hold it while they call BindDrillLibrary, which locks it again.
std::recursive_mutex g_mutex;  // binding and the entries
// Filled by BindDrillLibrary and meaningful only while DrillLibrary() holds the module the
// pointers lead into.
DrillLibraryEntries g_entries;
// Not owned: the caller keeps the table alive until it sets another one or null.
const DrillLibraryEntries* g_standIn = nullptr;
std::filesystem::path g_folder;  // empty: the default module folder
std::string g_loadError;         // why the last load failed

// Entries of our own library beyond the bound ones, called when it has them: the map from
// Windows paths to the host's, given to it at the binding, and the reason of its last refusal.
using LibraryPathMap = int (*)(const char* windowsPath, char* hostPath, int size);
constexpr const char* kPathMapEntry = "ImpostaConvertitorePercorsi";
constexpr const char* kRefusalEntry = "DammiMotivoRifiuto";
using RefusalReason = int (*)(char* text, int size);
// Leads into the loaded module, so CloseDrillLibrary clears it before the module is freed.
RefusalReason g_refusalReason = nullptr;

// Returns the length without the closing null, or -1 when the path has no mapping or does not fit.
// A host path of 10 characters needs a size of at least 11.
int MapPathForLibrary(const char* windowsPath, char* hostPath, int size) {
  if (windowsPath == nullptr || hostPath == nullptr || size <= 0) return -1;
  const win32::MappedPath mapped = win32::MapWindowsPath(windowsPath);
  if (!mapped.ok || mapped.hostPath.size() >= static_cast<size_t>(size)) return -1;
  mapped.hostPath.copy(hostPath, mapped.hostPath.size());
  hostPath[mapped.hostPath.size()] = '\0';
  return static_cast<int>(mapped.hostPath.size());
}

constexpr int16_t kSeverityError = -99;

// A drilling start the library did not take, in the event log with its reason.
void LogRefusedStart(const std::string& program, const std::string& reason) {
  LogEvent("Programma di foratura " + program + " rifiutato: " + reason, kSeverityError);
}

const DrillLibraryEntries* Entries() {
  if (g_standIn != nullptr) return g_standIn;
  return DrillLibrary() != nullptr ? &g_entries : nullptr;
}

// A drilling channel's library instruction file goes back to the library when it is closed.
int CancelInstructionFile(int identifier) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const DrillLibraryEntries* e = Entries();
  // Closing never loads the library: without it there is no list to give back, and 0 is the
  // answer.
  if (e == nullptr || e->CancellaFileIstruzioniForatura == nullptr) return 0;
  return e->CancellaFileIstruzioniForatura(identifier);
}

// The constant result lets a method set the error and leave in one return statement.
int Refuse(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return 1;
}

// The drilling channel's reader of the library, under the drilling-list lock.
bool ReadInstruction(DrillInstructionList list, int file, DrillInstruction* out, int* result) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const DrillLibraryEntries* e = Entries();
  if (e == nullptr) return false;
  int (*next)(int, DrillInstruction*) = list == DrillInstructionList::Drilling
                                            ? e->DammiProssimaIstruzioniForatura
                                            : e->DammiProssimaIstruzioniMisura;
  if (next == nullptr) return false;
  *result = next(file, out);
  return true;
}

// A drilling start in library mode: the program's instruction file, the library bound first.
// A folder or name too long for the library's buffers opens nothing (never cut).
int OpenInstructionFile(const char* folder, const char* name) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (folder == nullptr || name == nullptr) return 0;
  const std::string program = std::string(folder) + name;
  if (!BindDrillLibrary()) {
    LogRefusedStart(program, "libreria " + std::string(kDrillLibraryName) + " non caricata (" +
                                 g_loadError + ")");
    return 0;
  }
  const DrillLibraryEntries* e = Entries();
  // A successful binding does not prove this entry is there: only ApriForatrice is required at the
  // load.
  if (e == nullptr || e->CreaFileIstruzioniForatura == nullptr) {
    LogRefusedStart(program, "la libreria non ha CreaFileIstruzioniForatura");
    return 0;
  }
  const std::string_view path(folder);
  const std::string_view file(name);
  if (path.size() >= kPathBuffer || file.size() >= kNameBuffer) {
    LogRefusedStart(program, "nome troppo lungo per la libreria");
    return 0;
  }
  // Folder and name go in separately and in upper case, as in CreateDrillRoutListMethod, so both
  // ways to a program give the library the same spelling.
  const int identifier = e->CreaFileIstruzioniForatura(win32::ToUpperAscii(path).c_str(),
                                                       win32::ToUpperAscii(file).c_str());
  if (identifier > 0) return identifier;
  std::string reason = "codice " + std::to_string(identifier);
  if (g_standIn == nullptr && g_refusalReason != nullptr) {
    char text[512] = {};
    if (g_refusalReason(text, static_cast<int>(sizeof text)) > 0)
      reason += ": " + std::string(text);
  }
  LogRefusedStart(program, reason);
  return 0;
}

bool ReadFileInformation(int file, int32_t* first) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const DrillLibraryEntries* e = Entries();
  if (e == nullptr || e->DammiInfoFile == nullptr) return false;
  // Zeroed with two integers to spare, so an entry that writes nothing yields 0 and not stack
  // contents.
  int info[kDrillInfoIntegers + 2] = {};
  (void)e->DammiInfoFile(file, info);
  *first = info[0];
  return true;
}

void SetChannelHooks() {
  SetDrillFileInformationReader(&ReadFileInformation);
  SetDrillInstructionFileOpener(&OpenInstructionFile);
  SetDrillInstructionFileCloser(&CancelInstructionFile);
  SetDrillInstructionReader(&ReadInstruction);
}

}  // namespace

// Loads nothing: the library is bound later, by the open hook at the first drilling start or by a
// client's method.
void InstallDrillLibraryHooks() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  SetChannelHooks();
}

// The entries are gathered in a local table and published only after the check for ApriForatrice,
// so a failed load leaves the shared state without pointers into a freed module.
bool BindDrillLibrary() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (Entries() != nullptr) return true;
  // From PathModuli, as every other module, unless a test named a folder.
  const win32::ModuleLoader loader(g_folder.empty() ? ModuleFolder() : g_folder);
  std::unique_ptr<win32::LoadedModule> module = loader.Load(kDrillLibraryName, &g_loadError);
  if (module == nullptr) return false;
  DrillLibraryEntries entries;
  entries.ApriForatrice = module->Bind<int (*)()>("ApriForatrice");
  entries.ChiudiForatrice = module->Bind<int (*)()>("ChiudiForatrice");
  entries.CreaFileIstruzioniForatura =
      module->Bind<int (*)(const char*, const char*)>("CreaFileIstruzioniForatura");
  entries.CancellaFileIstruzioniForatura =
      module->Bind<int (*)(int)>("CancellaFileIstruzioniForatura");
  entries.DammiProssimaIstruzioniForatura =
      module->Bind<int (*)(int, DrillInstruction*)>("DammiProssimaIstruzioniForatura");
  entries.DammiProssimaIstruzioniMisura =
      module->Bind<int (*)(int, DrillInstruction*)>("DammiProssimaIstruzioniMisura");
  entries.DammiInfoFile = module->Bind<int (*)(int, int*)>("DammiInfoFile");
  using Position = int (*)(int);
  using Record = int (*)(int, DrillInstruction*);
  entries.PosizionaPrimaIstruzioniForatura =
      module->Bind<Position>("PosizionaPrimaIstruzioniForatura");
  entries.DammiInfoIstruzione = module->Bind<Record>("DammiInfoIstruzione");
  entries.ScriviInfoFile = module->Bind<int (*)(int, int*)>("ScriviInfoFile");
  entries.PosizionaPrimaIstruzioniMisura = module->Bind<Position>("PosizionaPrimaIstruzioniMisura");
  entries.DammiProssimaIstruzioniFresatura =
      module->Bind<Record>("DammiProssimaIstruzioniFresatura");
  entries.PosizionaPrimaIstruzioniFresatura =
      module->Bind<Position>("PosizionaPrimaIstruzioniFresatura");
  entries.DammiProssimoDiametro = module->Bind<Record>("DammiProssimoDiametro");
  entries.PosizionaPrimoDiametro = module->Bind<Position>("PosizionaPrimoDiametro");
  entries.DammiProssimoUtensile = module->Bind<Record>("DammiProssimoUtensile");
  entries.PosizionaPrimoUtensile = module->Bind<Position>("PosizionaPrimoUtensile");
  if (entries.ApriForatrice == nullptr) {  // freed again: not loaded
    g_loadError = module->Path().string() + " has no ApriForatrice";
    return false;
  }
  // An optional entry. The path map is handed over before ApriForatrice runs, so the library
  // already has it while opening.
  if (auto give = module->Bind<void (*)(LibraryPathMap)>(kPathMapEntry)) give(&MapPathForLibrary);
  g_refusalReason = module->Bind<RefusalReason>(kRefusalEntry);
  (void)entries.ApriForatrice();
  g_entries = entries;
  // From here on Entries() answers g_entries, since it tests this module pointer.
  DrillLibrary() = std::move(module);
  SetChannelHooks();
  return true;
}

// The copied pointers stay valid only as long as the module is loaded; CloseDrillLibrary does not
// reach the copy.
DrillLibraryEntries BoundDrillLibraryEntries() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const DrillLibraryEntries* e = Entries();
  return e != nullptr ? *e : DrillLibraryEntries{};
}

bool DrillLibraryLoaded() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  return Entries() != nullptr;
}

void CloseDrillLibrary() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (DrillLibrary() != nullptr && g_entries.ChiudiForatrice != nullptr)
    (void)g_entries.ChiudiForatrice();
  g_entries = DrillLibraryEntries{};
  g_refusalReason = nullptr;
  DrillLibrary().reset();
}

// Counts from the next load; a library already loaded stays as it is.
void SetDrillLibraryFolder(const std::filesystem::path& folder) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_folder = folder;
}

// Null returns to the real library if it is loaded, and otherwise to the not-loaded state.
void UseDrillLibraryEntries(const DrillLibraryEntries* entries) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  g_standIn = entries;
  SetChannelHooks();
}

int CreateDrillRoutListMethod(int* piHandler, const char* sPathProcess, const char* sNameProcess,
                              int* piError) {
  if (piError != nullptr) *piError = 0;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  // A failed binding leaves before *piHandler is cleared, so the handler then keeps the caller's
  // value.
  if (!BindDrillLibrary()) return Refuse(piError, kNotLoaded);
  if (piHandler != nullptr) *piHandler = 0;
  const DrillLibraryEntries* e = Entries();
  if (e->CreaFileIstruzioniForatura == nullptr) return Refuse(piError, kNotLoaded);
  const std::string_view path = sPathProcess != nullptr ? sPathProcess : "";
  const std::string_view name = sNameProcess != nullptr ? sNameProcess : "";
  // A text too long for its buffer names no program the library could find.
  if (path.size() >= kPathBuffer || name.size() >= kNameBuffer) return Refuse(piError, kNotLoaded);
  const int list = e->CreaFileIstruzioniForatura(win32::ToUpperAscii(path).c_str(),
                                                 win32::ToUpperAscii(name).c_str());
  // The library's answer becomes the error and the result is 1: an answer of -3 gives *piError -3
  // with *piHandler at 0.
  if (list <= 0) return Refuse(piError, list);
  if (piHandler != nullptr) *piHandler = list;
  return 0;
}

// Answers 0 even when the library is not loaded or lacks the entry, so a client can close in any
// state.
int CloseDrillRoutListMethod(int iHandler, int* piError) {
  if (piError != nullptr) *piError = 0;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const DrillLibraryEntries* e = Entries();
  if (e != nullptr && e->CancellaFileIstruzioniForatura != nullptr)
    (void)e->CancellaFileIstruzioniForatura(iHandler);
  return 0;
}

int GetInformationsDrillRoutListMethod(int iHandler, double* elements, int* piError) {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const DrillLibraryEntries* e = Entries();
  if (e == nullptr || e->DammiInfoFile == nullptr) return Refuse(piError, kNotLoaded);
  int info[kDrillInfoIntegers + 2] = {};
  (void)e->DammiInfoFile(iHandler, info);
  if (elements == nullptr) return 0;
  for (size_t i = 0; i < kElementsCount; ++i) {
    // Places 7 to 10 keep what the caller had in them; the other 28 are cleared before place 2
    // takes the first integer of the file information.
    if (i < 7 || i > 10) elements[i] = 0.0;
  }
  elements[2] = info[0];
  return 0;
}

int SetInformationsDrillRoutListMethod(double* elements, int* piError) {
  if (piError != nullptr) *piError = 0;
  if (elements == nullptr) return 0;
  for (size_t i = 0; i < kElementsCount; ++i) {
    if (i < 7 || i > 10) elements[i] = 0.0;
  }
  return 0;
}

int GetElementDrillRoutListMethod(int iHandler, double* elements, int* piError) {
  if (piError != nullptr) *piError = 0;
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  const DrillLibraryEntries* e = Entries();
  if (e == nullptr || e->DammiProssimaIstruzioniForatura == nullptr)
    return Refuse(piError, kNotLoaded);
  // Reads on past records of other codes, passing each to FillDrillElements, and stops at the
  // first drilling element. The end record itself is not filled in, and reaching the limit is
  // answered like the end of the list.
  for (int read = 0; read < kMaxInstructionsPerCall; ++read) {
    DrillInstruction record{};
    if (e->DammiProssimaIstruzioniForatura(iHandler, &record) == kDrillListEnd) break;
    if (elements != nullptr) FillDrillElements(record, elements);
    if (record.code == kDrillElementKind) return 0;
  }
  return Refuse(piError, kDrillListEnd);
}

bool DumpDrillProgram() {
  std::lock_guard<std::recursive_mutex> lock(g_mutex);
  if (!BindDrillLibrary()) return false;
  const DrillLibraryEntries* e = Entries();
  if (e->CreaFileIstruzioniForatura == nullptr || e->DammiProssimaIstruzioniForatura == nullptr)
    return false;
  // The host's file functions need mapped paths, while the library is given the Windows form of
  // the folder below.
  const win32::MappedPath file = win32::MapWindowsPath(kDumpFile);
  const win32::MappedPath folder = win32::MapWindowsPath(kDumpFolder);
  if (!file.ok || !folder.ok) return false;
  // Truncated: an old, longer dump must not leave its tail behind.
  std::FILE* out = std::fopen(file.hostPath.c_str(), "wb");
  if (out == nullptr) return false;
  const int list = e->CreaFileIstruzioniForatura(kDumpFolder, kDumpProgram);
  for (int read = 0; read < kMaxInstructionsPerCall; ++read) {
    DrillInstruction r{};
    const int answer = e->DammiProssimaIstruzioniForatura(list, &r);
    std::string line;
    for (double value :
         {static_cast<double>(r.instructionNumber), static_cast<double>(r.identifier),
          static_cast<double>(r.toolNumber), r.value, r.x, r.y}) {
      line += FormatNumberField(10, 3, value);
      line += ' ';
    }
    // The file is opened in binary mode, so the line end is written out in full here.
    line += "\r\n";
    std::fwrite(line.data(), 1, line.size(), out);
    // Tested after the write, so the record that came with the end answer is also a line of the
    // dump.
    if (answer == kDrillListEnd) break;
  }
  std::fwrite("\r\n", 1, 2, out);
  std::fclose(out);
  // Only a positive identifier stands for a list that has to be given back.
  if (list > 0 && e->CancellaFileIstruzioniForatura != nullptr)
    (void)e->CancellaFileIstruzioniForatura(list);
  return true;
}
