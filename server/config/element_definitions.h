#pragma once
// The records of the other element kinds of sistema.txt: pairs of virtual axes, spindles
// and I/O points, and ElementKind, the numbering of the seven element kinds that the COM
// element methods take. IoPointDefinition goes by address to the field-bus modules (AddIO),
// so its layout is fixed: 476 bytes, little-endian, reserved bytes zero, texts
// zero-terminated. Each field's comment names the sistema.txt key that sets it.
#include <cstddef>
#include <cstdint>

class ConfigFile;

// The element kinds of the COM element methods.
enum class ElementKind : int16_t {
  None = 0,
  PhysicalAxis = 1,   // AxisTable
  VirtualAxes = 2,    // VirtualAxesTable: a pair, answering to two numbers and two names
  Spindle = 3,        // SpindleTable
  DigitalInput = 4,   // DigitalInputTable, point kind 1
  DigitalOutput = 5,  // DigitalOutputTable, point kind 2
  AnalogInput = 6,    // AnalogInputTable, point kind 3
  AnalogOutput = 7,   // AnalogOutputTable, point kind 4
};

// The point kind held in IoPointDefinition::pointKind (from KIND_SENSOR).
enum class IoPointKind : int16_t {
  None = 0,
  DigitalInput = 1,
  DigitalOutput = 2,
  AnalogInput = 3,
  AnalogOutput = 4,
};

// IoPointDefinition::dataType (from DATA_TYPE).
enum class IoDataType : int16_t {
  Bit = 0,
  Byte = 1,
  Word = 2,
  Dword = 4,
  Nibble = 5,
};

// Run-time state of one axis of a virtual pair, laid out like the run-time fields of an
// AxisDefinition. All 0 at creation.
struct VirtualAxisRunState {
  uint8_t completionFlag;  // 1 when a pending command completes
  uint8_t stateBytes[3];
  uint8_t busyFlag;  // 1 while a manual or driver command on the axis pends
  uint8_t reserved[3];
  double value;
  int16_t word;
};

// One pair of virtual axes: the abscissa has the pair's number, the ordinate number + 1.
struct VirtualAxisDefinition {
  char descriptionA[64];              // DESCRIPTION_A: the abscissa's free text
  char descriptionO[64];              // DESCRIPTION_O: the ordinate's free text
  int16_t number;                     // header's first number, or AxisNumberCounter + 1
  char abscissaName[32];              // header's first name
  char ordinateName[32];              // header's second name
  char kindAxis[32];                  // KIND_AXIS: kind of the pair as text
  int32_t kindAxis0;                  // KIND_AXIS_0
  int32_t kindAxis1;                  // KIND_AXIS_1
  char axisNameAbscissa[32];          // AXIS_NAME_ASCISSE (also AXIS_NAME_ABSCISSA)
  char axisNameOrdinate[32];          // AXIS_NAME_ORDINATE
  char axisName[4][32];               // AXIS_NAME_1 .. AXIS_NAME_4
  double lengthArm1;                  // LENGHT_ARM_1
  double lengthArm2;                  // LENGHT_ARM_2
  double absOffsetA;                  // ABS_OFFSET_A
  double velMaxAxisA;                 // VEL_MAX_AXIS_A
  double accMaxAxisA;                 // ACC_MAX_AXIS_A
  double decMaxAxisA;                 // DEC_MAX_AXIS_A
  double absOffsetO;                  // ABS_OFFSET_O
  double velMaxAxisO;                 // VEL_MAX_AXIS_O
  double accMaxAxisO;                 // ACC_MAX_AXIS_O
  double decMaxAxisO;                 // DEC_MAX_AXIS_O
  char axisNameRotary[32];            // AXIS_NAME_ROTARY
  double lengthArm3;                  // LENGHT_ARM_3
  double positiveOverTravelA;         // POSITIVE_OVER_TRAVEL_A
  double negativeOverTravelA;         // NEGATIVE_OVER_TRAVEL_A
  double positiveOverTravelO;         // POSITIVE_OVER_TRAVEL_O
  double negativeOverTravelO;         // NEGATIVE_OVER_TRAVEL_O
  double shiftAxis[4];                // SHIFT_AXIS_1 .. SHIFT_AXIS_4
  VirtualAxisRunState abscissaState;  // run time
  VirtualAxisRunState ordinateState;  // run time
};

