#pragma once
// The heads of the machine: which axes, spindle, coolant outputs and I/O points each CNC,
// lathe and drilling head uses, where its tables and programs lie, and the settings of the
// three ISO channels (sections ParametriCNC, ParametriTORNIO, ParametriForatrice).
//
// Each head's associations are keys of sistema.txt named prefix + "_" + label, where the
// prefix is "Base" for head 0 and "Testa<n>" for heads 1..31, one section per association
// kind. The loaders run once at start-up on the main thread, after the element tables are
// read; the tables stay unchanged until FreeHeadTables at shutdown.
//
// A head's slot is its place in the series 0, 1, 2 ...: the series ends at the first head
// with no counting key, and head 0 without one means no heads of that kind at all. Callers
// address a head by its NumeroTesta through the Find functions (lowest slot wins).
#include <cstdint>

inline constexpr int kMaxHeads = 32;        // slots of each head table
inline constexpr int kHeadAxisLetters = 9;  // X Y Z A B C U V W
inline constexpr int kMaxDrillZAxes = 32;   // Z axes of one drilling head

// How a head field refers to an element (the point kinds of IoPointDefinition, 4 for a
// spindle as the spindle triple stores it).
enum class HeadPointKind : int16_t {
  None = 0,
  DigitalInput = 1,
  DigitalOutput = 2,
  AnalogInput = 3,
  AnalogOutput = 4,
};
inline constexpr int16_t kHeadSpindleKind = 4;  // kind of a set spindle triple

// Kind of an axis association.
enum class HeadAxisKind : int16_t {
  None = 0,
  Physical = 1,  // index in AxisTable
  Abscissa = 2,  // index in VirtualAxesTable
  Ordinate = 3,  // index in VirtualAxesTable
};

// One association with an I/O point, a spindle or an axis.
struct IoTriple {
  int16_t assigned;  // 1 when set
  int16_t kind;      // HeadPointKind, 4 for a spindle, 1 (physical axis) for a servo axis
  int16_t slot;      // point number - 1 in its table, or index in SpindleTable/AxisTable
};

// Lengths of the head texts, terminator included.
inline constexpr int kHeadKeyTextSize = 32;      // ChiaveInputControllo
inline constexpr int kHeadPathSize = 256;        // files and the program folder
inline constexpr int kHeadProcessNameSize = 34;  // NOME_PROCESSO
inline constexpr int kHeadProgramSize = 128;     // program names, File_DB
inline constexpr int kDrillZSectionSize = 64;    // name of the Z section

// The association record of one CNC or lathe head. Zero-filled at creation.
struct HeadSettings {
  int16_t axisAssigned[kHeadAxisLetters];  // 1 when the letter X..W has an axis
  int16_t axisCount;                       // letters with an axis
  int16_t axisKind[kHeadAxisLetters];      // HeadAxisKind
  int16_t axisIndex[kHeadAxisLetters];     // AxisTable or VirtualAxesTable index
  IoTriple primaryCoolant;                 // RefrigerantePrimario
  IoTriple secondaryCoolant;               // RefrigeranteSecondario
  IoTriple spindle;                        // Mandrino: 1, 4, SpindleTable index
  IoTriple spindleServoAxis;        // AXIS_SERVO_WITH_MOVE of the spindle: 1, 1, AxisTable index
  int16_t controlBitCount;          // NumeroBitControllo
  IoTriple controlOutput;           // OutputDigitaleControllo
  IoTriple controlInput;            // InputDigitaleControllo
  IoTriple fixedCycleOutput;        // OutputDigitaleCicloFisso
  IoTriple fixedCycleInput;         // InputDigitaleCicloFisso
  IoTriple fixedCycleAnalogOutput;  // OutputAnalogicoCicloFisso (kind 4)
  IoTriple fixedCycleAnalogInput;   // InputAnalogicoCicloFisso (kind 3)
  int16_t headNumber;               // NumeroTesta; 0 when not assigned
  char controlInputKey[kHeadKeyTextSize];  // ChiaveInputControllo
  char originFile[kHeadPathSize];          // FILE_ORIGINE
  char correctorFile[kHeadPathSize];       // FILE_CORREZIONI
  char toolFile[kHeadPathSize];            // FILE_TOOL
  char toolDataFile[kHeadPathSize];        // FILE_DataTool
  char parameterFile[kHeadPathSize];       // FILE_PARAMETRI
  char functionFile[kHeadPathSize];        // FILE_FUNZIONI_MG
  char programFolder[kHeadPathSize];       // DIRECTORY_PP
  char restartBlockFile[kHeadPathSize];    // FILE_Servizi
  char processName[kHeadProcessNameSize];  // NOME_PROCESSO
  int16_t inch;                            // INCH: non-zero, programs in inches
  int16_t incrementalArcCentres;           // INCREMENTALEG0302
  int16_t nonContinuous;                   // NONCONTINUO
  int16_t preparatoryTool;                 // ToolPreparatorio
  int16_t interpreter;                     // Interprete
  int16_t radialX;                         // X_Radiale (lathe heads; 0 for CNC heads)
  int16_t type;                            // Tipo: machine type
  int32_t motionProgramMode;               // PartProgramMotion mode
  char motionProgram[kHeadProgramSize];    // PartProgramMotion name
  char toolProgram[kHeadProgramSize];      // PartProgramTool
};

// The four drilling programs, in their read order.
enum class DrillProgram : int { Start = 0, End = 1, Canc = 2, Measure = 3 };
inline constexpr int kDrillProgramCount = 4;

