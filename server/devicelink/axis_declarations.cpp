/*
 * Turns the configured axes, virtual axis pairs and spindles into driver records, sends them one
 * by one and shows a box when the driver refuses one. The Build functions only fill records; the
 * sending code then reads status and pending back from the header of the record it sent.
 * LoadAxisCorrections fixes the order: physical axes, virtual pairs, kernel wait, correction
 * tables. The physical pass also recounts the axes of each module bus, and those counts decide
 * whether the later virtual pair and kernel boxes may appear.
 */
#include "server/devicelink/axis_declarations.h"

#include <string_view>

#include "platform/win32/clock.h"
#include "platform/win32/notifier.h"
#include "platform/win32/text.h"
#include "server/config/system_elements.h"
#include "server/devicelink/correction_tables.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/drive_buses.h"
#include "server/records/event_log.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"

namespace {

std::string ErrorCodeText(int16_t status) {
  return MessageText(MessageId::ErrorCodeLabel) + std::to_string(status);
}

// A fixed 8-byte text field: at most 7 characters and a NUL.
template <size_t N>
void PutName(char (&field)[N], const char* source, size_t sourceCapacity) {
  // N comes from the destination array, so the cut follows the declared size of the field. The
  // source arrives as a pointer, which carries no size, so its capacity has to be passed along.
  win32::CopyText(field, N, win32::FieldText(source, sourceCapacity));
}

// Integers wider than their field go as their low bits.
int16_t Low16(int32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF)); }
// 300 goes as 44 and -1 as 255; in the same way Low16 turns 70000 into 4464. Nothing is reported
// when bits are lost.
uint8_t Low8(int32_t value) { return static_cast<uint8_t>(value & 0xFF); }

// The length must be the size of the whole declaration, not of this header: the driver link takes
// the size of the transfer from that word.
VosDrvCommandRecord SetupHeader(DeclarationCode code, int16_t id, uint16_t length) {
  VosDrvCommandRecord header;
  header.code = static_cast<int16_t>(code);
  header.id = id;
  header.length = length;
  return header;
}

bool BoxesWanted() { return Settings().NoMessageBox == 0; }

// The virtual pairs and the kernel wait report only on a machine without module axes
// (those refusals come from axes the driver does not own).
bool VirtualAxisBoxesWanted() {
  // The counts are those of the latest DeclarePhysicalAxes pass, so the answer means something
  // only after it has run.
  return BoxesWanted() && EtelAxisCount == 0 && DriveBusOf(DriveBus::CanOpenDS).axisCount == 0 &&
         DriveBusOf(DriveBus::Controller).axisCount == 0 &&
         DriveBusOf(DriveBus::TwinCat).axisCount == 0;
}

// One more axis of a module bus.
void CountBusAxis(DriveBus bus) {
  DriveBusState& state = DriveBusOf(bus);
  ++state.axisCount;
  // DeclarePhysicalAxes sets axisCount back to 0 but leaves this flag alone, so once set it
  // survives a repeated declaration.
  state.inUse = true;
}

std::string AxisName(const AxisDefinition& axis) {
  return std::string(win32::FieldText(axis.name, sizeof axis.name));
}

void ReportPhysicalAxisRefusal(const AxisDefinition& axis, int16_t status) {
  ShowDeviceLinkBox(MessageText(MessageId::PhysicalAxisDeclarationError) + AxisName(axis) + "\r" +
                    ErrorCodeText(status));
}

// Only the header's address is passed on; the length word inside it lets the link reach the fields
// that follow. The EtelAxisCount tested here is the count so far in the running pass, so an axis
// of that kind mutes the refusals of the axes after it in the table, not of those before it.
void SendPhysicalAxis(PhysicalAxisDeclaration& declaration, const AxisDefinition& axis) {
  SendDriverCommand(&declaration.header);
  if (declaration.header.status != 0 && EtelAxisCount == 0 && BoxesWanted()) {
    ReportPhysicalAxisRefusal(axis, declaration.header.status);
  }
}

