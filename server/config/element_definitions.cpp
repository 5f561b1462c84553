// ReadVirtualAxesBlock and ReadSpindleBlock: the virtual-pair and spindle sides of the
// block loop. A pair takes two numbers of AxisNumberCounter (abscissa n, ordinate n + 1);
// a spindle without a number takes SpindleCount + 1.
#include "server/config/element_definitions.h"

#include <cstddef>
#include <cstring>
#include <string>

#include "server/config/config_block_reader.h"
#include "server/config/system_elements.h"

namespace {

using VA = VirtualAxisDefinition;
// AXIS_NAME_ASCISSE and AXIS_NAME_ABSCISSA write the same member, so when a block holds both, the
// later line that fits wins. Key strings must match the file's words letter for letter; respelling
// LENGHT here would make existing lines unknown keys, which are ignored.
constexpr KeyField kVirtualAxesKeys[] = {
    KEY_FIELD(VA, "DESCRIPTION_A", CutText, descriptionA),
    KEY_FIELD(VA, "DESCRIPTION_O", CutText, descriptionO),
    KEY_FIELD(VA, "KIND_AXIS", CutText, kindAxis),
    KEY_FIELD(VA, "KIND_AXIS_0", Int32, kindAxis0),
    KEY_FIELD(VA, "KIND_AXIS_1", Int32, kindAxis1),
    KEY_FIELD(VA, "AXIS_NAME_ASCISSE", Text, axisNameAbscissa),
    KEY_FIELD(VA, "AXIS_NAME_ABSCISSA", Text, axisNameAbscissa),
    KEY_FIELD(VA, "AXIS_NAME_ORDINATE", Text, axisNameOrdinate),
    KEY_FIELD(VA, "AXIS_NAME_1", Text, axisName[0]),
    KEY_FIELD(VA, "AXIS_NAME_2", Text, axisName[1]),
    KEY_FIELD(VA, "AXIS_NAME_3", Text, axisName[2]),
    KEY_FIELD(VA, "AXIS_NAME_4", Text, axisName[3]),
    KEY_FIELD(VA, "LENGHT_ARM_1", Double, lengthArm1),
    KEY_FIELD(VA, "LENGHT_ARM_2", Double, lengthArm2),
    KEY_FIELD(VA, "ABS_OFFSET_A", Double, absOffsetA),
    KEY_FIELD(VA, "VEL_MAX_AXIS_A", Double, velMaxAxisA),
    KEY_FIELD(VA, "ACC_MAX_AXIS_A", Double, accMaxAxisA),
    KEY_FIELD(VA, "DEC_MAX_AXIS_A", Double, decMaxAxisA),
    KEY_FIELD(VA, "ABS_OFFSET_O", Double, absOffsetO),
    KEY_FIELD(VA, "VEL_MAX_AXIS_O", Double, velMaxAxisO),
    KEY_FIELD(VA, "ACC_MAX_AXIS_O", Double, accMaxAxisO),
    KEY_FIELD(VA, "DEC_MAX_AXIS_O", Double, decMaxAxisO),
    KEY_FIELD(VA, "AXIS_NAME_ROTARY", Text, axisNameRotary),
    KEY_FIELD(VA, "LENGHT_ARM_3", Double, lengthArm3),
    KEY_FIELD(VA, "POSITIVE_OVER_TRAVEL_A", Double, positiveOverTravelA),
    KEY_FIELD(VA, "NEGATIVE_OVER_TRAVEL_A", Double, negativeOverTravelA),
    KEY_FIELD(VA, "POSITIVE_OVER_TRAVEL_O", Double, positiveOverTravelO),
    KEY_FIELD(VA, "NEGATIVE_OVER_TRAVEL_O", Double, negativeOverTravelO),
    KEY_FIELD(VA, "SHIFT_AXIS_1", Double, shiftAxis[0]),
    KEY_FIELD(VA, "SHIFT_AXIS_2", Double, shiftAxis[1]),
    KEY_FIELD(VA, "SHIFT_AXIS_3", Double, shiftAxis[2]),
    KEY_FIELD(VA, "SHIFT_AXIS_4", Double, shiftAxis[3]),
};
// Rows write through raw offsets into an untyped record, so a wrong size would overwrite
// neighbouring members. Turning a Double member into a float, for example, gives size 4 where 8 is
// required and stops the build.
static_assert(KeyFieldsAreSane(kVirtualAxesKeys, sizeof(VA)));

using SP = SpindleDefinition;
// Either TASKERRORPP or TASKERRORNAME sets errorTaskSet once its text is stored; TASKERRORMODERUN
// leaves the flag alone. MACHINEGROUP has no row because it changes two members, which ApplyKey
// handles itself.
constexpr KeyField kSpindleKeys[] = {
    KEY_FIELD(SP, "DESCRIPTION", CutText, description),
    KEY_FIELD(SP, "KIND_SPINDLE", CutText, kindSpindle),
    KEY_FIELD(SP, "AXIS_SERVO_WITH_MOVE", Text, axisServoWithMove),
    KEY_FIELD(SP, "KC_PARAMETER", Float, kcParameter),
    PORT_FIELD(SP, "NUMBER_ACD_SWITCH_PORT", Port16, numberAcdSwitchPort, ResolveAnalogInputPort),
    PORT_FIELD(SP, "NUMBER_DAC_SWITCH_PORT", Port16, numberDacSwitchPort, ResolveAnalogOutputPort),
    KEY_FIELD(SP, "VOLT_MAX", Double, voltMax),
    KEY_FIELD(SP, "VOLT_TURN", Double, voltTurn),
    KEY_FIELD(SP, "VOLT_OFFSET", Double, voltOffset),
    KEY_FIELD(SP, "K_DAC_1VOLT", Double, kDac1Volt),
    KEY_FIELD(SP, "TURN_MAX", Double, turnMax),
    KEY_FIELD(SP, "ACC_MAX", Double, accMax),
    KEY_FIELD(SP, "DEC_MAX", Double, decMax),
    KEY_FIELD(SP, "TURN_MIN", Double, turnMin),
    PORT_FIELD(SP, "NUMBER_ENABLE_SWITCH_PORT", Port32, numberEnableSwitchPort, ResolveOutputPort),
    KEY_FIELD(SP, "FALSETRUE_LOGIC_ENABLE_SWITCH", Int16, falseTrueLogicEnableSwitch),
    PORT_FIELD(SP, "NUMBER_DRVOK_SWITCH_PORT", Port32, numberDrvOkSwitchPort, ResolveInputPort),
    KEY_FIELD(SP, "FALSETRUE_LOGIC_DRVOK_SWITCH", Int16, falseTrueLogicDrvOkSwitch),
    PORT_FIELD(SP, "NUMBER_STOP_SWITCH_PORT", Port32, numberStopSwitchPort, ResolveInputPort),
    KEY_FIELD(SP, "FALSETRUE_LOGIC_STOP_SWITCH", Int16, falseTrueLogicStopSwitch),
    PORT_FIELD(SP, "NUMBER_LOCK_SWITCH_PORT", Port32, numberLockSwitchPort, ResolveOutputPort),
    KEY_FIELD(SP, "FALSETRUE_LOGIC_LOCK_SWITCH", Int16, falseTrueLogicLockSwitch),
    PORT_FIELD(SP, "NUMBER_RUN_SWITCH_PORT", Port32, numberRunSwitchPort, ResolveInputPort),
    KEY_FIELD(SP, "FALSETRUE_LOGIC_RUN_SWITCH", Int16, falseTrueLogicRunSwitch),
    KEY_FIELD(SP, "KIND_SPINDLE_0", Int32, kindSpindle0),
    KEY_FIELD(SP, "DELAY_SPINDLE", Double, delaySpindle),
    FLAGGED_FIELD(SP, "TASKERRORPP", UpperText, taskErrorPp, errorTaskSet),
    FLAGGED_FIELD(SP, "TASKERRORNAME", Text, taskErrorName, errorTaskSet),
    KEY_FIELD(SP, "TASKERRORMODERUN", Int16, taskErrorModeRun),
};
static_assert(KeyFieldsAreSane(kSpindleKeys, sizeof(SP)));

// Builds one pair between "{" and "}" and owns it until Store passes it to the table. The names
// and the label are borrowed, not copied, so the block must not outlive the ReadVirtualAxesBlock
// call that made it.
class VirtualAxesBlock final : public RecordBlock<VirtualAxisDefinition> {
 public:
  VirtualAxesBlock(const char* abscissaName, const char* ordinateName, int16_t number,
                   const std::string& label)
      : abscissaName_(abscissaName), ordinateName_(ordinateName), number_(number), label_(label) {}