// The association record of one drilling head. Zero-filled at creation.
struct DrillHeadSettings {
  int16_t axisAssigned[kHeadAxisLetters];  // only X and Y (slots 0, 1) are used
  int16_t axisCount;
  int16_t axisKind[kHeadAxisLetters];
  int16_t axisIndex[kHeadAxisLetters];
  int16_t zAxisCount;                        // NumAssiZ of the Z section (at most 32)
  int16_t zAssigned[kMaxDrillZAxes];         // AsseZ_<n> has an axis
  int16_t zKind[kMaxDrillZAxes];             // HeadAxisKind
  int16_t zIndex[kMaxDrillZAxes];            // AxisTable or VirtualAxesTable index
  int16_t zSpindleAssigned[kMaxDrillZAxes];  // MandrinoZ_<n>
  int16_t zSpindleKind[kMaxDrillZAxes];      // 4
  int16_t zSpindleIndex[kMaxDrillZAxes];     // SpindleTable index
  int16_t zServoAssigned[kMaxDrillZAxes];    // that spindle's AXIS_SERVO_WITH_MOVE
  int16_t zServoKind[kMaxDrillZAxes];        // 1
  int16_t zServoIndex[kMaxDrillZAxes];       // AxisTable index
  char zSection[kDrillZSectionSize];         // Z: section listing the Z axes
  IoTriple primaryCoolant;
  IoTriple secondaryCoolant;
  int16_t controlBitCount;
  IoTriple controlOutput;
  IoTriple controlInput;
  IoTriple fixedCycleOutput;
  IoTriple fixedCycleInput;
  IoTriple fixedCycleAnalogOutput;
  IoTriple fixedCycleAnalogInput;
  int16_t headNumber;
  char controlInputKey[kHeadKeyTextSize];
  char originFile[kHeadPathSize];
  char correctorFile[kHeadPathSize];
  char toolFile[kHeadPathSize];
  char toolDataFile[kHeadPathSize];
  char parameterFile[kHeadPathSize];
  char functionFile[kHeadPathSize];
  char programFolder[kHeadPathSize];
  char restartBlockFile[kHeadPathSize];
  char processName[kHeadProcessNameSize];
  int16_t inch;
  int16_t incrementalArcCentres;
  int16_t nonContinuous;
  int16_t preparatoryTool;
  int16_t interpreter;
  int16_t type;
  int32_t holesPerMinute;                              // Fori
  int32_t motionProgramMode;                           // PartProgramMotion mode
  int32_t programMode[kDrillProgramCount];             // Start, End, Canc, Measure modes
  char motionProgram[kHeadProgramSize];                // PartProgramMotion name
  char toolProgram[kHeadProgramSize];                  // PartProgramTool
  char program[kDrillProgramCount][kHeadProgramSize];  // Start, End, Canc, Measure names
  char databaseFile[kHeadProgramSize];                 // File_DB
};

// The settings of one ISO channel kind (ParametriCNC, ParametriTORNIO, ParametriForatrice).
inline constexpr int kProgramExtensionSize = 32;
struct ChannelSettings {
  double Rapido = 0;  // rapid feed
  int16_t FlagM00 = 0;
  int32_t NumMaxBlocchiG42G41 = 128;    // most blocks of G41/G42 compensation, 1..2048
  int16_t FlagNumMaxBlocchiG42G41 = 0;  // 1 when the value read was 3 or negative
  int16_t FlagFreccia = 0;              // chord-height flag (not read for lathe, drilling)
  double ValoreFreccia = 0;             // chord height (not read for lathe, drilling)
  int16_t MoltiplicatoreG4 = 1;
  int16_t AvviamentoInG1 = 1;  // start in G1
  double STC = 1;
  double Feed = 5000;                       // default feed
  int16_t MemorizzaBloccoInEsecuzione = 1;  // keep the running block for restart points
  char EstensioneNomeFileProgrammi[kProgramExtensionSize] = ".PRG";  // with its leading "."
  double Speed = 1000;                                               // default speed
  int16_t Multiprocesso = 1;
  int16_t FlagErrorMGT_Axes = 0;          // axis-error management of the head resumption
  double ToleranzaArco = 0.01;            // most difference of an arc's start and end radii
  int32_t MaxLivelliSottoprogrammi = 64;  // most subprogram levels below the main program
};

ChannelSettings& CncChannelSettings();
ChannelSettings& LatheChannelSettings();
ChannelSettings& DrillChannelSettings();

// X_offsetTavola, Y_offsetTavola, Z_offsetTavola: one value for the whole machine; each
// channel loader reads its own section into it, so the drilling section's values hold.
struct TableOffsets {
  double x = 0;
  double y = 0;
  double z = 0;
};
TableOffsets& TableOffset();

// The head tables: slot = place in the series; records belong to the table.
extern HeadSettings* CncHeadTable[kMaxHeads];
extern int16_t CncHeadCount;
extern HeadSettings* LatheHeadTable[kMaxHeads];
extern int16_t LatheHeadCount;
extern DrillHeadSettings* DrillHeadTable[kMaxHeads];
extern int16_t DrillHeadCount;

// ParametriCNC then the CNC heads (records of an earlier load are freed first); the CNC
// channel's rapid, feed and speed also go to the head areas.
void LoadCncHeadSettings();
// ParametriTORNIO then the lathe heads.
void LoadLatheHeadSettings();
// ParametriForatrice then the drilling heads.
void LoadDrillHeadSettings();

// The module loader's step before the loads: every count 0 (records still in a table are
// freed by the next load of its kind, never lost).
void ZeroHeadCounters();
// Frees every head record and zeroes the counts (shutdown, under AllocatorLock).
void FreeHeadTables();

// The first head, from slot 0 up, whose NumeroTesta equals the number; null when none.
HeadSettings* FindCncHead(int16_t headNumber);
HeadSettings* FindLatheHead(int16_t headNumber);
DrillHeadSettings* FindDrillHead(int16_t headNumber);
