#pragma once
// The configuration record of one physical axis, read from a PHYSICAL_AXIS_NAME block of
// sistema.txt and kept in AxisTable for the life of the server. The field-bus modules get
// the record by address and copy it whole (AddDrive), so its layout is fixed: 1040 bytes,
// little-endian, reserved bytes zero, texts zero-terminated. Each field's comment names
// the sistema.txt key that sets it.
#include <cstddef>
#include <cstdint>
#include <string>

class ConfigFile;

struct AxisDefinition {
  char description[64];  // DESCRIPTION: free text
  int16_t number;        // header's number, or AxisNumberCounter + 1
  char name[32];         // header's name
  char kindAxis[32];     // KIND_AXIS: kind of axis as text
  uint8_t reserved130[2];
  int32_t kindAxis0;                         // KIND_AXIS_0
  int32_t kindAxis1;                         // KIND_AXIS_1
  int32_t kindBoardTransducerPosition;       // KIND_BOARD_TRANSDUCERPOSITION: BoardKind
  int32_t boardNumberTransducerPosition;     // BOARD_NUMBER_TRANSDUCERPOSITION
  int32_t addressPortTransducerPosition;     // ADDRESS_PORT_TRANSDUCERPOSITION
  int32_t physicalNumberTransducerPosition;  // PHYSICAL_NUMBER_TRANSDUCERPOSITION
  int32_t kindBoardDac;                      // KIND_BOARD_DAC: BoardKind of the command output
  int32_t addressPortDac;                    // ADDRESS_PORT_DAC
  int32_t boardNumberDac;                    // BOARD_NUMBER_DAC
  int32_t physicalNumberDac;                 // PHYSICAL_NUMBER_DAC
  uint8_t reserved172[4];
  float kcParameter;  // KC_PARAMETER
  uint8_t reserved180[4];
  double kp;                      // KP
  double ki;                      // KI
  double kd;                      // KD
  double kd2;                     // KD2
  double voltMaxIntegratedError;  // VOLTMAXINTEGRATEDERROR: volts
  double moltAff;                 // MOLT_AFF: acceleration feed-forward factor
  double ks;                      // KS
  int16_t levelTch;               // LEVEL_TCH
  uint8_t reserved242[6];
  double kDac1Volt;                   // K_DAC_1VOLT: output units per volt
  double moltVff;                     // MOLT_VFF: velocity feed-forward factor
  double voltMax;                     // VOLT_MAX: highest output voltage
  double voltVel;                     // VOLT_VEL: output voltage per velocity
  double voltOffset;                  // VOLT_OFFSET: output offset voltage
  double step;                        // STEP: step of the transducer
  double backlash;                    // BACKLASH (also BACKSLASH)
  double revolution;                  // REVOLUTION
  double velMax;                      // VEL_MAX
  double accMax;                      // ACC_MAX
  double decMax;                      // DEC_MAX
  double servoErrorStandby;           // SERVOERROR_STANDBY: following error at rest
  double servoErrorMotion;            // SERVOERROR_MOTION: following error in motion
  double positionError;               // POSITION_ERROR: position tolerance
  double cyclesPositioning;           // CYCLES_POSITIONING
  double cyclesWait;                  // CYCLES_WAIT
  double offsetAxis;                  // OFFSET_AXIS
  double positiveOverTravel;          // POSITIVE_OVER_TRAVEL
  double negativeOverTravel;          // NEGATIVE_OVER_TRAVEL
  double timeAccNla;                  // TIME_ACC_NLA
  double timeDecNla;                  // TIME_DEC_NLA
  int32_t numberServoSwitchPort;      // NUMBER_SERVO_SWITCH_PORT: digital output
  int16_t falseTrueLogicServoSwitch;  // FALSETRUE_LOGIC_SERVO_SWITCH
  uint8_t reserved422[2];
  int32_t numberDrvOkSwitchPort;      // NUMBER_DRVOK_SWITCH_PORT: input or output
  int16_t falseTrueLogicDrvOkSwitch;  // FALSETRUE_LOGIC_DRVOK_SWITCH
  uint8_t reserved430[2];
  int32_t numberPhaseSwitchPort;      // NUMBER_PHASE_SWITCH_PORT: digital output
  int16_t falseTrueLogicPhaseSwitch;  // FALSETRUE_LOGIC_PHASE_SWITCH
  uint8_t reserved438[2];
  double delayPhase;                // DELAY_PHASE
  double voltPhase;                 // VOLT_PHASE
  char axisNameSlave[32];           // AXIS_NAME_SLAVE: follower axis
  double kFollowerSlave;            // K_FOLLOWER_SLAVE
  int32_t numberOmoSwitchPort;      // NUMBER_OMO_SWITCH_PORT: home, input or output
  int16_t falseTrueLogicOmoSwitch;  // FALSETRUE_LOGIC_OMO_SWITCH
  uint8_t reserved502[2];
  double spaceOmo;                     // SPACE_OMO: homing distance
  double velOmo;                       // VEL_OMO: homing velocity
  double velMarker;                    // VEL_MARKER: marker search velocity
  int32_t numberMarkerSwitchPort;      // NUMBER_MARKER_SWITCH_PORT: input or output
  int16_t falseTrueLogicMarkerSwitch;  // FALSETRUE_LOGIC_MARKER_SWITCH
  uint8_t reserved534[2];
  int32_t numberDirectionSwitchPort;      // NUMBER_DIRECTION_SWITCH_PORT: digital output
  int16_t falseTrueLogicDirectionSwitch;  // FALSETRUE_LOGIC_DIRECTION_SWITCH
  uint8_t reserved542[2];
  int32_t numberStepSwitchPort;      // NUMBER_STEP_SWITCH_PORT: digital output
  int16_t falseTrueLogicStepSwitch;  // FALSETRUE_LOGIC_STEP_SWITCH
  uint8_t reserved550[2];
  double voltGantry;               // VOLTGANTRY
  double deltaOffsetSlaveGantry;   // DELTAOFFSET_SLAVEGANTRY
  double delayStopCounter;         // DELAYSTOPCOUNTER
  double voltStopCounter;          // VOLTSTOPCOUNTER
  double velStopCounter;           // VELSTOPCOUNTER
  double timeoutDriverOk;          // TIMEOUTDRIVEROK
  char axis1NameAnticollision[8];  // AXIS_1_NAME_ANTICOLLISION: at most 7 characters
  double distance1Anticollision;   // DISTANCE_1_ANTICOLLISION
  int16_t kindAxis1Anticollision;  // KIND_AXIS_1_ANTICOLLISION
  char axis2NameAnticollision[8];  // AXIS_2_NAME_ANTICOLLISION: at most 7 characters
  uint8_t reserved626[6];
  double distance2Anticollision;   // DISTANCE_2_ANTICOLLISION
  int16_t kindAxis2Anticollision;  // KIND_AXIS_2_ANTICOLLISION
  uint8_t reserved642[6];
  double kt;                          // KT
  double km;                          // KM
  double kn;                          // KN
  double timeCollisionLatency;        // TIME_COLLISION_LATENCY
  int32_t numberBrakeSwitchPort;      // NUMBER_BRAKE_SWITCH_PORT: digital output
  int16_t falseTrueLogicBrakeSwitch;  // FALSETRUE_LOGIC_BRAKE_SWITCH
  uint8_t reserved686[2];
  double timeBrakeLock;                            // TIME_BRAKE_LOCK
  double timeBrakeUnlock;                          // TIME_BRAKE_UNLOCK
  double timeBrakeEnable;                          // TIME_BRAKE_ENABLE
  int32_t numberPositiveOverTravelSwitchPort;      // NUMBER_POSITIVEOVERTRAVEL_SWITCH_PORT
  int16_t falseTrueLogicPositiveOverTravelSwitch;  // FALSETRUE_LOGIC_POSITIVEOVERTRAVEL_SWITCH
  uint8_t reserved718[2];
  int32_t numberNegativeOverTravelSwitchPort;      // NUMBER_NEGATIVEOVERTRAVEL_SWITCH_PORT
  int16_t falseTrueLogicNegativeOverTravelSwitch;  // FALSETRUE_LOGIC_NEGATIVEOVERTRAVEL_SWITCH
  uint8_t reserved726[2];
  int32_t numberBoostSwitchPort;      // NUMBER_BOOST_SWITCH_PORT: digital output
  int16_t falseTrueLogicBoostSwitch;  // FALSETRUE_LOGIC_BOOST_SWITCH
  uint8_t reserved734[2];
  double accMin;                         // ACC_MIN
  double decMin;                         // DEC_MIN
  double deltaPosAccMax;                 // DELTA_POS_ACC_MAX
  double deltaPosAccMin;                 // DELTA_POS_ACC_MIN
  double deltaPosDecMax;                 // DELTA_POS_DEC_MAX
  double deltaPosDecMin;                 // DELTA_POS_DEC_MIN
  int32_t numberMovReadySwitchPort;      // NUMBER_MOV_READY_SWITCH_PORT: digital output
  int16_t falseTrueLogicMovReadySwitch;  // FALSETRUE_LOGIC_MOV_READY_SWITCH
  uint8_t reserved790[2];
  int32_t numberMovExecSwitchPort;      // NUMBER_MOV_EXEC_SWITCH_PORT: input or output
  int16_t falseTrueLogicMovExecSwitch;  // FALSETRUE_LOGIC_MOV_EXEC_SWITCH
  int16_t machineGroup;                 // MACHINEGROUP: 0 = none
  int32_t stepsEncoder;                 // STEPSENCODER
  int32_t maxStepsLost;                 // MAXSTEPSLOST
  int16_t markerSteps;                  // MARKERSTEPS
  uint8_t reserved810[6];
  double spaceOmoMicroOff;  // SPACE_OMO_MICRO_OFF: after leaving the switch
  double spaceOmoMarker;    // SPACE_OMO_MARKER: distance to the marker
  uint8_t completionFlag;   // run time: 1 when a pending command completes
  uint8_t stateBytes[3];    // run time: 0 at creation
  uint8_t busyFlag;         // run time: 1 while a command on the axis pends
  uint8_t reserved837[3];
  double runTimeValue;  // run time: 0 at creation
  int16_t runTimeWord;  // run time: 0 at creation
  uint8_t reserved850[2];
  uint32_t machineGroupMask;  // 1 << ((MACHINEGROUP - 1) mod 32); 0 for group 0
  int16_t errorTaskSet;       // 1 when TASKERRORPP or TASKERRORNAME is given
  char taskErrorPp[128];      // TASKERRORPP: error task program, upper-cased
  char taskErrorName[32];     // TASKERRORNAME: label in that program
  int16_t taskErrorModeRun;   // TASKERRORMODERUN
  int16_t kindHomM19;         // KIND_HOM_M19: -1 when not given
  uint8_t reserved1022[2];
  double kf;                           // KF
  int32_t kindTypeTransducerPosition;  // KIND_TYPE_TRANSDUCERPOSITION
  int32_t kindTypeDac;                 // KIND_TYPE_DAC
};

