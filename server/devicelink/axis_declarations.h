/*
 * Fixes the byte layout of the four start-up records and declares the functions that build and
 * send them. Each record is a packed struct that opens with the common 12-byte header, so the
 * address of that header is enough to send the whole record, with the code and length in it
 * telling what follows. The assertions after the structs tie each field behind the header to its
 * offset, so an accidental layout change stops the build. LoadAxisCorrections runs the two axis
 * declarations and the kernel wait in that order, ahead of the correction tables; DeclareSpindles
 * is a separate call.
 */
#pragma once
// The machine's axes, virtual-axis pairs and spindles as the driver receives them at
// start-up, the wait for the driver's kernel system, and the start-up error boxes of the
// device link.
//
//   LoadAxisCorrections: -12 per physical axis (module axes only counted), -13 per pair,
//                        -1/-33 until the kernel answers not pending (at most 10 s),
//                        then the correction tables (correction_tables.h)
//   DeclareSpindles:     -17 per spindle
//
// Every record goes through SendDriverCommand; a nonzero status shows a box through the
// notifier (never blocking) unless NoMessageBox is set.
#include <cstddef>
#include <cstdint>
#include <string>

#include "server/config/axis_definition.h"
#include "server/config/element_definitions.h"
#include "server/devicelink/driver_protocol.h"

// The command codes built here.
enum class DeclarationCode : int16_t {
  // The list order is not the sending order: this request goes out after the -12 and -13 records.
  KernelInit = -1,
  PhysicalAxis = -12,
  VirtualAxes = -13,
  Spindle = -17,
};

// Shared by the -12, -13 and -17 records, so the identifier alone does not tell them apart; the
// code does. The same number -1 in the code field means the kernel request, so swapping the two
// header fields would turn one kind of record into another.
constexpr int16_t kSetupIdentifier = -1;        // identifier of the set-up records
constexpr int16_t kKernelInitIdentifier = -33;  // identifier of the kernel initialisation request
// Sent inside the request, in seconds, whereas the two constants below are milliseconds kept on
// the server's side.
constexpr double kKernelInitValue = 5.0;        // the core's own wait, s
// With the bound below, a driver that keeps answering pending is asked about 10000 / 100 = 100
// times before start-up goes on.
constexpr uint32_t kKernelWaitPeriodMs = 100;   // between two kernel requests
// 2 x 5.0 s = 10000 ms. The figure is written out and not computed from kKernelInitValue, so a
// change to the core's wait has to be carried over here by hand.
constexpr uint32_t kKernelWaitBoundMs = 10000;  // twice the core's wait: then start-up goes on

// A box captioned with message 186, unless NoMessageBox is set. Never blocks.
void ShowDeviceLinkBox(const std::string& text);

#pragma pack(push, 1)

