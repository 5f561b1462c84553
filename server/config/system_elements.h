#pragma once
// The element tables of the machine, filled from the element blocks of sistema.txt:
//
//   AxisTable          128  AxisDefinition          in file order    AxisCount
//   VirtualAxesTable    32  VirtualAxisDefinition   in file order    VirtualAxesCount
//   SpindleTable        32  SpindleDefinition       in file order    SpindleCount
//   DigitalInputTable 1024  IoPointDefinition       slot number - 1  DigitalInputTop
//   DigitalOutputTable 1024                         slot number - 1  DigitalOutputTop
//   AnalogInputTable    64                          slot number - 1  AnalogInputTop
//   AnalogOutputTable   64                          slot number - 1  AnalogOutputTop
//
// A top is the highest point number stored; point tables may have empty slots. Filled once
// on the main thread before the worker threads start, read without a lock afterwards, freed
// at shutdown. Every record is a block of AllocateBlock (pool_memory.h).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"

struct ConfigLine;

constexpr int kAxisTableSlots = 128;
constexpr int kVirtualAxesTableSlots = 32;
constexpr int kSpindleTableSlots = 32;
constexpr int kDigitalPointSlots = 1024;
constexpr int kAnalogPointSlots = 64;

extern AxisDefinition* AxisTable[kAxisTableSlots];
extern int16_t AxisCount;
extern VirtualAxisDefinition* VirtualAxesTable[kVirtualAxesTableSlots];
extern int16_t VirtualAxesCount;
extern SpindleDefinition* SpindleTable[kSpindleTableSlots];
extern int16_t SpindleCount;
extern IoPointDefinition* DigitalInputTable[kDigitalPointSlots];
extern int16_t DigitalInputTop;
extern IoPointDefinition* DigitalOutputTable[kDigitalPointSlots];
extern int16_t DigitalOutputTop;
extern IoPointDefinition* AnalogInputTable[kAnalogPointSlots];
extern int16_t AnalogInputTop;
extern IoPointDefinition* AnalogOutputTable[kAnalogPointSlots];
extern int16_t AnalogOutputTop;
// Axis numbers handed out so far: 1 per physical axis and 2 per virtual pair stored.
extern int16_t AxisNumberCounter;

// The module loader's first step: every count, top and AxisNumberCounter to 0 (the tables
// must already be empty: see FreeSystemElementTables).
void ZeroSystemElementCounters();

// Reads the element blocks of sistema.txt (Paths().FileSistemaTxt, mapped to the host).
// The caller zeroes the counters first. A file that cannot be opened is logged and leaves
// the tables empty.
void LoadSystemElements();
// The same on a host path. A file that defines no element at all says so in the log.
void LoadSystemElementsFromFile(const std::string& hostPath);

// What the start-up finds of sistema.txt before anything reads or writes it (the general
// settings then create a missing file with their defaults, so only this look tells).
enum class SistemaFileState { Present, Missing, Empty, Unreadable, Unmapped };
// Looks at the file of the Windows path; any state but Present is logged and printed in
// one line that names the file and what was found, and the element loop adds nothing of
// its own about that file afterwards.
SistemaFileState InspectSistemaFile(const std::string& windowsPath);
// What a present file's text shows of a file cut short or edited badly, one line each: a
// last line without its line end, a section name defined more than once, an axis or spindle
// that an association section of a head names with no section of its own, a file with heads
// without one of the settings sections every run writes. InspectSistemaFile
// logs and prints each (the file is read on: nothing is refused).
std::vector<std::string> SistemaSectionProblems(std::string_view text);
// Forgets what InspectSistemaFile reported (tests).
void ResetSistemaFileReport();

// Frees every record of the seven tables and zeroes the counts, tops and AxisNumberCounter
// (the element part of FreeConfigurationTables).
void FreeSystemElementTables();

// Switch-port keys: the key line's integer value when not 0, else the point that the
// value text names exactly (case counts) among the points stored so far; 0 for none.
int32_t ResolveOutputPort(const ConfigLine& configLine);        // digital outputs
int32_t ResolveInputPort(const ConfigLine& configLine);         // digital inputs, then outputs
int32_t ResolveAnalogOutputPort(const ConfigLine& configLine);  // analog outputs
int32_t ResolveAnalogInputPort(const ConfigLine& configLine);   // analog inputs

// Look-ups by exact name (case counts), for the head settings and the COM methods.
// Index of the first axis in AxisTable with that name, -1 when none.
int FindAxisIndex(std::string_view name);
// Index of the last such axis (a spindle's servo axis: with equal names the last wins).
int FindLastAxisIndex(std::string_view name);
// Index of the first spindle in SpindleTable with that name, -1 when none.
int FindSpindleIndex(std::string_view name);

// What an axis name of a head names: a physical axis (searched first), else the abscissa
// or the ordinate of a virtual pair, compared pair by pair, abscissa first.
enum class AxisNameKind : int16_t {
  None = 0,
  PhysicalAxis = 1,  // index in AxisTable
  Abscissa = 2,      // index in VirtualAxesTable
  Ordinate = 3,      // index in VirtualAxesTable
};
struct AxisNameMatch {
  AxisNameKind kind = AxisNameKind::None;
  int index = -1;
};
AxisNameMatch FindAxisName(std::string_view name);

// The point table of a point element kind (DigitalInput .. AnalogOutput): its slots, their
// number and its top; null for the other kinds.
struct IoPointTable {
  IoPointDefinition** slots = nullptr;
  int slotCount = 0;
  int16_t* top = nullptr;
};
IoPointTable IoPointTableOf(ElementKind kind);
// Slot (number - 1) of the first point with that name among numbers 1 to the table's top,
// -1 when none or when kind is not a point kind.
int FindIoPointSlot(ElementKind kind, std::string_view name);
// The point of that number in the table of kind, null when none.
IoPointDefinition* FindIoPoint(ElementKind kind, int number);

// The kind of element that bears a name, searched axes, virtual pairs (either name),
// spindles, digital inputs, digital outputs, analog inputs, analog outputs; None when none.
ElementKind ElementKindOfName(std::string_view name);