// A CANopen DS axis also declared to the driver goes as board kind 300 on board 0.
void MarkAsCanOpenDeclared(PhysicalAxisDeclaration& declaration) {
  // Overwrites what the Build function copied from the definition, so it has to run after the
  // build and before the send. The physical numbers and port addresses stay as configured.
  declaration.kindBoardTransducerPosition =
      static_cast<int16_t>(KindNumber(BoardKind::CanOpenDSDriver));
  declaration.kindBoardDac = static_cast<int16_t>(KindNumber(BoardKind::CanOpenDSDriver));
  declaration.boardNumberTransducerPosition = 0;
  declaration.boardNumberDac = 0;
  // The type that selected this path, 1 on the transducer side, is therefore not what the driver
  // receives.
  declaration.kindTypeTransducerPosition = 0;
  declaration.kindTypeDac = 0;
}

// The transducer board kind alone chooses the route; the DAC board kind is not looked at. Axes of
// the module buses are only counted, and the record built for them is dropped. The comparison uses
// the full configured number, before it is cut to the 16 bits of the record.
void DeclareOneAxis(const AxisDefinition& axis) {
  PhysicalAxisDeclaration declaration = BuildPhysicalAxisDeclaration(axis);
  switch (axis.kindBoardTransducerPosition) {
    case KindNumber(BoardKind::Etel):
      ++EtelAxisCount;
      return;
    case KindNumber(BoardKind::TwinCat):
      CountBusAxis(DriveBus::TwinCat);
      return;
    case KindNumber(BoardKind::Pellor):
      CountBusAxis(DriveBus::Pellor);
      return;
    case KindNumber(BoardKind::Controller):
      CountBusAxis(DriveBus::Controller);
      return;
    case KindNumber(BoardKind::CanOpenDS):
      CountBusAxis(DriveBus::CanOpenDS);
      // A CANopen DS axis is counted in either case, but only transducer type 1 is also sent: type
      // 1 gives one count and one driver record, type 0 only the count.
      if (axis.kindTypeTransducerPosition != 1) return;
      MarkAsCanOpenDeclared(declaration);
      SendPhysicalAxis(declaration, axis);
      return;
    default:
      // Any kind not listed above belongs to the driver and enters no count, so a new module kind
      // needs its own case or its axes will be sent here.
      SendPhysicalAxis(declaration, axis);
      return;
  }
}

void ReportKernelWait(int16_t status) {
  ShowDeviceLinkBox(MessageText(MessageId::KernelInitialisationFailed) + "\r" +
                    ErrorCodeText(status));
}

}  // namespace

// The boxes of the axis, virtual pair, kernel and spindle code all pass through here, so a nonzero
// NoMessageBox silences them even where the caller did not test it.
void ShowDeviceLinkBox(const std::string& text) {
  if (!BoxesWanted()) return;
  win32::CurrentNotifier().MessageBox(MessageText(MessageId::PeripheralsCaption), text);
}