// -12: one physical axis, 543 bytes. Texts are 8-byte fields: at most 7 characters and a NUL.
struct PhysicalAxisDeclaration {
  // The header takes bytes 0 to 11, which leaves 531 bytes of axis data. It has to stay the first
  // member, because the record is sent through a pointer to its header.
  VosDrvCommandRecord header;                      // code -12, id -1, length 543
  // This and the next field stand at offsets 12 and 16, the same places as in the virtual-axes
  // record. The spindle record does not share them, so code handling several records can rely on
  // the header alone as a common prefix.
  int32_t kindAxis0;                               // KIND_AXIS_0
  int32_t kindAxis1;                               // KIND_AXIS_1
  // A 4-byte float among 8-byte doubles. Widening it to double would move each later field by 4
  // bytes and make the record 547 bytes long.
  float kcParameter;                               // KC_PARAMETER
  char name[8];                                    // the axis name
  int16_t kindBoardTransducerPosition;             // KIND_BOARD_TRANSDUCERPOSITION
  int16_t boardNumberTransducerPosition;           // BOARD_NUMBER_TRANSDUCERPOSITION
  int16_t physicalNumberTransducerPosition;        // PHYSICAL_NUMBER_TRANSDUCERPOSITION
  // The first field where packing matters: three int16_t end at offset 38, and a 4-byte aligned
  // int32_t would be pushed to 40. Access it through the struct, since a plain int32_t pointer to
  // it would be misaligned.
  int32_t addressPortTransducerPosition;           // ADDRESS_PORT_TRANSDUCERPOSITION
  // The four DAC fields repeat the shape of the four transducer fields: 2 + 2 + 2 + 4 = 10 bytes,
  // at 42 to 51 after 32 to 41. The types match pairwise, so a value written to the wrong group
  // compiles without complaint.
  int16_t kindBoardDac;                            // KIND_BOARD_DAC
  int16_t boardNumberDac;                          // BOARD_NUMBER_DAC
  int16_t physicalNumberDac;                       // PHYSICAL_NUMBER_DAC
  int32_t addressPortDac;                          // ADDRESS_PORT_DAC
  int16_t levelTch;                                // LEVEL_TCH
  // From here 28 doubles run without a gap from offset 54 up to 278. They share one type, so the
  // compiler cannot notice two values exchanged while the record is filled; the assertions check
  // where a field lies, not what is put in it.
  double kp;                                       // KP
  double kd;                                       // KD
  double kd2;                                      // KD2
  double ki;                                       // KI
  double voltMaxIntegratedError;                   // VOLTMAXINTEGRATEDERROR
  double moltVff;                                  // MOLT_VFF
  double moltAff;                                  // MOLT_AFF
  double ks;                                       // KS
  double voltMax;                                  // VOLT_MAX
  double voltVel;                                  // VOLT_VEL
  double voltOffset;                               // VOLT_OFFSET
  double kDac1Volt;                                // K_DAC_1VOLT
  double step;                                     // STEP
  double backlash;                                 // BACKLASH
  double revolution;                               // REVOLUTION
  double velMax;                                   // VEL_MAX
  double accMax;                                   // ACC_MAX
  double decMax;                                   // DEC_MAX
  double servoErrorStandby;                        // SERVOERROR_STANDBY
  double servoErrorMotion;                         // SERVOERROR_MOTION
  double positionError;                            // POSITION_ERROR
  // The cycle fields travel as doubles like their neighbours, so an integer count has to be
  // converted by assignment and not copied byte for byte.
  double cyclesPositioning;                        // CYCLES_POSITIONING
  double cyclesWait;                               // CYCLES_WAIT
  double offsetAxis;                               // OFFSET_AXIS
  double positiveOverTravel;                       // POSITIVE_OVER_TRAVEL
  double negativeOverTravel;                       // NEGATIVE_OVER_TRAVEL
  double timeAccNla;                               // TIME_ACC_NLA
  double timeDecNla;                               // TIME_DEC_NLA
  // The first of thirteen switch descriptions in this record, each a 2-byte port number followed
  // by a 1-byte logic flag. The flag is a uint8_t because its size is fixed at one byte, while the
  // size of bool is left to the implementation.
  int16_t numberServoSwitchPort;                   // NUMBER_SERVO_SWITCH_PORT
  uint8_t falseTrueLogicServoSwitch;               // FALSETRUE_LOGIC_SERVO_SWITCH
  int16_t numberDrvOkSwitchPort;                   // NUMBER_DRVOK_SWITCH_PORT
  uint8_t falseTrueLogicDrvOkSwitch;               // FALSETRUE_LOGIC_DRVOK_SWITCH
  int16_t numberPhaseSwitchPort;                   // NUMBER_PHASE_SWITCH_PORT
  uint8_t falseTrueLogicPhaseSwitch;               // FALSETRUE_LOGIC_PHASE_SWITCH
  // Three switches of 3 bytes each end at 286, so this double begins at the odd offset 287.
  // Doubles in this record must be assumed unaligned.
  double delayPhase;                               // DELAY_PHASE
  double voltPhase;                                // VOLT_PHASE
  double spaceOmo;                                 // SPACE_OMO
  double velOmo;                                   // VEL_OMO
  int16_t numberOmoSwitchPort;                     // NUMBER_OMO_SWITCH_PORT
  uint8_t falseTrueLogicOmoSwitch;                 // FALSETRUE_LOGIC_OMO_SWITCH
  // This double sits between the OMO switch and the marker switch, so the switch descriptions are
  // not one contiguous array and cannot be walked with a fixed step of 3 bytes.
  double velMarker;                                // VEL_MARKER
  int16_t numberMarkerSwitchPort;                  // NUMBER_MARKER_SWITCH_PORT
  uint8_t falseTrueLogicMarkerSwitch;              // FALSETRUE_LOGIC_MARKER_SWITCH
  int16_t numberDirectionSwitchPort;               // NUMBER_DIRECTION_SWITCH_PORT
  uint8_t falseTrueLogicDirectionSwitch;           // FALSETRUE_LOGIC_DIRECTION_SWITCH
  int16_t numberStepSwitchPort;                    // NUMBER_STEP_SWITCH_PORT
  uint8_t falseTrueLogicStepSwitch;                // FALSETRUE_LOGIC_STEP_SWITCH
  double voltGantry;                               // VOLTGANTRY
  double deltaOffsetSlaveGantry;                   // DELTAOFFSET_SLAVEGANTRY
  // As wide as the axis's own name field, so a name that fits there fits here too. If the two were
  // cut to different lengths, a long name would no longer match the axis it refers to.
  char axisNameSlave[8];                           // AXIS_NAME_SLAVE
  double kFollowerSlave;                           // K_FOLLOWER_SLAVE
  double delayStopCounter;                         // DELAYSTOPCOUNTER
  double voltStopCounter;                          // VOLTSTOPCOUNTER
  double velStopCounter;                           // VELSTOPCOUNTER
  double timeoutDriverOk;                          // TIMEOUTDRIVEROK
  // Two equal groups of name, distance and kind follow, each 8 + 8 + 1 = 17 bytes: 403 to 419 and
  // 420 to 436. The kind is a single byte here, unlike the 4-byte kindAxis0 and kindAxis1 at the
  // start of the record.
  char axis1NameAnticollision[8];                  // AXIS_1_NAME_ANTICOLLISION
  double distance1Anticollision;                   // DISTANCE_1_ANTICOLLISION
  uint8_t kindAxis1Anticollision;                  // KIND_AXIS_1_ANTICOLLISION
  char axis2NameAnticollision[8];                  // AXIS_2_NAME_ANTICOLLISION
  double distance2Anticollision;                   // DISTANCE_2_ANTICOLLISION
  uint8_t kindAxis2Anticollision;                  // KIND_AXIS_2_ANTICOLLISION
  double kt;                                       // KT
  double km;                                       // KM
  double kn;                                       // KN
  int16_t numberBoostSwitchPort;                   // NUMBER_BOOST_SWITCH_PORT
  uint8_t falseTrueLogicBoostSwitch;               // FALSETRUE_LOGIC_BOOST_SWITCH
  int16_t numberBrakeSwitchPort;                   // NUMBER_BRAKE_SWITCH_PORT
  uint8_t falseTrueLogicBrakeSwitch;               // FALSETRUE_LOGIC_BRAKE_SWITCH
  double timeBrakeLock;                            // TIME_BRAKE_LOCK
  double timeBrakeUnlock;                          // TIME_BRAKE_UNLOCK
  double timeBrakeEnable;                          // TIME_BRAKE_ENABLE
  // A switch port, not to be confused with positiveOverTravel at offset 246, which is a double.
  // The negative side has the same two separate fields.
  int16_t numberPositiveOverTravelSwitchPort;      // NUMBER_POSITIVEOVERTRAVEL_SWITCH_PORT
  uint8_t falseTrueLogicPositiveOverTravelSwitch;  // FALSETRUE_LOGIC_POSITIVEOVERTRAVEL_SWITCH
  int16_t numberNegativeOverTravelSwitchPort;      // NUMBER_NEGATIVEOVERTRAVEL_SWITCH_PORT
  uint8_t falseTrueLogicNegativeOverTravelSwitch;  // FALSETRUE_LOGIC_NEGATIVEOVERTRAVEL_SWITCH
  int16_t numberMovReadySwitchPort;                // NUMBER_MOV_READY_SWITCH_PORT
  uint8_t falseTrueLogicMovReadySwitch;            // FALSETRUE_LOGIC_MOV_READY_SWITCH
  int16_t numberMovExecSwitchPort;                 // NUMBER_MOV_EXEC_SWITCH_PORT
  uint8_t falseTrueLogicMovExecSwitch;             // FALSETRUE_LOGIC_MOV_EXEC_SWITCH
  int16_t machineGroup;                            // MACHINEGROUP
  // The encoder steps and the lost steps have 32 bits, but markerSteps only 16: a marker count
  // above 32767 does not fit its field.
  int32_t stepsEncoder;                            // STEPSENCODER
  int32_t maxStepsLost;                            // MAXSTEPSLOST
  int16_t markerSteps;                             // MARKERSTEPS
  double spaceOmoMicroOff;                         // SPACE_OMO_MICRO_OFF
  double spaceOmoMarker;                           // SPACE_OMO_MARKER
  double kf;                                       // KF
  // The two type fields close the record at 539 and 541, far from the board fields of the
  // transducer and the DAC. Moving them next to those would shift nearly the whole record.
  int16_t kindTypeTransducerPosition;              // KIND_TYPE_TRANSDUCERPOSITION
  int16_t kindTypeDac;                             // KIND_TYPE_DAC
};

