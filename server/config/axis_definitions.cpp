// ReadAxisBlock: the axis side of the block loop.
//
// "{" begins a zero-filled AxisDefinition (KIND_HOM_M19 -1, number and name from the
// header), key lines fill it through the table below, "}" appends it to AxisTable; the
// axis takes one number of AxisNumberCounter.
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "server/config/axis_definition.h"
#include "server/config/config_block_reader.h"
#include "server/config/system_elements.h"

namespace {

// Each row ties a key of the file to one field of AxisDefinition, and its type column picks the
// conversion in ApplyKeyField. The search stops at the first row whose key matches exactly.
// BACKLASH and BACKSLASH write the same field, so if a block holds both, the later line stands.
// PORT_FIELD rows name the resolver that turns the line into a port, for outputs or inputs. The
// two FLAGGED_FIELD rows share errorTaskSet, so either key raises it. MACHINEGROUP has no row,
// since it fills two fields and ApplyKey handles it.
constexpr KeyField kAxisKeys[] = {
    KEY_FIELD(AxisDefinition, "DESCRIPTION", CutText, description),
    KEY_FIELD(AxisDefinition, "KIND_AXIS", CutText, kindAxis),
    KEY_FIELD(AxisDefinition, "KIND_AXIS_0", Int32, kindAxis0),
    KEY_FIELD(AxisDefinition, "KIND_AXIS_1", Int32, kindAxis1),
    KEY_FIELD(AxisDefinition, "KIND_BOARD_TRANSDUCERPOSITION", Int32, kindBoardTransducerPosition),
    KEY_FIELD(AxisDefinition, "BOARD_NUMBER_TRANSDUCERPOSITION", Int32,
              boardNumberTransducerPosition),
    KEY_FIELD(AxisDefinition, "ADDRESS_PORT_TRANSDUCERPOSITION", Int32,
              addressPortTransducerPosition),
    KEY_FIELD(AxisDefinition, "PHYSICAL_NUMBER_TRANSDUCERPOSITION", Int32,
              physicalNumberTransducerPosition),
    KEY_FIELD(AxisDefinition, "KIND_BOARD_DAC", Int32, kindBoardDac),
    KEY_FIELD(AxisDefinition, "ADDRESS_PORT_DAC", Int32, addressPortDac),
    KEY_FIELD(AxisDefinition, "BOARD_NUMBER_DAC", Int32, boardNumberDac),
    KEY_FIELD(AxisDefinition, "PHYSICAL_NUMBER_DAC", Int32, physicalNumberDac),
    KEY_FIELD(AxisDefinition, "KC_PARAMETER", Float, kcParameter),
    KEY_FIELD(AxisDefinition, "KP", Double, kp),
    KEY_FIELD(AxisDefinition, "KI", Double, ki),
    KEY_FIELD(AxisDefinition, "KD", Double, kd),
    KEY_FIELD(AxisDefinition, "KD2", Double, kd2),
    KEY_FIELD(AxisDefinition, "VOLTMAXINTEGRATEDERROR", Double, voltMaxIntegratedError),
    KEY_FIELD(AxisDefinition, "MOLT_AFF", Double, moltAff),
    KEY_FIELD(AxisDefinition, "KS", Double, ks),
    KEY_FIELD(AxisDefinition, "LEVEL_TCH", Int16, levelTch),
    KEY_FIELD(AxisDefinition, "K_DAC_1VOLT", Double, kDac1Volt),
    KEY_FIELD(AxisDefinition, "MOLT_VFF", Double, moltVff),
    KEY_FIELD(AxisDefinition, "VOLT_MAX", Double, voltMax),
    KEY_FIELD(AxisDefinition, "VOLT_VEL", Double, voltVel),
    KEY_FIELD(AxisDefinition, "VOLT_OFFSET", Double, voltOffset),
    KEY_FIELD(AxisDefinition, "STEP", Double, step),
    KEY_FIELD(AxisDefinition, "BACKLASH", Double, backlash),
    KEY_FIELD(AxisDefinition, "BACKSLASH", Double, backlash),
    KEY_FIELD(AxisDefinition, "REVOLUTION", Double, revolution),
    KEY_FIELD(AxisDefinition, "VEL_MAX", Double, velMax),
    KEY_FIELD(AxisDefinition, "ACC_MAX", Double, accMax),
    KEY_FIELD(AxisDefinition, "DEC_MAX", Double, decMax),
    KEY_FIELD(AxisDefinition, "SERVOERROR_STANDBY", Double, servoErrorStandby),
    KEY_FIELD(AxisDefinition, "SERVOERROR_MOTION", Double, servoErrorMotion),
    KEY_FIELD(AxisDefinition, "POSITION_ERROR", Double, positionError),
    KEY_FIELD(AxisDefinition, "CYCLES_POSITIONING", Double, cyclesPositioning),
    KEY_FIELD(AxisDefinition, "CYCLES_WAIT", Double, cyclesWait),
    KEY_FIELD(AxisDefinition, "OFFSET_AXIS", Double, offsetAxis),
    KEY_FIELD(AxisDefinition, "POSITIVE_OVER_TRAVEL", Double, positiveOverTravel),
    KEY_FIELD(AxisDefinition, "NEGATIVE_OVER_TRAVEL", Double, negativeOverTravel),
    KEY_FIELD(AxisDefinition, "TIME_ACC_NLA", Double, timeAccNla),
    KEY_FIELD(AxisDefinition, "TIME_DEC_NLA", Double, timeDecNla),
    PORT_FIELD(AxisDefinition, "NUMBER_SERVO_SWITCH_PORT", Port32, numberServoSwitchPort,
               ResolveOutputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_SERVO_SWITCH", Int16, falseTrueLogicServoSwitch),
    PORT_FIELD(AxisDefinition, "NUMBER_DRVOK_SWITCH_PORT", Port32, numberDrvOkSwitchPort,
               ResolveInputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_DRVOK_SWITCH", Int16, falseTrueLogicDrvOkSwitch),
    PORT_FIELD(AxisDefinition, "NUMBER_PHASE_SWITCH_PORT", Port32, numberPhaseSwitchPort,
               ResolveOutputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_PHASE_SWITCH", Int16, falseTrueLogicPhaseSwitch),
    KEY_FIELD(AxisDefinition, "DELAY_PHASE", Double, delayPhase),
    KEY_FIELD(AxisDefinition, "VOLT_PHASE", Double, voltPhase),
    KEY_FIELD(AxisDefinition, "AXIS_NAME_SLAVE", Text, axisNameSlave),
    KEY_FIELD(AxisDefinition, "K_FOLLOWER_SLAVE", Double, kFollowerSlave),
    PORT_FIELD(AxisDefinition, "NUMBER_OMO_SWITCH_PORT", Port32, numberOmoSwitchPort,
               ResolveInputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_OMO_SWITCH", Int16, falseTrueLogicOmoSwitch),
    KEY_FIELD(AxisDefinition, "SPACE_OMO", Double, spaceOmo),
    KEY_FIELD(AxisDefinition, "VEL_OMO", Double, velOmo),
    KEY_FIELD(AxisDefinition, "VEL_MARKER", Double, velMarker),
    PORT_FIELD(AxisDefinition, "NUMBER_MARKER_SWITCH_PORT", Port32, numberMarkerSwitchPort,
               ResolveInputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_MARKER_SWITCH", Int16, falseTrueLogicMarkerSwitch),
    PORT_FIELD(AxisDefinition, "NUMBER_DIRECTION_SWITCH_PORT", Port32, numberDirectionSwitchPort,
               ResolveOutputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_DIRECTION_SWITCH", Int16,
              falseTrueLogicDirectionSwitch),
    PORT_FIELD(AxisDefinition, "NUMBER_STEP_SWITCH_PORT", Port32, numberStepSwitchPort,
               ResolveOutputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_STEP_SWITCH", Int16, falseTrueLogicStepSwitch),
    KEY_FIELD(AxisDefinition, "VOLTGANTRY", Double, voltGantry),
    KEY_FIELD(AxisDefinition, "DELTAOFFSET_SLAVEGANTRY", Double, deltaOffsetSlaveGantry),
    KEY_FIELD(AxisDefinition, "DELAYSTOPCOUNTER", Double, delayStopCounter),
    KEY_FIELD(AxisDefinition, "VOLTSTOPCOUNTER", Double, voltStopCounter),
    KEY_FIELD(AxisDefinition, "VELSTOPCOUNTER", Double, velStopCounter),
    KEY_FIELD(AxisDefinition, "TIMEOUTDRIVEROK", Double, timeoutDriverOk),
    KEY_FIELD(AxisDefinition, "AXIS_1_NAME_ANTICOLLISION", Text, axis1NameAnticollision),
    KEY_FIELD(AxisDefinition, "DISTANCE_1_ANTICOLLISION", Double, distance1Anticollision),
    KEY_FIELD(AxisDefinition, "KIND_AXIS_1_ANTICOLLISION", Int16, kindAxis1Anticollision),
    KEY_FIELD(AxisDefinition, "AXIS_2_NAME_ANTICOLLISION", Text, axis2NameAnticollision),
    KEY_FIELD(AxisDefinition, "DISTANCE_2_ANTICOLLISION", Double, distance2Anticollision),
    KEY_FIELD(AxisDefinition, "KIND_AXIS_2_ANTICOLLISION", Int16, kindAxis2Anticollision),
    KEY_FIELD(AxisDefinition, "KT", Double, kt),
    KEY_FIELD(AxisDefinition, "KM", Double, km),
    KEY_FIELD(AxisDefinition, "KN", Double, kn),
    KEY_FIELD(AxisDefinition, "TIME_COLLISION_LATENCY", Double, timeCollisionLatency),
    PORT_FIELD(AxisDefinition, "NUMBER_BRAKE_SWITCH_PORT", Port32, numberBrakeSwitchPort,
               ResolveOutputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_BRAKE_SWITCH", Int16, falseTrueLogicBrakeSwitch),
    KEY_FIELD(AxisDefinition, "TIME_BRAKE_LOCK", Double, timeBrakeLock),
    KEY_FIELD(AxisDefinition, "TIME_BRAKE_UNLOCK", Double, timeBrakeUnlock),
    KEY_FIELD(AxisDefinition, "TIME_BRAKE_ENABLE", Double, timeBrakeEnable),
    PORT_FIELD(AxisDefinition, "NUMBER_POSITIVEOVERTRAVEL_SWITCH_PORT", Port32,
               numberPositiveOverTravelSwitchPort, ResolveInputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_POSITIVEOVERTRAVEL_SWITCH", Int16,
              falseTrueLogicPositiveOverTravelSwitch),
    PORT_FIELD(AxisDefinition, "NUMBER_NEGATIVEOVERTRAVEL_SWITCH_PORT", Port32,
               numberNegativeOverTravelSwitchPort, ResolveInputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_NEGATIVEOVERTRAVEL_SWITCH", Int16,
              falseTrueLogicNegativeOverTravelSwitch),
    PORT_FIELD(AxisDefinition, "NUMBER_BOOST_SWITCH_PORT", Port32, numberBoostSwitchPort,
               ResolveOutputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_BOOST_SWITCH", Int16, falseTrueLogicBoostSwitch),
    KEY_FIELD(AxisDefinition, "ACC_MIN", Double, accMin),
    KEY_FIELD(AxisDefinition, "DEC_MIN", Double, decMin),
    KEY_FIELD(AxisDefinition, "DELTA_POS_ACC_MAX", Double, deltaPosAccMax),
    KEY_FIELD(AxisDefinition, "DELTA_POS_ACC_MIN", Double, deltaPosAccMin),
    KEY_FIELD(AxisDefinition, "DELTA_POS_DEC_MAX", Double, deltaPosDecMax),
    KEY_FIELD(AxisDefinition, "DELTA_POS_DEC_MIN", Double, deltaPosDecMin),
    PORT_FIELD(AxisDefinition, "NUMBER_MOV_READY_SWITCH_PORT", Port32, numberMovReadySwitchPort,
               ResolveOutputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_MOV_READY_SWITCH", Int16,
              falseTrueLogicMovReadySwitch),
    PORT_FIELD(AxisDefinition, "NUMBER_MOV_EXEC_SWITCH_PORT", Port32, numberMovExecSwitchPort,
               ResolveInputPort),
    KEY_FIELD(AxisDefinition, "FALSETRUE_LOGIC_MOV_EXEC_SWITCH", Int16,
              falseTrueLogicMovExecSwitch),
    KEY_FIELD(AxisDefinition, "STEPSENCODER", Int32, stepsEncoder),
    KEY_FIELD(AxisDefinition, "MAXSTEPSLOST", Int32, maxStepsLost),
    KEY_FIELD(AxisDefinition, "MARKERSTEPS", Int16, markerSteps),
    KEY_FIELD(AxisDefinition, "SPACE_OMO_MICRO_OFF", Double, spaceOmoMicroOff),
    KEY_FIELD(AxisDefinition, "SPACE_OMO_MARKER", Double, spaceOmoMarker),
    FLAGGED_FIELD(AxisDefinition, "TASKERRORPP", UpperText, taskErrorPp, errorTaskSet),
    FLAGGED_FIELD(AxisDefinition, "TASKERRORNAME", Text, taskErrorName, errorTaskSet),
    KEY_FIELD(AxisDefinition, "TASKERRORMODERUN", Int16, taskErrorModeRun),
    KEY_FIELD(AxisDefinition, "KIND_HOM_M19", Int16, kindHomM19),
    KEY_FIELD(AxisDefinition, "KF", Double, kf),
    KEY_FIELD(AxisDefinition, "KIND_TYPE_TRANSDUCERPOSITION", Int32, kindTypeTransducerPosition),
    KEY_FIELD(AxisDefinition, "KIND_TYPE_DAC", Int32, kindTypeDac),
};
// The values are copied into the record by raw offset with no check at run time, so the table is
// checked here against the record's size, and a row that fails stops the build.
static_assert(KeyFieldsAreSane(kAxisKeys, sizeof(AxisDefinition)));

// RunBlockLoop drives this object: Begin at "{", ApplyKey for each key line after it, then Store
// at "}", or Discard when the block breaks off. Until Store takes the record out, it belongs to
// the block and AxisTable knows nothing of it, so a half-read axis is not visible there.
class AxisBlock final : public RecordBlock<AxisDefinition> {
 public:
  AxisBlock(const char* name, int16_t number, const std::string& label)
      : name_(name), number_(number), label_(label) {}

  void Begin() override {
    AxisDefinition* axis = Fresh();
    // Zero is a value the file can give, so -1 marks an axis whose block has no KIND_HOM_M19 line.
    axis->kindHomM19 = -1;
    // A header number of 0 asks for the next one: with AxisNumberCounter at 4 the axis becomes 5.
    // The counter is only read here and moves in Store, so a block that is dropped later uses up
    // no number.
    axis->number = number_ != 0 ? number_ : static_cast<int16_t>(AxisNumberCounter + 1);
    CopyNameField(axis->name, sizeof axis->name, name_);  // its length is checked first
  }

  // Relies on Begin having made record_; the loop holds back key lines that come before "{". The
  // result of ApplyKeyField is not used: an unknown key is passed over silently, while a text that
  // is too long has already been logged there.
  void ApplyKey(const ConfigLine& line) override {
    // One value sets both the group and its bit mask, which a table row, writing one value to one
    // offset, cannot express.
    if (std::strcmp(line.key, "MACHINEGROUP") == 0) {
      ApplyMachineGroup(line, record_->machineGroup, record_->machineGroupMask);
      return;
    }
    ApplyKeyField(kAxisKeys, record_, line, label_);
  }

  // Returns 1 when the axis was appended and 0 when the table is full; RunBlockLoop hands this
  // value on as its own result.
  int16_t Store() override {
    // Tested before Take, while the block still owns the record and Discard can drop it. The
    // message below spells out 128, so it must change along with kAxisTableSlots.
    if (AxisCount >= kAxisTableSlots) {
      Discard();
      LogElementProblem(label_, "not stored: the machine holds at most 128 axes");
      return 0;
    }
    // From here the record is the table's, and the block no longer answers for it.
    AxisDefinition* axis = Take();
    // AxisCount is both the number of axes and the next free index: with 5 stored, the new one
    // goes to slot 5 and the count becomes 6.
    AxisTable[AxisCount++] = axis;
    // Moves by one for each stored axis, also when the header gave the number itself.
    ++AxisNumberCounter;
    // Stored as the file gives it; the manual commands refuse to move it, saying why.
    const std::string problem = AxisMotionProblem(*axis);
    // A block without a STEP line, for example, logs "STEP is 0: its motion is refused" and still
    // counts as stored.
    if (!problem.empty()) LogElementProblem(label_, problem + ": its motion is refused");
    return 1;
  }

 private:
  // Not a copy: the caller's characters must stay valid until Begin has run, which can be several
  // lines into the loop.
  const char* name_;
  // 0 means that the header gave no number of its own.
  int16_t number_;
  // Refers to the local string of ReadAxisBlock, which is declared before the block and so
  // outlives it.
  const std::string& label_;
};

// "%g" keeps very small values readable: -0.0000001 gives "-1e-07", where std::to_string would
// give "-0.000000". With six significant digits the text stays well under 32 bytes, and infinities
// and NaN come out as words.
std::string ValueText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

}  // namespace

// Returns the first problem found, in the order STEP, VEL_MAX, ACC_MAX, DEC_MAX, or an empty
// string when the axis may move. Since the record starts zero-filled, a missing key is reported
// just like a written 0.
std::string AxisMotionProblem(const AxisDefinition& axis) {
  // The sign of STEP is free, so a negative step passes; only zero and values that are not finite
  // are refused.
  if (!std::isfinite(axis.step) || axis.step == 0.0) return "STEP is " + ValueText(axis.step);
  // Pairs each value with its key, so that the message can name the key as it stands in the file.
  const struct {
    const char* key;
    double value;
  } limits[] = {{"VEL_MAX", axis.velMax}, {"ACC_MAX", axis.accMax}, {"DEC_MAX", axis.decMax}};
  for (const auto& limit : limits) {
    // The finite test is needed beside the comparison: NaN <= 0.0 is false and infinity is above
    // 0, so both would otherwise pass as limits.
    if (!std::isfinite(limit.value) || limit.value <= 0.0) {
      return std::string(limit.key) + " is " + ValueText(limit.value);
    }
  }
  return {};
}

// Expects the header line to be read already, with the file standing before "{". Returns 1 for a
// stored axis and 0 for one that was dropped, the reason being logged under the label.
int16_t ReadAxisBlock(ConfigFile& file, const char* name, int16_t number) {
  const std::string label = ElementLabel("axis", name);
  // Leaves before the loop starts, so the lines of a block with too long a name are still unread
  // when the caller gets its 0. Begin relies on this check and ignores the result of its own copy.
  if (!HeaderNameFits(label, name, sizeof(AxisDefinition::name))) return 0;
  AxisBlock block(name, number, label);
  return RunBlockLoop(file, block, label);
}