// One spindle.
struct SpindleDefinition {
  char description[64];                // DESCRIPTION
  int16_t number;                      // header's number, or SpindleCount + 1
  char name[32];                       // header's name
  char kindSpindle[32];                // KIND_SPINDLE: kind as text
  char axisServoWithMove[32];          // AXIS_SERVO_WITH_MOVE: axis servoed with the moves
  float kcParameter;                   // KC_PARAMETER
  int16_t numberAcdSwitchPort;         // NUMBER_ACD_SWITCH_PORT: feedback analog input
  int16_t numberDacSwitchPort;         // NUMBER_DAC_SWITCH_PORT: command analog output
  double voltMax;                      // VOLT_MAX: highest output voltage
  double voltTurn;                     // VOLT_TURN: voltage per turning speed
  double voltOffset;                   // VOLT_OFFSET
  double kDac1Volt;                    // K_DAC_1VOLT: output units per volt
  double turnMax;                      // TURN_MAX: highest turning speed
  double accMax;                       // ACC_MAX
  double decMax;                       // DEC_MAX
  double turnMin;                      // TURN_MIN: lowest turning speed
  int32_t numberEnableSwitchPort;      // NUMBER_ENABLE_SWITCH_PORT: digital output
  int16_t falseTrueLogicEnableSwitch;  // FALSETRUE_LOGIC_ENABLE_SWITCH
  int32_t numberDrvOkSwitchPort;       // NUMBER_DRVOK_SWITCH_PORT: input or output
  int16_t falseTrueLogicDrvOkSwitch;   // FALSETRUE_LOGIC_DRVOK_SWITCH
  int32_t numberStopSwitchPort;        // NUMBER_STOP_SWITCH_PORT: input or output
  int16_t falseTrueLogicStopSwitch;    // FALSETRUE_LOGIC_STOP_SWITCH
  int32_t numberLockSwitchPort;        // NUMBER_LOCK_SWITCH_PORT: digital output
  int16_t falseTrueLogicLockSwitch;    // FALSETRUE_LOGIC_LOCK_SWITCH
  int32_t numberRunSwitchPort;         // NUMBER_RUN_SWITCH_PORT: input or output
  int16_t falseTrueLogicRunSwitch;     // FALSETRUE_LOGIC_RUN_SWITCH
  int16_t turning;                     // run time: 1 while commanded to turn
  double commandedSpeed;               // run time: speed of the running command
  int16_t speedChangePending;          // run time: 1 while a speed change waits for the driver
  double targetSpeed;                  // run time: the speed that change goes to
  int32_t kindSpindle0;                // KIND_SPINDLE_0
  double delaySpindle;                 // DELAY_SPINDLE
  int16_t machineGroup;                // MACHINEGROUP: 0 = none
  uint32_t machineGroupMask;           // 1 << ((MACHINEGROUP - 1) mod 32); 0 for group 0
  int16_t errorTaskSet;                // 1 when TASKERRORPP or TASKERRORNAME is given
  char taskErrorPp[128];               // TASKERRORPP: upper-cased
  char taskErrorName[32];              // TASKERRORNAME
  int16_t taskErrorModeRun;            // TASKERRORMODERUN
  double commandValues[3];             // run time: the spindle commands' values
};

// One I/O point; a multi-bit digital point is stored as one point per bit.
struct IoPointDefinition {
  int16_t number;           // header's number (1 or more)
  char name[64];            // header's name; bit points carry ".bit" (see reader)
  char isoName[16];         // ISO_NAME: name in ISO programs
  char extension[16];       // EXTENSION (also ESTENSION): first bit number of suffixes
  char description[64];     // DESCRIPTION
  int16_t taskSet;          // 1 when one of the four task keys is given
  int16_t taskChangeFront;  // TASKCHANGEFRONT: 1 start only on a change of value
  uint8_t reserved166[2];
  int32_t taskChangeValue;  // TASKCHANGEVALUE
  int16_t taskModeRun;      // TASKMODERUN
  char taskOnePp[64];       // TASKONEPP: program for value 1, upper-cased
  char taskOneName[32];     // TASKONENAME: its label
  char taskZeroPp[64];      // TASKZEROPP: program for value 0, upper-cased
  char taskZeroName[32];    // TASKZERONAME: its label
  int16_t dataType;         // DATA_TYPE: an IoDataType
  int16_t expandedFrom;     // number of the point a bit point was expanded from; 0
  int16_t pointKind;        // an IoPointKind, from KIND_SENSOR
  char kindSensor[32];      // KIND_SENSOR as text
  int16_t kindBoard;        // KIND_BOARD: BoardKind
  uint8_t reserved406[2];
  int32_t boardNumber;     // BOARD_NUMBER (also RACK_NUMBER)
  int32_t addressPort;     // ADDRESS_PORT (also ADDRESS_CARD)
  int32_t physicalNumber;  // PHYSICAL_NUMBER: physical channel
  int16_t falseTrueLogic;  // FALSETRUE_LOGIC: which level counts as 1
  int16_t indexSystem;     // INDEX_SYSTEM
  int16_t lastValue;       // run time: the point's last value; 0 when stored
  int16_t resetWord;       // run time: -1 when stored and after every reset
  int32_t disabled;        // DISABLED: non-zero disables the point
  int16_t zeroOnReset;     // ZEROONRESET: an output goes to 0 at a reset
  int16_t noThreeState;    // NOTHREESTATE
  char multiBitName[32];   // digital non-BIT points: the name before suffixing
  int16_t swapByte;        // SWAP_BYTE
  uint8_t reserved470[2];
  int16_t normalize;  // NORMALIZE
  uint8_t reserved474[2];
};