// -13: one pair of virtual axes, 228 bytes.
struct VirtualAxesDeclaration {
  // The sum behind the length: 12 header, 8 kinds, 48 for six names, 80 for ten doubles, 8 for the
  // rotary name, 40 for five doubles and 32 for the shifts give 228.
  VosDrvCommandRecord header;  // code -13, id -1, length 228
  int32_t kindAxis0;           // KIND_AXIS_0
  int32_t kindAxis1;           // KIND_AXIS_1
  char axisNameAbscissa[8];    // AXIS_NAME_ABSCISSA
  char axisNameOrdinate[8];    // AXIS_NAME_ORDINATE
  // The index counts from 0 and the configuration keys from 1: axisName[0] is AXIS_NAME_1 and
  // axisName[3] is AXIS_NAME_4. Element i lies at 36 + 8 * i, so the last one starts at 60 and
  // ends just before lengthArm1 at 68.
  char axisName[4][8];         // AXIS_NAME_1 .. AXIS_NAME_4
  double lengthArm1;           // LENGHT_ARM_1
  double lengthArm2;           // LENGHT_ARM_2
  // Four doubles for A, then the same four for O: 84 to 115 and 116 to 147. An O field is
  // therefore 32 bytes behind its A counterpart.
  double absOffsetA;           // ABS_OFFSET_A
  double velMaxAxisA;          // VEL_MAX_AXIS_A
  double accMaxAxisA;          // ACC_MAX_AXIS_A
  double decMaxAxisA;          // DEC_MAX_AXIS_A
  double absOffsetO;           // ABS_OFFSET_O
  double velMaxAxisO;          // VEL_MAX_AXIS_O
  double accMaxAxisO;          // ACC_MAX_AXIS_O
  double decMaxAxisO;          // DEC_MAX_AXIS_O
  // The rotary name and the third arm length stand apart from the other names and arms. The order
  // is that of the record, so regrouping the fields by subject would break the layout.
  char axisNameRotary[8];      // AXIS_NAME_ROTARY
  double lengthArm3;           // LENGHT_ARM_3
  double positiveOverTravelA;  // POSITIVE_OVER_TRAVEL_A
  double negativeOverTravelA;  // NEGATIVE_OVER_TRAVEL_A
  double positiveOverTravelO;  // POSITIVE_OVER_TRAVEL_O
  double negativeOverTravelO;  // NEGATIVE_OVER_TRAVEL_O
  // Indexed like axisName: shiftAxis[i] carries the key numbered i + 1. Element i lies at 196 + 8
  // * i, and the last one ends the record at 228.
  double shiftAxis[4];         // SHIFT_AXIS_1 .. SHIFT_AXIS_4
};