// Copies one axis definition field by field without checking ranges. Board kinds, board numbers
// and switch ports are cut to 16 bits and the logic flags to 8, while gains, speeds and travel
// limits are assigned as they are. A field added to the record has to be filled here too, or it
// goes out with its initial value.
PhysicalAxisDeclaration BuildPhysicalAxisDeclaration(const AxisDefinition& axis) {
  PhysicalAxisDeclaration d{};
  // The assignment replaces the whole header, and sizeof d covers the complete record, so the
  // length follows by itself when the structure grows.
  d.header = SetupHeader(DeclarationCode::PhysicalAxis, kSetupIdentifier, sizeof d);
  d.kindAxis0 = axis.kindAxis0;
  d.kindAxis1 = axis.kindAxis1;
  d.kcParameter = axis.kcParameter;
  PutName(d.name, axis.name, sizeof axis.name);
  d.kindBoardTransducerPosition = Low16(axis.kindBoardTransducerPosition);
  d.boardNumberTransducerPosition = Low16(axis.boardNumberTransducerPosition);
  d.physicalNumberTransducerPosition = Low16(axis.physicalNumberTransducerPosition);
  d.addressPortTransducerPosition = axis.addressPortTransducerPosition;
  d.kindBoardDac = Low16(axis.kindBoardDac);
  d.boardNumberDac = Low16(axis.boardNumberDac);
  d.physicalNumberDac = Low16(axis.physicalNumberDac);
  d.addressPortDac = axis.addressPortDac;
  d.levelTch = axis.levelTch;
  d.kp = axis.kp;
  d.kd = axis.kd;
  d.kd2 = axis.kd2;
  d.ki = axis.ki;
  d.voltMaxIntegratedError = axis.voltMaxIntegratedError;
  d.moltVff = axis.moltVff;
  d.moltAff = axis.moltAff;
  d.ks = axis.ks;
  d.voltMax = axis.voltMax;
  d.voltVel = axis.voltVel;
  d.voltOffset = axis.voltOffset;
  d.kDac1Volt = axis.kDac1Volt;
  d.step = axis.step;
  d.backlash = axis.backlash;
  d.revolution = axis.revolution;
  d.velMax = axis.velMax;
  d.accMax = axis.accMax;
  d.decMax = axis.decMax;
  d.servoErrorStandby = axis.servoErrorStandby;
  d.servoErrorMotion = axis.servoErrorMotion;
  d.positionError = axis.positionError;
  d.cyclesPositioning = axis.cyclesPositioning;
  d.cyclesWait = axis.cyclesWait;
  d.offsetAxis = axis.offsetAxis;
  d.positiveOverTravel = axis.positiveOverTravel;
  d.negativeOverTravel = axis.negativeOverTravel;
  d.timeAccNla = axis.timeAccNla;
  d.timeDecNla = axis.timeDecNla;
  d.numberServoSwitchPort = Low16(axis.numberServoSwitchPort);
  d.falseTrueLogicServoSwitch = Low8(axis.falseTrueLogicServoSwitch);
  d.numberDrvOkSwitchPort = Low16(axis.numberDrvOkSwitchPort);
  d.falseTrueLogicDrvOkSwitch = Low8(axis.falseTrueLogicDrvOkSwitch);
  d.numberPhaseSwitchPort = Low16(axis.numberPhaseSwitchPort);
  d.falseTrueLogicPhaseSwitch = Low8(axis.falseTrueLogicPhaseSwitch);
  d.delayPhase = axis.delayPhase;
  d.voltPhase = axis.voltPhase;
  d.spaceOmo = axis.spaceOmo;
  d.velOmo = axis.velOmo;
  d.numberOmoSwitchPort = Low16(axis.numberOmoSwitchPort);
  d.falseTrueLogicOmoSwitch = Low8(axis.falseTrueLogicOmoSwitch);
  d.velMarker = axis.velMarker;
  d.numberMarkerSwitchPort = Low16(axis.numberMarkerSwitchPort);
  d.falseTrueLogicMarkerSwitch = Low8(axis.falseTrueLogicMarkerSwitch);
  d.numberDirectionSwitchPort = Low16(axis.numberDirectionSwitchPort);
  d.falseTrueLogicDirectionSwitch = Low8(axis.falseTrueLogicDirectionSwitch);
  d.numberStepSwitchPort = Low16(axis.numberStepSwitchPort);
  d.falseTrueLogicStepSwitch = Low8(axis.falseTrueLogicStepSwitch);
  d.voltGantry = axis.voltGantry;
  d.deltaOffsetSlaveGantry = axis.deltaOffsetSlaveGantry;
  // The slave, like the two anticollision axes below, is identified by name and not by table
  // index. Names are cut to seven characters, so two axes that differ only from the eighth on
  // would look the same to the driver.
  PutName(d.axisNameSlave, axis.axisNameSlave, sizeof axis.axisNameSlave);
  d.kFollowerSlave = axis.kFollowerSlave;
  d.delayStopCounter = axis.delayStopCounter;
  d.voltStopCounter = axis.voltStopCounter;
  d.velStopCounter = axis.velStopCounter;
  d.timeoutDriverOk = axis.timeoutDriverOk;
  PutName(d.axis1NameAnticollision, axis.axis1NameAnticollision,
          sizeof axis.axis1NameAnticollision);
  d.distance1Anticollision = axis.distance1Anticollision;
  d.kindAxis1Anticollision = Low8(axis.kindAxis1Anticollision);
  PutName(d.axis2NameAnticollision, axis.axis2NameAnticollision,
          sizeof axis.axis2NameAnticollision);
  d.distance2Anticollision = axis.distance2Anticollision;
  d.kindAxis2Anticollision = Low8(axis.kindAxis2Anticollision);
  d.kt = axis.kt;
  d.km = axis.km;
  d.kn = axis.kn;
  d.numberBoostSwitchPort = Low16(axis.numberBoostSwitchPort);
  d.falseTrueLogicBoostSwitch = Low8(axis.falseTrueLogicBoostSwitch);
  d.numberBrakeSwitchPort = Low16(axis.numberBrakeSwitchPort);
  d.falseTrueLogicBrakeSwitch = Low8(axis.falseTrueLogicBrakeSwitch);
  d.timeBrakeLock = axis.timeBrakeLock;
  d.timeBrakeUnlock = axis.timeBrakeUnlock;
  d.timeBrakeEnable = axis.timeBrakeEnable;
  d.numberPositiveOverTravelSwitchPort = Low16(axis.numberPositiveOverTravelSwitchPort);
  d.falseTrueLogicPositiveOverTravelSwitch = Low8(axis.falseTrueLogicPositiveOverTravelSwitch);
  d.numberNegativeOverTravelSwitchPort = Low16(axis.numberNegativeOverTravelSwitchPort);
  d.falseTrueLogicNegativeOverTravelSwitch = Low8(axis.falseTrueLogicNegativeOverTravelSwitch);
  d.numberMovReadySwitchPort = Low16(axis.numberMovReadySwitchPort);
  d.falseTrueLogicMovReadySwitch = Low8(axis.falseTrueLogicMovReadySwitch);
  d.numberMovExecSwitchPort = Low16(axis.numberMovExecSwitchPort);
  d.falseTrueLogicMovExecSwitch = Low8(axis.falseTrueLogicMovExecSwitch);
  d.machineGroup = axis.machineGroup;
  d.stepsEncoder = axis.stepsEncoder;
  d.maxStepsLost = axis.maxStepsLost;
  d.markerSteps = axis.markerSteps;
  d.spaceOmoMicroOff = axis.spaceOmoMicroOff;
  d.spaceOmoMarker = axis.spaceOmoMarker;
  d.kf = axis.kf;
  // MarkAsCanOpenDeclared sets these two back to 0 for the CANopen DS axes that also go to the
  // driver.
  d.kindTypeTransducerPosition = Low16(axis.kindTypeTransducerPosition);
  d.kindTypeDac = Low16(axis.kindTypeDac);
  return d;
}

