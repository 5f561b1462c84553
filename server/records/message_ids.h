#pragma once
// The message ids of the event log and the operator's boxes: one catalogue of every text the
// server reports, by the system's resource numbers.
//
// A report is composed of parts: a headline (most end in ':' or ": " and are followed by a
// status or a name), then "\r" and labels with their values, then the task's location
// (PartProgramLabel, LineLabel, CodeLabel). The texts are the built-in Italian ones
// (Windows-1252), in one table in message_ids.cpp.
#include <cstddef>
#include <cstdint>
#include <string>

enum class MessageId : uint32_t {
  AxisNameLabel = 101,          // before an axis name (motion, axis and module errors)
  MotionFault = 102,            // headline of an axis error
  TimeoutLabelNotFound = 103,   // a service request's time-out label is missing
  ServoErrorAtRest = 104,       // axis error: following error while standing
  PositiveOvertravel = 105,     // axis error: positive limit
  EncoderCountLost = 106,       // axis error: the encoder lost counts
  ServoErrorInMotion = 107,     // axis error: following error while moving
  ServoErrorAtMotionEnd = 108,  // axis error: following error at the end of a move
  DriveError = 109,             // axis error: the drive reports an error
  PositionCounterStuck = 110,   // axis error: the position counter does not move
  EmergencyOn = 111,            // emergency after a power loss

  LineLabel = 113,  // before the source line number of a task's location
  CodeLabel = 114,  // before the source text of a task's location

  // A motion request the driver answered with a non-zero status (the status follows).
  MorWaitError = 115,
  DcsWaitError = 116,
  DcsLabelNotFound = 117,  // the jump label of a DCS that touched is missing
  DctWaitError = 118,
  DctLabelNotFound = 119,    // the jump label of a DCT that touched is missing
  TouchLabelNotFound = 120,  // the jump label of a TOUCH is missing
  TmsLabelNotFound = 121,    // the jump label of a TMS is missing
  TmtLabelNotFound = 122,    // the jump label of a TMT is missing
  MovWaitError = 123,
  StcWaitError = 124,
  HlcWaitError = 125,
  ManualeWaitError = 126,
  AbcWaitError = 127,
  TmmWaitError = 128,  // also a service request the driver answered with an error
  AxisStopWaitError = 129,
  CplWaitError = 130,
  CapWaitError = 131,
  RavWaitError = 132,
  SfpWaitError = 133,
  SboWaitError = 134,
  TouchWaitError = 135,
  SpdWaitError = 136,
  TmsWaitError = 137,
  TmtWaitError = 138,
  TkmWaitError = 139,
  HmsWaitError = 140,

  // An I/O wait whose jump label (at its time-out, or for its result) is missing.
  AinLabelNotFound = 141,
  CpiLabelNotFound = 142,
  WinLabelNotFound = 143,
  WdoLabelNotFound = 144,
  IdiLabelNotFound = 145,
  IdoLabelNotFound = 146,
  TdiLabelNotFound = 147,
  TdoLabelNotFound = 148,
  WaiLabelNotFound = 149,
  WndLabelNotFound = 150,
  WouLabelNotFound = 151,

  DuplicateLabel = 152,                  // a label defined twice in a task's program
  DuplicatePartProgram = 153,            // a section defined twice in a task's program
  InstructionExecutionError = 154,       // an instruction failed
  InstructionInterpretationError = 156,  // an instruction that nothing executes
  PartProgramLabel = 157,                // before the program name of a task's location
  PartProgramNotFound = 158,             // a task's program file is missing
  GpProgramReadError = 159,              // an automation program that cannot be read

  CncExecutionError = 160,  // a head block step or header directive that failed (the program ends)

  MotionRequestError = 162,  // a motion instruction's request that failed (the status follows)

  // A manual command the driver refused (the status follows).
  ManualAxisError = 163,         // jog of an axis
  ManualSpindleError = 164,      // jog of a spindle
  ManualAxisStopError = 165,     // stop of an axis
  ManualSpindleStopError = 166,  // stop of a spindle
  ManualHomingError = 167,       // homing of an axis
  AxisPositioningError = 168,    // move of an axis to a position

  AxisLabel = 169,       // before an axis name in a device-link report
  SpindleLabel = 170,    // before a spindle name in a device-link report
  AxisOvertravel = 171,  // a motion request that failed with status 19 (no number follows)
  BadInstruction = 172,  // a program line a header directive does not accept

  ExternalBlocksLoadError = 173,  // a motion block taken from an empty ring