// -1 with identifier -33: the kernel initialisation request, 20 bytes.
struct KernelInitRequest {
  // Here -1 is the code and the identifier is the distinguishing -33, the reverse of the
  // declaration records, which carry -1 as their identifier.
  VosDrvCommandRecord header;  // code -1, id -33, length 20
  // Starts at 12, directly behind the header. With 8-byte alignment for doubles it would move to
  // 16 and the request would grow from 20 to 24 bytes.
  double value;                // 5.0: the core's own wait, s
};

// -17: one spindle, 129 bytes.
struct SpindleDeclaration {
  // The 12 bytes of header and 117 bytes of spindle data give the length 129.
  VosDrvCommandRecord header;          // code -17, id -1, length 129
  // Follows the header at once, since the spindle's kind comes only at offset 115. The name is
  // therefore at 16 here and at 24 in the axis record.
  float kcParameter;                   // KC_PARAMETER
  char name[8];                        // the spindle name
  // This port and the next have no logic byte after them, unlike the switch ports further down, so
  // they take 2 bytes each and not 3.
  int16_t numberAcdSwitchPort;         // NUMBER_ACD_SWITCH_PORT
  int16_t numberDacSwitchPort;         // NUMBER_DAC_SWITCH_PORT
  // Refers to an axis by name, in a field as wide as PhysicalAxisDeclaration::name, so both sides
  // hold the same number of characters.
  char axisServoWithMove[8];           // AXIS_SERVO_WITH_MOVE
  // Eight doubles fill offsets 36 to 99. turnMax and turnMin are not neighbours: accMax and decMax
  // lie between them, which matters to code that fills the fields by position.
  double voltMax;                      // VOLT_MAX
  double voltTurn;                     // VOLT_TURN
  double voltOffset;                   // VOLT_OFFSET
  double kDac1Volt;                    // K_DAC_1VOLT
  double turnMax;                      // TURN_MAX
  double accMax;                       // ACC_MAX
  double decMax;                       // DEC_MAX
  double turnMin;                      // TURN_MIN
  // Five switches of port and logic byte follow without a gap: 5 x 3 = 15 bytes, from 100 to 114,
  // which puts kindSpindle0 at the odd offset 115.
  int16_t numberEnableSwitchPort;      // NUMBER_ENABLE_SWITCH_PORT
  uint8_t falseTrueLogicEnableSwitch;  // FALSETRUE_LOGIC_ENABLE_SWITCH
  int16_t numberDrvOkSwitchPort;       // NUMBER_DRVOK_SWITCH_PORT
  uint8_t falseTrueLogicDrvOkSwitch;   // FALSETRUE_LOGIC_DRVOK_SWITCH
  int16_t numberStopSwitchPort;        // NUMBER_STOP_SWITCH_PORT
  uint8_t falseTrueLogicStopSwitch;    // FALSETRUE_LOGIC_STOP_SWITCH
  int16_t numberLockSwitchPort;        // NUMBER_LOCK_SWITCH_PORT
  uint8_t falseTrueLogicLockSwitch;    // FALSETRUE_LOGIC_LOCK_SWITCH
  int16_t numberRunSwitchPort;         // NUMBER_RUN_SWITCH_PORT
  uint8_t falseTrueLogicRunSwitch;     // FALSETRUE_LOGIC_RUN_SWITCH
  int32_t kindSpindle0;                // KIND_SPINDLE_0
  double delaySpindle;                 // DELAY_SPINDLE
  // The last field here, at 127, while the axis record has its machineGroup in the middle, at 503.
  // Both are int16_t.
  int16_t machineGroup;                // MACHINEGROUP
};