  void Begin() override {
    VirtualAxisDefinition* pair = Fresh();
    // The counter is only read here and moves on in Store, so a block that is restarted or dropped
    // uses up no numbers. With the counter at 4, the pair gets 5, its ordinate counts as 6, and
    // storing leaves the counter at 6.
    pair->number = number_ != 0 ? number_ : static_cast<int16_t>(AxisNumberCounter + 1);
    // The results can be ignored because ReadVirtualAxesBlock has already checked both names
    // against these same field sizes.
    CopyNameField(pair->abscissaName, sizeof pair->abscissaName, abscissaName_);
    CopyNameField(pair->ordinateName, sizeof pair->ordinateName, ordinateName_);
  }

  void ApplyKey(const ConfigLine& line) override {
    // The loop passes keys only after "{", so Begin has already set record_. The result is
    // dropped: an unknown key is simply ignored, and a refused text has been logged by the callee.
    ApplyKeyField(kVirtualAxesKeys, record_, line, label_);
  }

  int16_t Store() override {
    // Tested before the count is used as an index: the last free slot is kVirtualAxesTableSlots -
    // 1, and a full table leaves both counters unchanged.
    if (VirtualAxesCount >= kVirtualAxesTableSlots) {
      Discard();
      LogElementProblem(label_, "not stored: the machine holds at most 32 pairs of virtual axes");
      return 0;
    }
    // Take empties record_, so the block's destructor does not free a record the table now owns.
    VirtualAxesTable[VirtualAxesCount++] = Take();
    // Moves by two for every stored pair, including one whose header gave its own number.
    AxisNumberCounter = static_cast<int16_t>(AxisNumberCounter + 2);
    return 1;
  }

