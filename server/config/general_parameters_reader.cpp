/*
 * Fills the general settings structure from one section of a settings file, driven by a table that
 * gives each key its default text, kind and destination member. Texts are fetched in table order,
 * converted by kind and stored through untyped pointers; expression settings go through the
 * expression evaluator. The limits and the derived millisecond and path values are computed from
 * the converted members, so that step has to stay after the loop.
 */
#include "server/config/general_parameters_reader.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "server/config/expression_evaluator.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"

namespace {

// One key of the section: its default text and where its converted value goes. The table
// order is the read order, hence the order in which missing keys are written back.
struct Key {
  // Selects the pointer type StoreKey writes through: int16_t, int32_t, double or std::string.
  // Expression also ends in an int32_t.
  enum class Kind { Int16, Int32, Real, Text, Expression };
  std::string_view name;
  std::string_view defaultText;
  Kind kind;
  void* (*field)(GeneralParameters&);  // the member the value goes to
};

// The lambda captures nothing, so it converts to the plain function pointer in Key::field.
// Returning void* lets members of different types share one table, but the member's type is lost
// here.
#define VM_FIELD(member) [](GeneralParameters& p) -> void* { return &p.member; }

using K = Key::Kind;
// The compiler does not compare a row's kind with its member, so change both together: an Int16
// row on a 32-bit member would write just two of its four bytes.
const Key kKeys[] = {
    // program execution and messages
    {"NumeroLocali", "32", K::Int32, VM_FIELD(NumeroLocali)},
    {"NumeroIstruzioniMax", "64", K::Int32, VM_FIELD(NumeroIstruzioniMax)},
    {"NumeroIstruzioniMaxWait", "64", K::Int32, VM_FIELD(NumeroIstruzioniMaxWait)},
    {"TempoScansione", "0.050", K::Real, VM_FIELD(TempoScansione)},
    {"SeGlobaleErroreNoDISM1", "1", K::Int16, VM_FIELD(SeGlobaleErroreNoDISM1)},
    {"ReturnLocalFromEndTask", "1", K::Int16, VM_FIELD(ReturnLocalFromEndTask)},
    {"FlagHoldG8183", "1", K::Int16, VM_FIELD(FlagHoldG8183)},
    {"EmergencyOnError", "1", K::Int16, VM_FIELD(EmergencyOnError)},
    {"WaitSEC", "0.03", K::Real, VM_FIELD(WaitSEC)},
    {"GraficaCNC", "1", K::Int16, VM_FIELD(GraficaCNC)},
    {"FlagFastWaitIO", "0", K::Int16, VM_FIELD(FlagFastWaitIO)},
    {"GlobaleBloccoMovimentazione", "0", K::Int16, VM_FIELD(GlobaleBloccoMovimentazione)},
    {"TimeBeforeSendErrorToGUI", "30", K::Int32, VM_FIELD(TimeBeforeSendErrorToGUI)},
    {"NoDisplayMachineGroupError", "0", K::Int16, VM_FIELD(NoDisplayMachineGroupError)},
    {"NoMessageBox", "0", K::Int32, VM_FIELD(NoMessageBox)},
    {"SPDLockCommandRunning", "1", K::Int32, VM_FIELD(SPDLockCommandRunning)},
    {"GlobaleNumeroAllarmi", "0", K::Int16, VM_FIELD(GlobaleNumeroAllarmi)},
    {"IO_PLC_management", "0", K::Int16, VM_FIELD(IO_PLC_management)},
    {"PartProgramG89", "", K::Text, VM_FIELD(PartProgramG89)},
    {"FileCorrezione", "Correz.txt", K::Text, VM_FIELD(FileCorrezione)},
    {"XilinxFileETHEL", "dsteb3.bin", K::Text, VM_FIELD(XilinxFileETHEL)},
    // number formatting
    {"NumeriDecimali", "3", K::Int16, VM_FIELD(NumeriDecimali)},
    {"NumeriCifre", "10", K::Int16, VM_FIELD(NumeriCifre)},
    {"NumeriDecimaliDRT", "3", K::Int16, VM_FIELD(NumeriDecimaliDRT)},
    {"NumeriCifreDRT", "7", K::Int16, VM_FIELD(NumeriCifreDRT)},
    {"NumeriDecimaliFILE", "4", K::Int16, VM_FIELD(NumeriDecimaliFILE)},
    {"NumeriCifreFILE", "10", K::Int16, VM_FIELD(NumeriCifreFILE)},
    // field buses
    {"NumeroByteReadFieldBus", "8", K::Int32, VM_FIELD(NumeroByteReadFieldBus)},
    {"NumeroByteWriteFieldBus", "8", K::Int32, VM_FIELD(NumeroByteWriteFieldBus)},
    {"ModuloFieldBusHilscher", "0", K::Int16, VM_FIELD(ModuloFieldBusHilscher)},
    {"ModuloFieldBusSofting", "0", K::Int16, VM_FIELD(ModuloFieldBusSofting)},
    {"ModuloTwinCAT", "0", K::Int16, VM_FIELD(ModuloTwinCAT)},
    {"ModuloCanOpenDS", "0", K::Int16, VM_FIELD(ModuloCanOpenDS)},
    {"ModuloPellor", "0", K::Int16, VM_FIELD(ModuloPellor)},
    {"ModuloController", "0", K::Int16, VM_FIELD(ModuloController)},
    {"ModuloFieldBusTCP-IO", "0", K::Int16, VM_FIELD(ModuloFieldBusTCP_IO)},
    {"ModuloFieldBusCanOpen", "0", K::Int16, VM_FIELD(ModuloFieldBusCanOpen)},
    {"ModuloHID", "0", K::Int16, VM_FIELD(ModuloHID)},
    {"EtherCAT", "0", K::Int16, VM_FIELD(EtherCAT)},
    {"EtherCAT_Interrupt_20_21_22_23", "0", K::Int32, VM_FIELD(EtherCAT_Interrupt_20_21_22_23)},
    {"NumberRetryFieldbus", "0", K::Int16, VM_FIELD(NumberRetryFieldbus)},
    {"MAC_ADDRESS", "0", K::Text, VM_FIELD(MAC_ADDRESS)},
    {"File_MAC_ADDRESS", "File_MAC_ADDRESS.txt", K::Text, VM_FIELD(File_MAC_ADDRESS)},
    {"VolantinoECS", "0", K::Int16, VM_FIELD(VolantinoECS)},
    {"ECSVolantinoSuRapido", "0", K::Int16, VM_FIELD(ECSVolantinoSuRapido)},
    // values handed to the driver
    {"Campionatura", "10000", K::Int32, VM_FIELD(Campionatura)},
    {"TickMicro", "1", K::Int32, VM_FIELD(TickMicro)},
    {"TickCounter", "1", K::Int32, VM_FIELD(TickCounter)},
    {"Time_collision_latency", "0", K::Real, VM_FIELD(Time_collision_latency)},
    {"Time_wait_disable_AxesDefaultLock", "0", K::Real,
     VM_FIELD(Time_wait_disable_AxesDefaultLock)},
    {"Time_NoCheckOverRunMicro", "0", K::Real, VM_FIELD(Time_NoCheckOverRunMicro)},
    {"GeneralStatus", "0", K::Expression, VM_FIELD(GeneralStatus)},
    {"TolleranzaCerchio", "1", K::Real, VM_FIELD(TolleranzaCerchio)},
    {"ClockCPUMegaHerz", "0", K::Real, VM_FIELD(ClockCPUMegaHerz)},
    {"KN", "0.0", K::Real, VM_FIELD(KN)},
    {"NUMBER_SAMPLE_SWITCH_PORT", "0", K::Int16, VM_FIELD(NUMBER_SAMPLE_SWITCH_PORT)},
    {"FALSETRUE_LOGIC_SAMPLE_SWITCH", "1", K::Int16, VM_FIELD(FALSETRUE_LOGIC_SAMPLE_SWITCH)},
};

#undef VM_FIELD

// An expression setting: its integer value, 0 when it does not evaluate.
int32_t EvaluateSettingExpression(const std::string& text) {
  // The tokenizers read up to a NUL, so the copy gets its own; an empty setting becomes a buffer
  // holding just that NUL.
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  double value = 0.0;
  if (EvaluateExpression(nullptr, buffer.data(), value) != ExpressionResult::Ok) return 0;
  // Keeps the low 32 bits instead of saturating at the signed limit, so bit masks survive:
  // 0x80000000 evaluates to 2147483648 and is stored as -2147483648, the same bit pattern.
  return DoubleToInt32(value);
}

void StoreKey(const Key& key, const std::string& text, GeneralParameters& p) {
  void* field = key.field(p);
  switch (key.kind) {
    case K::Int16:
      *static_cast<int16_t*>(field) = SettingToInt16(text);
      break;
    case K::Int32:
      *static_cast<int32_t*>(field) = SettingToInt32(text);
      break;
    case K::Real:
      *static_cast<double*>(field) = SettingToDouble(text);
      break;
    case K::Text:
      *static_cast<std::string*>(field) = text;
      break;
    case K::Expression:
      *static_cast<int32_t*>(field) = EvaluateSettingExpression(text);
      break;
  }
}

}  // namespace