#pragma pack(pop)

// The size alone would miss two exchanged fields of equal width: with kp and kd swapped the record
// is still 543 bytes, but kp moves from 54 to 62 and its own assertion fails. The assertions cover
// the layout only; the code and length written into the header are the builders' task.
static_assert(sizeof(PhysicalAxisDeclaration) == 543);
static_assert(offsetof(PhysicalAxisDeclaration, kindAxis0) == 12);
static_assert(offsetof(PhysicalAxisDeclaration, kindAxis1) == 16);
static_assert(offsetof(PhysicalAxisDeclaration, kcParameter) == 20);
static_assert(offsetof(PhysicalAxisDeclaration, name) == 24);
static_assert(offsetof(PhysicalAxisDeclaration, kindBoardTransducerPosition) == 32);
static_assert(offsetof(PhysicalAxisDeclaration, boardNumberTransducerPosition) == 34);
static_assert(offsetof(PhysicalAxisDeclaration, physicalNumberTransducerPosition) == 36);
// 38 is not a multiple of 4, so this is the first assertion to fail if the packing is lost.
static_assert(offsetof(PhysicalAxisDeclaration, addressPortTransducerPosition) == 38);
static_assert(offsetof(PhysicalAxisDeclaration, kindBoardDac) == 42);
static_assert(offsetof(PhysicalAxisDeclaration, boardNumberDac) == 44);
static_assert(offsetof(PhysicalAxisDeclaration, physicalNumberDac) == 46);
static_assert(offsetof(PhysicalAxisDeclaration, addressPortDac) == 48);
static_assert(offsetof(PhysicalAxisDeclaration, levelTch) == 52);
static_assert(offsetof(PhysicalAxisDeclaration, kp) == 54);
static_assert(offsetof(PhysicalAxisDeclaration, kd) == 62);
static_assert(offsetof(PhysicalAxisDeclaration, kd2) == 70);
static_assert(offsetof(PhysicalAxisDeclaration, ki) == 78);
static_assert(offsetof(PhysicalAxisDeclaration, voltMaxIntegratedError) == 86);
static_assert(offsetof(PhysicalAxisDeclaration, moltVff) == 94);
static_assert(offsetof(PhysicalAxisDeclaration, moltAff) == 102);
static_assert(offsetof(PhysicalAxisDeclaration, ks) == 110);
static_assert(offsetof(PhysicalAxisDeclaration, voltMax) == 118);
static_assert(offsetof(PhysicalAxisDeclaration, voltVel) == 126);
static_assert(offsetof(PhysicalAxisDeclaration, voltOffset) == 134);
static_assert(offsetof(PhysicalAxisDeclaration, kDac1Volt) == 142);
static_assert(offsetof(PhysicalAxisDeclaration, step) == 150);
static_assert(offsetof(PhysicalAxisDeclaration, backlash) == 158);
static_assert(offsetof(PhysicalAxisDeclaration, revolution) == 166);
static_assert(offsetof(PhysicalAxisDeclaration, velMax) == 174);
static_assert(offsetof(PhysicalAxisDeclaration, accMax) == 182);
static_assert(offsetof(PhysicalAxisDeclaration, decMax) == 190);
static_assert(offsetof(PhysicalAxisDeclaration, servoErrorStandby) == 198);
static_assert(offsetof(PhysicalAxisDeclaration, servoErrorMotion) == 206);
static_assert(offsetof(PhysicalAxisDeclaration, positionError) == 214);
static_assert(offsetof(PhysicalAxisDeclaration, cyclesPositioning) == 222);
static_assert(offsetof(PhysicalAxisDeclaration, cyclesWait) == 230);
static_assert(offsetof(PhysicalAxisDeclaration, offsetAxis) == 238);
static_assert(offsetof(PhysicalAxisDeclaration, positiveOverTravel) == 246);
static_assert(offsetof(PhysicalAxisDeclaration, negativeOverTravel) == 254);
static_assert(offsetof(PhysicalAxisDeclaration, timeAccNla) == 262);
static_assert(offsetof(PhysicalAxisDeclaration, timeDecNla) == 270);
// The step from one port to the next is 3 bytes within a run of switches: 278, 281, 284. A logic
// flag that grew to 2 bytes would show up at the following port.
static_assert(offsetof(PhysicalAxisDeclaration, numberServoSwitchPort) == 278);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicServoSwitch) == 280);
static_assert(offsetof(PhysicalAxisDeclaration, numberDrvOkSwitchPort) == 281);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicDrvOkSwitch) == 283);
static_assert(offsetof(PhysicalAxisDeclaration, numberPhaseSwitchPort) == 284);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicPhaseSwitch) == 286);
static_assert(offsetof(PhysicalAxisDeclaration, delayPhase) == 287);
static_assert(offsetof(PhysicalAxisDeclaration, voltPhase) == 295);
static_assert(offsetof(PhysicalAxisDeclaration, spaceOmo) == 303);
static_assert(offsetof(PhysicalAxisDeclaration, velOmo) == 311);
static_assert(offsetof(PhysicalAxisDeclaration, numberOmoSwitchPort) == 319);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicOmoSwitch) == 321);
static_assert(offsetof(PhysicalAxisDeclaration, velMarker) == 322);
static_assert(offsetof(PhysicalAxisDeclaration, numberMarkerSwitchPort) == 330);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicMarkerSwitch) == 332);
static_assert(offsetof(PhysicalAxisDeclaration, numberDirectionSwitchPort) == 333);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicDirectionSwitch) == 335);
static_assert(offsetof(PhysicalAxisDeclaration, numberStepSwitchPort) == 336);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicStepSwitch) == 338);
static_assert(offsetof(PhysicalAxisDeclaration, voltGantry) == 339);
static_assert(offsetof(PhysicalAxisDeclaration, deltaOffsetSlaveGantry) == 347);
static_assert(offsetof(PhysicalAxisDeclaration, axisNameSlave) == 355);
static_assert(offsetof(PhysicalAxisDeclaration, kFollowerSlave) == 363);
static_assert(offsetof(PhysicalAxisDeclaration, delayStopCounter) == 371);
static_assert(offsetof(PhysicalAxisDeclaration, voltStopCounter) == 379);
static_assert(offsetof(PhysicalAxisDeclaration, velStopCounter) == 387);
static_assert(offsetof(PhysicalAxisDeclaration, timeoutDriverOk) == 395);
// The second group's offsets are these plus 17: 403 and 420, 411 and 428, 419 and 436.
static_assert(offsetof(PhysicalAxisDeclaration, axis1NameAnticollision) == 403);
static_assert(offsetof(PhysicalAxisDeclaration, distance1Anticollision) == 411);
static_assert(offsetof(PhysicalAxisDeclaration, kindAxis1Anticollision) == 419);
static_assert(offsetof(PhysicalAxisDeclaration, axis2NameAnticollision) == 420);
static_assert(offsetof(PhysicalAxisDeclaration, distance2Anticollision) == 428);
static_assert(offsetof(PhysicalAxisDeclaration, kindAxis2Anticollision) == 436);
static_assert(offsetof(PhysicalAxisDeclaration, kt) == 437);
static_assert(offsetof(PhysicalAxisDeclaration, km) == 445);
static_assert(offsetof(PhysicalAxisDeclaration, kn) == 453);
static_assert(offsetof(PhysicalAxisDeclaration, numberBoostSwitchPort) == 461);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicBoostSwitch) == 463);
static_assert(offsetof(PhysicalAxisDeclaration, numberBrakeSwitchPort) == 464);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicBrakeSwitch) == 466);
static_assert(offsetof(PhysicalAxisDeclaration, timeBrakeLock) == 467);
static_assert(offsetof(PhysicalAxisDeclaration, timeBrakeUnlock) == 475);
static_assert(offsetof(PhysicalAxisDeclaration, timeBrakeEnable) == 483);
static_assert(offsetof(PhysicalAxisDeclaration, numberPositiveOverTravelSwitchPort) == 491);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicPositiveOverTravelSwitch) == 493);
static_assert(offsetof(PhysicalAxisDeclaration, numberNegativeOverTravelSwitchPort) == 494);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicNegativeOverTravelSwitch) == 496);
static_assert(offsetof(PhysicalAxisDeclaration, numberMovReadySwitchPort) == 497);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicMovReadySwitch) == 499);
static_assert(offsetof(PhysicalAxisDeclaration, numberMovExecSwitchPort) == 500);
static_assert(offsetof(PhysicalAxisDeclaration, falseTrueLogicMovExecSwitch) == 502);
static_assert(offsetof(PhysicalAxisDeclaration, machineGroup) == 503);
static_assert(offsetof(PhysicalAxisDeclaration, stepsEncoder) == 505);
static_assert(offsetof(PhysicalAxisDeclaration, maxStepsLost) == 509);
static_assert(offsetof(PhysicalAxisDeclaration, markerSteps) == 513);
static_assert(offsetof(PhysicalAxisDeclaration, spaceOmoMicroOff) == 515);
static_assert(offsetof(PhysicalAxisDeclaration, spaceOmoMarker) == 523);
static_assert(offsetof(PhysicalAxisDeclaration, kf) == 531);
static_assert(offsetof(PhysicalAxisDeclaration, kindTypeTransducerPosition) == 539);
// The last field starts at 541 and takes 2 bytes, which agrees with the size of 543: there is no
// padding at the end.
static_assert(offsetof(PhysicalAxisDeclaration, kindTypeDac) == 541);