static_assert(sizeof(AxisDefinition) == 1040);
static_assert(offsetof(AxisDefinition, description) == 0);
static_assert(offsetof(AxisDefinition, number) == 64);
static_assert(offsetof(AxisDefinition, name) == 66);
static_assert(offsetof(AxisDefinition, kindAxis) == 98);
static_assert(offsetof(AxisDefinition, reserved130) == 130);
static_assert(offsetof(AxisDefinition, kindAxis0) == 132);
static_assert(offsetof(AxisDefinition, kindAxis1) == 136);
static_assert(offsetof(AxisDefinition, kindBoardTransducerPosition) == 140);
static_assert(offsetof(AxisDefinition, boardNumberTransducerPosition) == 144);
static_assert(offsetof(AxisDefinition, addressPortTransducerPosition) == 148);
static_assert(offsetof(AxisDefinition, physicalNumberTransducerPosition) == 152);
static_assert(offsetof(AxisDefinition, kindBoardDac) == 156);
static_assert(offsetof(AxisDefinition, addressPortDac) == 160);
static_assert(offsetof(AxisDefinition, boardNumberDac) == 164);
static_assert(offsetof(AxisDefinition, physicalNumberDac) == 168);
static_assert(offsetof(AxisDefinition, reserved172) == 172);
static_assert(offsetof(AxisDefinition, kcParameter) == 176);
static_assert(offsetof(AxisDefinition, reserved180) == 180);
static_assert(offsetof(AxisDefinition, kp) == 184);
static_assert(offsetof(AxisDefinition, ki) == 192);
static_assert(offsetof(AxisDefinition, kd) == 200);
static_assert(offsetof(AxisDefinition, kd2) == 208);
static_assert(offsetof(AxisDefinition, voltMaxIntegratedError) == 216);
static_assert(offsetof(AxisDefinition, moltAff) == 224);
static_assert(offsetof(AxisDefinition, ks) == 232);
static_assert(offsetof(AxisDefinition, levelTch) == 240);
static_assert(offsetof(AxisDefinition, reserved242) == 242);
static_assert(offsetof(AxisDefinition, kDac1Volt) == 248);
static_assert(offsetof(AxisDefinition, moltVff) == 256);
static_assert(offsetof(AxisDefinition, voltMax) == 264);
static_assert(offsetof(AxisDefinition, voltVel) == 272);
static_assert(offsetof(AxisDefinition, voltOffset) == 280);
static_assert(offsetof(AxisDefinition, step) == 288);
static_assert(offsetof(AxisDefinition, backlash) == 296);
static_assert(offsetof(AxisDefinition, revolution) == 304);
static_assert(offsetof(AxisDefinition, velMax) == 312);
static_assert(offsetof(AxisDefinition, accMax) == 320);
static_assert(offsetof(AxisDefinition, decMax) == 328);
static_assert(offsetof(AxisDefinition, servoErrorStandby) == 336);
static_assert(offsetof(AxisDefinition, servoErrorMotion) == 344);
static_assert(offsetof(AxisDefinition, positionError) == 352);
static_assert(offsetof(AxisDefinition, cyclesPositioning) == 360);
static_assert(offsetof(AxisDefinition, cyclesWait) == 368);
static_assert(offsetof(AxisDefinition, offsetAxis) == 376);
static_assert(offsetof(AxisDefinition, positiveOverTravel) == 384);
static_assert(offsetof(AxisDefinition, negativeOverTravel) == 392);
static_assert(offsetof(AxisDefinition, timeAccNla) == 400);
static_assert(offsetof(AxisDefinition, timeDecNla) == 408);
static_assert(offsetof(AxisDefinition, numberServoSwitchPort) == 416);
static_assert(offsetof(AxisDefinition, falseTrueLogicServoSwitch) == 420);
static_assert(offsetof(AxisDefinition, reserved422) == 422);
static_assert(offsetof(AxisDefinition, numberDrvOkSwitchPort) == 424);
static_assert(offsetof(AxisDefinition, falseTrueLogicDrvOkSwitch) == 428);
static_assert(offsetof(AxisDefinition, reserved430) == 430);
static_assert(offsetof(AxisDefinition, numberPhaseSwitchPort) == 432);
static_assert(offsetof(AxisDefinition, falseTrueLogicPhaseSwitch) == 436);
static_assert(offsetof(AxisDefinition, reserved438) == 438);
static_assert(offsetof(AxisDefinition, delayPhase) == 440);
static_assert(offsetof(AxisDefinition, voltPhase) == 448);
static_assert(offsetof(AxisDefinition, axisNameSlave) == 456);
static_assert(offsetof(AxisDefinition, kFollowerSlave) == 488);
static_assert(offsetof(AxisDefinition, numberOmoSwitchPort) == 496);
static_assert(offsetof(AxisDefinition, falseTrueLogicOmoSwitch) == 500);
static_assert(offsetof(AxisDefinition, reserved502) == 502);
static_assert(offsetof(AxisDefinition, spaceOmo) == 504);
static_assert(offsetof(AxisDefinition, velOmo) == 512);
static_assert(offsetof(AxisDefinition, velMarker) == 520);
static_assert(offsetof(AxisDefinition, numberMarkerSwitchPort) == 528);
static_assert(offsetof(AxisDefinition, falseTrueLogicMarkerSwitch) == 532);
static_assert(offsetof(AxisDefinition, reserved534) == 534);
static_assert(offsetof(AxisDefinition, numberDirectionSwitchPort) == 536);
static_assert(offsetof(AxisDefinition, falseTrueLogicDirectionSwitch) == 540);
static_assert(offsetof(AxisDefinition, reserved542) == 542);
static_assert(offsetof(AxisDefinition, numberStepSwitchPort) == 544);
static_assert(offsetof(AxisDefinition, falseTrueLogicStepSwitch) == 548);
static_assert(offsetof(AxisDefinition, reserved550) == 550);
static_assert(offsetof(AxisDefinition, voltGantry) == 552);
static_assert(offsetof(AxisDefinition, deltaOffsetSlaveGantry) == 560);
static_assert(offsetof(AxisDefinition, delayStopCounter) == 568);
static_assert(offsetof(AxisDefinition, voltStopCounter) == 576);
static_assert(offsetof(AxisDefinition, velStopCounter) == 584);
static_assert(offsetof(AxisDefinition, timeoutDriverOk) == 592);
static_assert(offsetof(AxisDefinition, axis1NameAnticollision) == 600);
static_assert(offsetof(AxisDefinition, distance1Anticollision) == 608);
static_assert(offsetof(AxisDefinition, kindAxis1Anticollision) == 616);
static_assert(offsetof(AxisDefinition, axis2NameAnticollision) == 618);
static_assert(offsetof(AxisDefinition, reserved626) == 626);
static_assert(offsetof(AxisDefinition, distance2Anticollision) == 632);
static_assert(offsetof(AxisDefinition, kindAxis2Anticollision) == 640);
static_assert(offsetof(AxisDefinition, reserved642) == 642);
static_assert(offsetof(AxisDefinition, kt) == 648);
static_assert(offsetof(AxisDefinition, km) == 656);
static_assert(offsetof(AxisDefinition, kn) == 664);
static_assert(offsetof(AxisDefinition, timeCollisionLatency) == 672);
static_assert(offsetof(AxisDefinition, numberBrakeSwitchPort) == 680);
static_assert(offsetof(AxisDefinition, falseTrueLogicBrakeSwitch) == 684);
static_assert(offsetof(AxisDefinition, reserved686) == 686);
static_assert(offsetof(AxisDefinition, timeBrakeLock) == 688);
static_assert(offsetof(AxisDefinition, timeBrakeUnlock) == 696);
static_assert(offsetof(AxisDefinition, timeBrakeEnable) == 704);
static_assert(offsetof(AxisDefinition, numberPositiveOverTravelSwitchPort) == 712);
static_assert(offsetof(AxisDefinition, falseTrueLogicPositiveOverTravelSwitch) == 716);
static_assert(offsetof(AxisDefinition, reserved718) == 718);
static_assert(offsetof(AxisDefinition, numberNegativeOverTravelSwitchPort) == 720);
static_assert(offsetof(AxisDefinition, falseTrueLogicNegativeOverTravelSwitch) == 724);
static_assert(offsetof(AxisDefinition, reserved726) == 726);
static_assert(offsetof(AxisDefinition, numberBoostSwitchPort) == 728);
static_assert(offsetof(AxisDefinition, falseTrueLogicBoostSwitch) == 732);
static_assert(offsetof(AxisDefinition, reserved734) == 734);
static_assert(offsetof(AxisDefinition, accMin) == 736);
static_assert(offsetof(AxisDefinition, decMin) == 744);
static_assert(offsetof(AxisDefinition, deltaPosAccMax) == 752);
static_assert(offsetof(AxisDefinition, deltaPosAccMin) == 760);
static_assert(offsetof(AxisDefinition, deltaPosDecMax) == 768);
static_assert(offsetof(AxisDefinition, deltaPosDecMin) == 776);
static_assert(offsetof(AxisDefinition, numberMovReadySwitchPort) == 784);
static_assert(offsetof(AxisDefinition, falseTrueLogicMovReadySwitch) == 788);
static_assert(offsetof(AxisDefinition, reserved790) == 790);
static_assert(offsetof(AxisDefinition, numberMovExecSwitchPort) == 792);
static_assert(offsetof(AxisDefinition, falseTrueLogicMovExecSwitch) == 796);
static_assert(offsetof(AxisDefinition, machineGroup) == 798);
static_assert(offsetof(AxisDefinition, stepsEncoder) == 800);
static_assert(offsetof(AxisDefinition, maxStepsLost) == 804);
static_assert(offsetof(AxisDefinition, markerSteps) == 808);
static_assert(offsetof(AxisDefinition, reserved810) == 810);
static_assert(offsetof(AxisDefinition, spaceOmoMicroOff) == 816);
static_assert(offsetof(AxisDefinition, spaceOmoMarker) == 824);
static_assert(offsetof(AxisDefinition, completionFlag) == 832);
static_assert(offsetof(AxisDefinition, stateBytes) == 833);
static_assert(offsetof(AxisDefinition, busyFlag) == 836);
static_assert(offsetof(AxisDefinition, reserved837) == 837);
static_assert(offsetof(AxisDefinition, runTimeValue) == 840);
static_assert(offsetof(AxisDefinition, runTimeWord) == 848);
static_assert(offsetof(AxisDefinition, reserved850) == 850);
static_assert(offsetof(AxisDefinition, machineGroupMask) == 852);
static_assert(offsetof(AxisDefinition, errorTaskSet) == 856);
static_assert(offsetof(AxisDefinition, taskErrorPp) == 858);
static_assert(offsetof(AxisDefinition, taskErrorName) == 986);
static_assert(offsetof(AxisDefinition, taskErrorModeRun) == 1018);
static_assert(offsetof(AxisDefinition, kindHomM19) == 1020);
static_assert(offsetof(AxisDefinition, reserved1022) == 1022);
static_assert(offsetof(AxisDefinition, kf) == 1024);
static_assert(offsetof(AxisDefinition, kindTypeTransducerPosition) == 1032);
static_assert(offsetof(AxisDefinition, kindTypeDac) == 1036);

// Why the axis's configuration cannot move it: STEP (its scale) zero or not finite, VEL_MAX,
// ACC_MAX or DEC_MAX zero, negative or not finite, as "VEL_MAX is -1" (the first such key);
// empty when it can move. A negative STEP only turns the counting direction.
std::string AxisMotionProblem(const AxisDefinition& axis);

// Reads the block after an axis header from file, up to and including its "}". 1 when
// the axis was stored in AxisTable, 0 when the block was dropped (logged). number is the
// header's number, 0 when none was written.
int16_t ReadAxisBlock(ConfigFile& file, const char* name, int16_t number);