 private:
  const char* abscissaName_;
  const char* ordinateName_;
  int16_t number_;
  const std::string& label_;
};

// Spindle counterpart of VirtualAxesBlock, with the same ownership and the same borrowed name and
// label; its numbering depends on SpindleCount alone.
class SpindleBlock final : public RecordBlock<SpindleDefinition> {
 public:
  SpindleBlock(const char* name, int16_t number, const std::string& label)
      : name_(name), number_(number), label_(label) {}

  void Begin() override {
    SpindleDefinition* spindle = Fresh();
    // A header without a number and one that writes 0 look the same here, and both get the next
    // number: with two spindles stored, the new one becomes 3.
    spindle->number = number_ != 0 ? number_ : static_cast<int16_t>(SpindleCount + 1);
    CopyNameField(spindle->name, sizeof spindle->name, name_);
  }

  void ApplyKey(const ConfigLine& line) override {
    // Handled ahead of the table because one value sets both group and mask: group 3 gives mask 4,
    // and group 33 wraps round to mask 1.
    if (std::strcmp(line.key, "MACHINEGROUP") == 0) {
      ApplyMachineGroup(line, record_->machineGroup, record_->machineGroupMask);
      return;
    }
    ApplyKeyField(kSpindleKeys, record_, line, label_);
  }

  int16_t Store() override {
    // A full table frees the record and returns 0, so the spindles already stored keep their slots
    // and numbers.
    if (SpindleCount >= kSpindleTableSlots) {
      Discard();
      LogElementProblem(label_, "not stored: the machine holds at most 32 spindles");
      return 0;
    }
    SpindleTable[SpindleCount++] = Take();
    return 1;
  }

 private:
  const char* name_;
  int16_t number_;
  const std::string& label_;
};

}  // namespace

int16_t ReadVirtualAxesBlock(ConfigFile& file, const char* abscissaName, int16_t number,
                             const char* ordinateName, int16_t /*secondNumber*/) {
  const std::string label =
      "virtual axes \"" + std::string(abscissaName) + "\" and \"" + ordinateName + "\"";
  // Checked before the loop starts, so a refusal consumes no line of the block. The test stops at
  // the first name that does not fit, and only that one is logged.
  if (!HeaderNameFits(label, abscissaName, sizeof(VirtualAxisDefinition::abscissaName)) ||
      !HeaderNameFits(label, ordinateName, sizeof(VirtualAxisDefinition::ordinateName))) {
    return 0;
  }
  // Declared after label, which it refers to, and so destroyed before it. If the loop ends without
  // "}", its destructor frees whatever record is left.
  VirtualAxesBlock block(abscissaName, ordinateName, number, label);
  return RunBlockLoop(file, block, label);
}

int16_t ReadSpindleBlock(ConfigFile& file, const char* name, int16_t number) {
  const std::string label = ElementLabel("spindle", name);
  // Uses the size of the very field Begin copies into, which is why that copy needs no check of
  // its own.
  if (!HeaderNameFits(label, name, sizeof(SpindleDefinition::name))) return 0;
  SpindleBlock block(name, number, label);
  return RunBlockLoop(file, block, label);
}