// A field added to this record changes the size and moves each offset after it, so the assertions
// have to be revised together with the length the driver expects.
static_assert(sizeof(VirtualAxesDeclaration) == 228);
static_assert(offsetof(VirtualAxesDeclaration, kindAxis0) == 12);
static_assert(offsetof(VirtualAxesDeclaration, kindAxis1) == 16);
static_assert(offsetof(VirtualAxesDeclaration, axisNameAbscissa) == 20);
static_assert(offsetof(VirtualAxesDeclaration, axisNameOrdinate) == 28);
// Only the start of the array is checked; its extent follows from the next offset, 36 + 4 * 8 =
// 68.
static_assert(offsetof(VirtualAxesDeclaration, axisName) == 36);
static_assert(offsetof(VirtualAxesDeclaration, lengthArm1) == 68);
static_assert(offsetof(VirtualAxesDeclaration, lengthArm2) == 76);
static_assert(offsetof(VirtualAxesDeclaration, absOffsetA) == 84);
static_assert(offsetof(VirtualAxesDeclaration, velMaxAxisA) == 92);
static_assert(offsetof(VirtualAxesDeclaration, accMaxAxisA) == 100);
static_assert(offsetof(VirtualAxesDeclaration, decMaxAxisA) == 108);
static_assert(offsetof(VirtualAxesDeclaration, absOffsetO) == 116);
static_assert(offsetof(VirtualAxesDeclaration, velMaxAxisO) == 124);
static_assert(offsetof(VirtualAxesDeclaration, accMaxAxisO) == 132);
static_assert(offsetof(VirtualAxesDeclaration, decMaxAxisO) == 140);
static_assert(offsetof(VirtualAxesDeclaration, axisNameRotary) == 148);
static_assert(offsetof(VirtualAxesDeclaration, lengthArm3) == 156);
static_assert(offsetof(VirtualAxesDeclaration, positiveOverTravelA) == 164);
static_assert(offsetof(VirtualAxesDeclaration, negativeOverTravelA) == 172);
static_assert(offsetof(VirtualAxesDeclaration, positiveOverTravelO) == 180);
static_assert(offsetof(VirtualAxesDeclaration, negativeOverTravelO) == 188);
// 196 + 4 * 8 = 228, so the array reaches exactly to the end of the record.
static_assert(offsetof(VirtualAxesDeclaration, shiftAxis) == 196);