VirtualAxesDeclaration BuildVirtualAxesDeclaration(const VirtualAxisDefinition& pair) {
  VirtualAxesDeclaration d{};
  d.header = SetupHeader(DeclarationCode::VirtualAxes, kSetupIdentifier, sizeof d);
  d.kindAxis0 = pair.kindAxis0;
  d.kindAxis1 = pair.kindAxis1;
  // The record carries these axis names; the refusal box in DeclareVirtualAxes shows the separate
  // abscissaName and ordinateName of the pair instead.
  PutName(d.axisNameAbscissa, pair.axisNameAbscissa, sizeof pair.axisNameAbscissa);
  PutName(d.axisNameOrdinate, pair.axisNameOrdinate, sizeof pair.axisNameOrdinate);
  // The count of four is written out here and again for shiftAxis below, so both loops must change
  // together with the arrays.
  for (int i = 0; i < 4; ++i) PutName(d.axisName[i], pair.axisName[i], sizeof pair.axisName[i]);
  d.lengthArm1 = pair.lengthArm1;
  d.lengthArm2 = pair.lengthArm2;
  d.absOffsetA = pair.absOffsetA;
  d.velMaxAxisA = pair.velMaxAxisA;
  d.accMaxAxisA = pair.accMaxAxisA;
  d.decMaxAxisA = pair.decMaxAxisA;
  d.absOffsetO = pair.absOffsetO;
  d.velMaxAxisO = pair.velMaxAxisO;
  d.accMaxAxisO = pair.accMaxAxisO;
  d.decMaxAxisO = pair.decMaxAxisO;
  PutName(d.axisNameRotary, pair.axisNameRotary, sizeof pair.axisNameRotary);
  d.lengthArm3 = pair.lengthArm3;
  d.positiveOverTravelA = pair.positiveOverTravelA;
  d.negativeOverTravelA = pair.negativeOverTravelA;
  d.positiveOverTravelO = pair.positiveOverTravelO;
  d.negativeOverTravelO = pair.negativeOverTravelO;
  for (int i = 0; i < 4; ++i) d.shiftAxis[i] = pair.shiftAxis[i];
  return d;
}