  PlcParameterError = 174,  // a PLC instruction that failed (aborts the PLC program)

  HeadsExhausted = 176,         // no free CNC head: the program runs on head 0
  CorrectionReadError = 177,    // a correction table that cannot be read
  CycleTapPercentError = 178,   // a tapping cycle's K outside 0-100
  CycleSpindleNameError = 179,  // a cycle's spindle step on a head without a spindle

  // The CNC channels' block reader.
  IsoLineParseError = 180,    // a program line or element that does not parse
  IsoCallNotFound = 181,      // a call whose label or file is found nowhere
  ElementsLoadError = 182,    // a lathe profile cycle beyond one of its capacities
  CncBlocksLoadError = 183,   // a prepared block dropped from an empty ring
  CncProgramReadError = 184,  // a program file that cannot be read

  // Start-up of the device link (boxes captioned PeripheralsCaption).
  SystemInitialisationError = 185,     // the core refused its creation
  PeripheralsCaption = 186,            // caption of the device link's boxes
  PhysicalAxisDeclarationError = 187,  // the driver refused a physical axis
  ErrorCodeLabel = 188,                // before the driver's status
  VirtualAxisDeclarationError = 189,   // the driver refused a pair of virtual axes
  KernelInitialisationFailed = 190,    // the driver refused or never ended its start
  CorrectionLoadError = 191,           // the driver refused an axis's corrections
  SpindleDeclarationError = 192,       // the driver refused a spindle
  DigitalInputDeclarationError = 193,  // the driver refused a digital input
  DigitalOutputDeclarationError = 194,
  AnalogInputDeclarationError = 195,
  AnalogOutputDeclarationError = 196,

  EtelAxisError = 197,   // an ETEL module's report about an axis (the code follows)
  EtelBoardError = 198,  // an ETEL module's report about its board

  FileReadError = 204,           // a file that fails in the middle of a line read
  PlcProgramReadError = 205,     // a PLC program that cannot be read
  PlcOperandError = 206,         // a PLC line whose operand is wrong (the load is refused)
  EtelSequenceError = 207,       // ESE (the code follows)
  EtelRegisterReadError = 208,   // ERR
  EtelRegisterWriteError = 209,  // EWR
  EtelCommandError = 210,        // ECM
  EtelWaitError = 211,           // EWS
  EtelFunctionError = 212,       // CLM

  SercosErrorCaption = 214,   // caption of a SERCOS ring's error box
  SercosPhaseError = 215,     // a ring that does not reach a phase (the phase follows)
  NetworkIoError = 216,       // a network I/O module failed (opening, or exchanges)
  ProgramErrorCaption = 218,  // caption of the error box of the first seconds
  EtelBoardCaption = 219,     // caption of the DSTEB3 board's start boxes
  EtelXilinxWrite = 220,      // the FPGA bitstream did not load
  EtelXilinxFileMissing = 221,
  EtelXilinxFileClose = 222,
  HandlesExhausted = 223,    // no free handle of a kind
  EtelNodeMissing = 225,     // an ETEL node is not there (a status or code follows)
  FieldbusIoError = 226,     // a field-bus I/O module failed (opening, or exchanges)
  NegativeOvertravel = 227,  // axis error: negative limit
  GrmWaitError = 228,        // as 115-140
  HecWaitError = 229,        // as 115-140
  EvwLabelNotFound = 231,    // as 141-151
  FieldBusComError = 232,    // a field-bus transfer of an I/O wait failed (the code follows)

  TwinCatAxisError = 233,         // a TwinCAT module's report about an axis
  TwinCatError = 234,             // a TwinCAT module's report about its bus
  TwinCatNotStarted = 235,        // the TwinCAT I/O system does not run
  TwinCatInputBytesWrong = 236,   // the TwinCAT input image has the wrong size
  TwinCatOutputBytesWrong = 237,  // the TwinCAT output image is absent or of the wrong size
  HidNotStarted = 238,            // the human-interface module did not start

  // Canned cycles refused before they move.
  CycleFeedMissing = 239,          // a cycle that feeds into the hole without F or a modal feed
  CycleApproachBelowBottom = 240,  // a cycle's approach (J) below its bottom
};

// The longest text a load returns: the buffer of the system's string loads.
constexpr size_t kMaxMessageChars = 255;

constexpr uint32_t MessageNumber(MessageId id) { return static_cast<uint32_t>(id); }

// The message table's text of id, cut to maxChars; empty when it has none. Any thread.
std::string MessageText(MessageId id, size_t maxChars = kMaxMessageChars);