// 12 bytes of header and one 8-byte double, with no padding between them or after them.
static_assert(sizeof(KernelInitRequest) == 20);
static_assert(offsetof(KernelInitRequest, value) == 12);

// An odd size, possible only because the struct is packed: the members include types wider than
// one byte, which would otherwise round it up.
static_assert(sizeof(SpindleDeclaration) == 129);
static_assert(offsetof(SpindleDeclaration, kcParameter) == 12);
static_assert(offsetof(SpindleDeclaration, name) == 16);
static_assert(offsetof(SpindleDeclaration, numberAcdSwitchPort) == 24);
static_assert(offsetof(SpindleDeclaration, numberDacSwitchPort) == 26);
static_assert(offsetof(SpindleDeclaration, axisServoWithMove) == 28);
static_assert(offsetof(SpindleDeclaration, voltMax) == 36);
static_assert(offsetof(SpindleDeclaration, voltTurn) == 44);
static_assert(offsetof(SpindleDeclaration, voltOffset) == 52);
static_assert(offsetof(SpindleDeclaration, kDac1Volt) == 60);
static_assert(offsetof(SpindleDeclaration, turnMax) == 68);
static_assert(offsetof(SpindleDeclaration, accMax) == 76);
static_assert(offsetof(SpindleDeclaration, decMax) == 84);
static_assert(offsetof(SpindleDeclaration, turnMin) == 92);
// The ports step by 3 from here: 100, 103, 106, 109, 112. The next field, kindSpindle0, continues
// the same step at 115.
static_assert(offsetof(SpindleDeclaration, numberEnableSwitchPort) == 100);
static_assert(offsetof(SpindleDeclaration, falseTrueLogicEnableSwitch) == 102);
static_assert(offsetof(SpindleDeclaration, numberDrvOkSwitchPort) == 103);
static_assert(offsetof(SpindleDeclaration, falseTrueLogicDrvOkSwitch) == 105);
static_assert(offsetof(SpindleDeclaration, numberStopSwitchPort) == 106);
static_assert(offsetof(SpindleDeclaration, falseTrueLogicStopSwitch) == 108);
static_assert(offsetof(SpindleDeclaration, numberLockSwitchPort) == 109);
static_assert(offsetof(SpindleDeclaration, falseTrueLogicLockSwitch) == 111);
static_assert(offsetof(SpindleDeclaration, numberRunSwitchPort) == 112);
static_assert(offsetof(SpindleDeclaration, falseTrueLogicRunSwitch) == 114);
static_assert(offsetof(SpindleDeclaration, kindSpindle0) == 115);
static_assert(offsetof(SpindleDeclaration, delaySpindle) == 119);
static_assert(offsetof(SpindleDeclaration, machineGroup) == 127);