// Follows the same scheme as the axis record: names cut to their field, switch ports to 16 bits
// and logic flags to 8, the rest assigned directly.
SpindleDeclaration BuildSpindleDeclaration(const SpindleDefinition& spindle) {
  SpindleDeclaration d{};
  d.header = SetupHeader(DeclarationCode::Spindle, kSetupIdentifier, sizeof d);
  d.kcParameter = spindle.kcParameter;
  PutName(d.name, spindle.name, sizeof spindle.name);
  d.numberAcdSwitchPort = spindle.numberAcdSwitchPort;
  d.numberDacSwitchPort = spindle.numberDacSwitchPort;
  PutName(d.axisServoWithMove, spindle.axisServoWithMove, sizeof spindle.axisServoWithMove);
  d.voltMax = spindle.voltMax;
  d.voltTurn = spindle.voltTurn;
  d.voltOffset = spindle.voltOffset;
  d.kDac1Volt = spindle.kDac1Volt;
  d.turnMax = spindle.turnMax;
  d.accMax = spindle.accMax;
  d.decMax = spindle.decMax;
  d.turnMin = spindle.turnMin;
  d.numberEnableSwitchPort = Low16(spindle.numberEnableSwitchPort);
  d.falseTrueLogicEnableSwitch = Low8(spindle.falseTrueLogicEnableSwitch);
  d.numberDrvOkSwitchPort = Low16(spindle.numberDrvOkSwitchPort);
  d.falseTrueLogicDrvOkSwitch = Low8(spindle.falseTrueLogicDrvOkSwitch);
  d.numberStopSwitchPort = Low16(spindle.numberStopSwitchPort);
  d.falseTrueLogicStopSwitch = Low8(spindle.falseTrueLogicStopSwitch);
  d.numberLockSwitchPort = Low16(spindle.numberLockSwitchPort);
  d.falseTrueLogicLockSwitch = Low8(spindle.falseTrueLogicLockSwitch);
  d.numberRunSwitchPort = Low16(spindle.numberRunSwitchPort);
  d.falseTrueLogicRunSwitch = Low8(spindle.falseTrueLogicRunSwitch);
  d.kindSpindle0 = spindle.kindSpindle0;
  d.delaySpindle = spindle.delaySpindle;
  d.machineGroup = spindle.machineGroup;
  return d;
}

KernelInitRequest BuildKernelInitRequest() {
  KernelInitRequest request{};
  // This request carries its own identifier, unlike the axis, virtual pair and spindle records,
  // which share the setup one.
  request.header = SetupHeader(DeclarationCode::KernelInit, kKernelInitIdentifier, sizeof request);
  request.value = kKernelInitValue;
  return request;
}

void DeclarePhysicalAxes() {
  // All counts start again from 0 before the first axis, otherwise a second pass would add the
  // same axes twice.
  EtelAxisCount = 0;
  for (int bus = 0; bus < kDriveBusCount; ++bus)
    DriveBusOf(static_cast<DriveBus>(bus)).axisCount = 0;
  // The loop stops at the configured count or at the size of the table, whichever is smaller.
  // Empty slots inside that range are skipped and do not end it.
  for (int i = 0; i < AxisCount && i < kAxisTableSlots; ++i) {
    if (AxisTable[i] != nullptr) DeclareOneAxis(*AxisTable[i]);
  }
}