// Int32 and Expression rows write through int32_t pointers, so members declared int must have that
// size.
static_assert(sizeof(int) == sizeof(int32_t), "the 32-bit settings are held as int");

// The upper test is below 151 because truncation follows: 0.1505 s gives 150.5 and becomes 150,
// while 0.2 s gives 200 and becomes 50, not 150. The range is tested before the cast, since
// converting NaN or an out-of-range double to an integer is undefined.
int32_t ScanPeriodMs(double seconds) {
  const double ms = seconds * 1000.0;
  // Truncated to whole ms; anything outside 10-150 (NaN included) falls back to 50.
  if (!(ms >= 10.0 && ms < 151.0)) return 50;
  return static_cast<int32_t>(ms);
}

// Clamping before multiplying keeps the product within 0 to 32000, so it cannot overflow: 40 gives
// 32000 and -5 gives 0.
int32_t ErrorWindowMs(int32_t seconds) { return std::clamp(seconds, 0, 32) * 1000; }

void ReadGeneralParameters(std::string_view sistemaPath, GeneralParameters& settings) {
  for (const Key& key : kKeys) {
    std::string text = ReadSetting(sistemaPath, kGeneralSection, key.name, key.defaultText);
    // Has to precede StoreKey, because the stored text later builds FileCorrezionePath.
    if (key.name == "FileCorrezione") TrimLeadingBlanks(text);
    StoreKey(key, text, settings);
  }
  // The limits.
  if (settings.NumeroLocali < 32) settings.NumeroLocali = 32;
  // TempoScansione keeps the seconds as read; the fallback affects the millisecond member alone.
  settings.TempoScansioneMs = ScanPeriodMs(settings.TempoScansione);
  // The member is clamped as well, so seconds and milliseconds agree: 45 is held as 32 and 32000.
  settings.TimeBeforeSendErrorToGUI = std::clamp(settings.TimeBeforeSendErrorToGUI, 0, 32);
  settings.TimeBeforeSendErrorToGUIMs = ErrorWindowMs(settings.TimeBeforeSendErrorToGUI);
  // Unlike the limits above, which change the structure alone, this correction is also written to
  // the settings, so a stored -3 is replaced there by 0.
  if (settings.GlobaleNumeroAllarmi < 0) {
    settings.GlobaleNumeroAllarmi = 0;
    WriteSetting(sistemaPath, kGeneralSection, "GlobaleNumeroAllarmi", "0");
  }
  settings.FileCorrezionePath = SettingsFilePath(settings.FileCorrezione);
}