// The records of one element, ready to send (status and pending 0).
PhysicalAxisDeclaration BuildPhysicalAxisDeclaration(const AxisDefinition& axis);
// Returned by value, so the caller has its own modifiable copy. That is needed because
// SendDriverCommand reports through the record it was given: the status is read back from the
// header after the call.
VirtualAxesDeclaration BuildVirtualAxesDeclaration(const VirtualAxisDefinition& pair);
SpindleDeclaration BuildSpindleDeclaration(const SpindleDefinition& spindle);
// Takes no argument because the content is the same for each request: code -1, identifier -33 and
// the value 5.0.
KernelInitRequest BuildKernelInitRequest();

// Declares the axes and the virtual pairs, waits for the kernel system and sends the
// correction tables. Counts the module axes into the drive-bus table (drive_buses.h): the
// axis counts and EtelAxisCount start again from 0, in-use is set for a bus with axes.
void LoadAxisCorrections();
// The three steps of LoadAxisCorrections before the correction tables.
void DeclarePhysicalAxes();
// Comes second because a pair's record names its axes and does not describe them; their own data
// travels in the -12 records sent before.
void DeclareVirtualAxes();
// Repeats the kernel request every 100 ms on the server's clock while the driver answers it
// pending, for at most 10 s; message 190 at most once (a refusal or the bound).
void WaitForKernelSystem();

// One declaration per configured spindle, in table order.
void DeclareSpindles();