void DeclareVirtualAxes() {
  for (int i = 0; i < VirtualAxesCount && i < kVirtualAxesTableSlots; ++i) {
    const VirtualAxisDefinition* pair = VirtualAxesTable[i];
    if (pair == nullptr) continue;
    VirtualAxesDeclaration declaration = BuildVirtualAxesDeclaration(*pair);
    // The pair is sent whatever buses are in use; the module axis counts decide only whether a
    // refusal is shown. The loop goes on to the next pair after a refusal.
    SendDriverCommand(&declaration.header);
    if (declaration.header.status == 0 || !VirtualAxisBoxesWanted()) continue;
    ShowDeviceLinkBox(MessageText(MessageId::VirtualAxisDeclarationError) + "\r" +
                      std::string(win32::FieldText(pair->abscissaName, sizeof pair->abscissaName)) +
                      "\r" +
                      std::string(win32::FieldText(pair->ordinateName, sizeof pair->ordinateName)) +
                      "\r" + ErrorCodeText(declaration.header.status));
  }
}

// Sends the request again until the driver no longer marks it pending or the time limit is
// reached. The first nonzero status is shown once, and later ones are not, even if the code
// changes. The function returns nothing, so the caller cannot tell a finished kernel from an
// expired wait.
void WaitForKernelSystem() {
  win32::Clock& clock = win32::CurrentClock();
  const uint64_t start = clock.MonotonicMs();
  bool reported = false;
  // One record for every pass: the core polls a running -1 by the same record sent again.
  KernelInitRequest request = BuildKernelInitRequest();
  for (;;) {
    SendDriverCommand(&request.header);
    const int16_t status = request.header.status;
    if (status != 0 && !reported && VirtualAxisBoxesWanted()) {
      ReportKernelWait(status);
      reported = true;
    }
    // Tested before the time limit, so an answer that arrives on the last pass still counts as
    // finished. With no driver device the record comes back untouched with pending 0, and the wait
    // ends on the first pass.
    if (request.header.pending == 0) return;
    // The limit is looked at only after a send, so the total wait can exceed it by the last sleep
    // and the last request.
    if (clock.MonotonicMs() - start >= kKernelWaitBoundMs) {
      // The 10 s is fixed text, so it has to be changed by hand together with kKernelWaitBoundMs.
      // The log entry is written even when boxes are turned off.
      AppendEventLog("Kernel system still initialising after 10 s: start-up goes on");
      // Covers a kernel that stayed pending without ever giving an error; the code shown is then
      // 0.
      if (!reported && VirtualAxisBoxesWanted()) ReportKernelWait(status);
      return;
    }
    // The sleep comes last, so a kernel that is ready at once costs no delay.
    win32::SleepOnClock(kKernelWaitPeriodMs);
  }
}

// The order matters: virtual pairs refer to axes by name, and their boxes and those of the kernel
// wait depend on the counts from the physical pass. The correction tables are sent even when the
// kernel wait ran out of time.
void LoadAxisCorrections() {
  DeclarePhysicalAxes();
  DeclareVirtualAxes();
  WaitForKernelSystem();
  SendAxisCorrectionTables();
}

// Not part of LoadAxisCorrections, so it needs a call of its own. It does not consult the module
// axis counts: a refused spindle is reported unless NoMessageBox is set, and the remaining
// spindles are still declared.
void DeclareSpindles() {
  for (int i = 0; i < SpindleCount && i < kSpindleTableSlots; ++i) {
    const SpindleDefinition* spindle = SpindleTable[i];
    if (spindle == nullptr) continue;
    SpindleDeclaration declaration = BuildSpindleDeclaration(*spindle);
    SendDriverCommand(&declaration.header);
    if (declaration.header.status == 0) continue;
    ShowDeviceLinkBox(MessageText(MessageId::SpindleDeclarationError) +
                      std::string(win32::FieldText(spindle->name, sizeof spindle->name)) + "\r" +
                      ErrorCodeText(declaration.header.status));
  }
}