static_assert(sizeof(IoPointDefinition) == 476);
static_assert(offsetof(IoPointDefinition, number) == 0);
static_assert(offsetof(IoPointDefinition, name) == 2);
static_assert(offsetof(IoPointDefinition, isoName) == 66);
static_assert(offsetof(IoPointDefinition, extension) == 82);
static_assert(offsetof(IoPointDefinition, description) == 98);
static_assert(offsetof(IoPointDefinition, taskSet) == 162);
static_assert(offsetof(IoPointDefinition, taskChangeFront) == 164);
static_assert(offsetof(IoPointDefinition, reserved166) == 166);
static_assert(offsetof(IoPointDefinition, taskChangeValue) == 168);
static_assert(offsetof(IoPointDefinition, taskModeRun) == 172);
static_assert(offsetof(IoPointDefinition, taskOnePp) == 174);
static_assert(offsetof(IoPointDefinition, taskOneName) == 238);
static_assert(offsetof(IoPointDefinition, taskZeroPp) == 270);
static_assert(offsetof(IoPointDefinition, taskZeroName) == 334);
static_assert(offsetof(IoPointDefinition, dataType) == 366);
static_assert(offsetof(IoPointDefinition, expandedFrom) == 368);
static_assert(offsetof(IoPointDefinition, pointKind) == 370);
static_assert(offsetof(IoPointDefinition, kindSensor) == 372);
static_assert(offsetof(IoPointDefinition, kindBoard) == 404);
static_assert(offsetof(IoPointDefinition, reserved406) == 406);
static_assert(offsetof(IoPointDefinition, boardNumber) == 408);
static_assert(offsetof(IoPointDefinition, addressPort) == 412);
static_assert(offsetof(IoPointDefinition, physicalNumber) == 416);
static_assert(offsetof(IoPointDefinition, falseTrueLogic) == 420);
static_assert(offsetof(IoPointDefinition, indexSystem) == 422);
static_assert(offsetof(IoPointDefinition, lastValue) == 424);
static_assert(offsetof(IoPointDefinition, resetWord) == 426);
static_assert(offsetof(IoPointDefinition, disabled) == 428);
static_assert(offsetof(IoPointDefinition, zeroOnReset) == 432);
static_assert(offsetof(IoPointDefinition, noThreeState) == 434);
static_assert(offsetof(IoPointDefinition, multiBitName) == 436);
static_assert(offsetof(IoPointDefinition, swapByte) == 468);
static_assert(offsetof(IoPointDefinition, reserved470) == 470);
static_assert(offsetof(IoPointDefinition, normalize) == 472);
static_assert(offsetof(IoPointDefinition, reserved474) == 474);

// Each reads the block after its header from file, up to and including its "}", and
// returns 1 when the element was stored, 0 when it was dropped (logged with its name).
// The second number of a virtual-axes header is passed but not used.
int16_t ReadVirtualAxesBlock(ConfigFile& file, const char* abscissaName, int16_t number,
                             const char* ordinateName, int16_t secondNumber);
int16_t ReadSpindleBlock(ConfigFile& file, const char* name, int16_t number);
// A number below 1 returns 0 at once, before any line is read.
int16_t ReadIoPointBlock(ConfigFile& file, int16_t number, const char* name);
