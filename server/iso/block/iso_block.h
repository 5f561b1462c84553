#pragma once
// The parsed form of one ISO program line, one layout per head family: CNC, drilling and
// lathe.
//
// A record is a plain value: no pointers, no owned memory. Every producer (the line
// parsers, the element converter, the drilling library block builder) clears it to zero
// bytes before filling it, since the parsers find a repeated word by its nonzero flag; it
// is then copied whole into the prepared-block ring and handed on by reference.
//
// Word flags: 0 absent, 1 present with a value, 2 the letter without a value (for T, D and O
// of the CNC record: written with a trailing '='). Values are doubles unless typed otherwise.
// Arrays of nine follow the axis order X Y Z A B C U V W (index 0 = X). Texts end with NUL.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

inline constexpr int kIsoBlockAxes = 9;
inline constexpr int kIsoLineChars = 128;  // 127 characters and the NUL
inline constexpr int kIsoText2Chars = 66;
inline constexpr int kIsoLatheText2Chars = 576;

// Values of the block's jump kind.
enum class IsoJumpKind : int16_t {
  None = 0,
  Call = 1,           // subprogram call (text2 / targetText)
  BodyEnd = 2,        // G32: the end of a subprogram body
  Jump = 67,          // jump to the label named
  ConditionOff = 79,  // drilling G79: the condition does not hold
};

// What the block preparation and the tool-radius compensation write after the parse.
struct IsoPreparedFields {
  double target[kIsoBlockAxes];  // prepared end of each axis, program units
  double centre[2];              // prepared arc centre, first and second plane coordinate
  double compensatedStart[2];    // compensated start point in the plane
  double start[2];               // programmed start and end in the plane
  double end[2];
  double compensatedEnd[2];
  double axisCentre[kIsoBlockAxes];  // arc centre on each axis (the plane axes' are set)
  int16_t cutOutMark;                // 1 inside a cut-out loop of the offset path, 99 no move
  int16_t compensationSide;          // 99 none
  int16_t compensationCorner;        // set on the arcs the compensation inserts
  int16_t cornerMark1;
  int16_t cornerMark2;
  int16_t refusal;  // why the prepared block cannot run (IsoBlockRefusal), 0 when it can
  // A G52/G92 block: the shift of X, Y, Z from its execution on (program units).
  int16_t presetShiftFlag;
  double presetShift[3];
  // The offset geometry of the tool-radius compensation (cnc_compensation.cpp).
  double plainStart[2];  // P1, P2: start and end moved by the radius, before joining
  double plainEnd[2];
  double offsetLine[3];  // sin, cos, constant of the line moved by the radius
  double programmedLine[3];
  double offsetCircle[3];  // centre and radius of the arc moved by the radius
  double programmedCircle[3];
  int16_t approachElement;  // built to enter the contour
  int16_t firstElement;     // joined to its successor without trimming
};

// The executive's working words of a block in execution; zero in parsed lines.
struct IsoExecutionFields {
  int16_t phase;             // >0 mid-execution, 0 finished, -89 element restart reached
  int16_t spindleReference;  // the spindle-reference mark of the M executors
  // Element completion of a streamed block.
  int16_t completionRequested;
  double elementNumber;
  double completionParameter2;
  int32_t completionCount;
  int16_t completionSuppressed;
};

struct IsoPrompt {
  int16_t flag;         // 1: the block asks the operator for a value
  int16_t kind;         // 1 global variable, 2 parameter (mode 0 line), 3 parameter (mode 1 line)
  int16_t index;        // variable number, or parameter index from 0
  double defaultValue;  // the value at parse time
};

struct IsoStreamSource {
  char name[16];
  int32_t code;
  int32_t key;  // notification key
};

// The output words of a line (OUTPUT(name)=value): read with the line, written when the block
// runs, once the motion before it has ended. The shortest word takes 11 characters, so a line
// holds at most 11.
inline constexpr int kIsoBlockOutputs = 12;
struct IsoOutputWord {
  int16_t kind;  // ElementKind: a digital output, or a digital input it forces
  int16_t number;
  int16_t slot;
  uint8_t value;  // 0 or 1
};
struct IsoOutputWords {
  int16_t count;
  IsoOutputWord words[kIsoBlockOutputs];
};

// The address words of a line, flag beside value (M codes sorted into groups A and B).
struct IsoAddressWords {
  int16_t mA1Flag;
  int32_t mA1;
  int16_t mA2Flag;
  int32_t mA2;
  int16_t mB1Flag;
  int32_t mB1;
  int16_t mB2Flag;
  int32_t mB2;
  int16_t motionFlag;
  int16_t motionCode;
  int16_t hFlag;
  double hValue;
  int16_t sFlag;
  int32_t sValue;  // 0..1000000
  int16_t fFlag;
  double fValue;  // 0..1000000
  int16_t tFlag;
  int16_t tNumber;  // 0..99; flags 2 (CNC: T, D, O): written with a trailing =
  int16_t dFlag;
  int16_t dNumber;  // corrector 0..99 (drilling: the point part of the T word)
  int16_t oFlag;
  int16_t oNumber;  // 0..32
  int16_t iFlag;
  double iValue;
  int16_t jFlag;
  double jValue;
  int16_t kFlag;
  double kValue;  // also a call's repeat count
  int16_t qFlag;
  double qValue;
  int16_t dValueFlag;
  double dValue;  // D as a plain value
  int16_t dxFlag;
  double dxValue;
  int16_t dyFlag;
  double dyValue;
  int16_t rFlag;
  double rValue;  // arc radius
  IsoOutputWords outputs;
};

// CNC (milling) record.
struct IsoBlock {
  char text[kIsoLineChars];  // the line without its /* ... */ comments
  int16_t hasWords;          // 1: at least one executable word
  int32_t lineNumber;        // the file's line counter after the line
  int32_t lineOffset;        // file offset of the line's first character
  int32_t nextLineOffset;
  int32_t bytePosition;  // sum of the lengths of the lines read, each plus one
  int32_t sourceFile;    // handle of the program file
  // The reading slot's count of the lines it read, in program order when the line was read:
  // what the reader knows a ring entry by (a line run twice has two).
  uint32_t readSerial;
  int16_t hasGeometry;  // 0 nothing to prepare, 1 prepare, 2 streamed: no preparation
  int16_t g40Present;
  int16_t labelDefined;  // the line defines the label in text2
  int16_t jumpKind;      // IsoJumpKind
  int16_t rWithoutValue;
  int16_t optionalBlock;
  int16_t freeValueFlag;
  double freeValue;
  int16_t nFlag;
  double nValue;
  int16_t dollarFlag;
  double dollarValue;
  IsoAddressWords words;
  int16_t g201Mark;
  int16_t prepAxis1;  // G201: first and second axis written without a value (0 = X)
  int16_t prepAxis2;
  double prepValue;
  int16_t prepCount;
  int16_t toolCorrFlag;
  int32_t toolCorrNumber;
  int16_t toolDataFlag;
  double toolRadius;  // RQP: half the diameter
  double toolLength;
  double toolI;
  int16_t outFlag;
  int32_t outArgs[6];
  int16_t axisFlag[kIsoBlockAxes];  // 1 value, 2 letter without a computable value
  double axisValue[kIsoBlockAxes];
  int16_t axisIncremental[kIsoBlockAxes];  // a lone I after the value
  int16_t axisOrdinal[kIsoBlockAxes];      // place among the valueless axis words, from 1
  int16_t valuelessAxisCount;
  int16_t messageFlag;
  char text2[kIsoText2Chars];  // label, call or jump target, message or prompt
  IsoPreparedFields prepared;
  int16_t streamValue;
  int16_t streamFlag;  // built from a client's element stream
  int16_t motionRingMark;
  char programName[128];
  IsoStreamSource stream;
  IsoPrompt prompt;
  int16_t gPlane;     // 17, 18, 19
  int16_t gCompSide;  // 41, 42
  int16_t g49;
  int16_t g40;
  int16_t g50;  // 50, 51
  int16_t g92;  // 92 for G52 and G92
  int16_t g70;  // 70, 71
  int16_t g78;  // 78, 79
  int16_t g60;  // 60, 61
  int16_t g62;
  int16_t g90;  // 90, 91
  int16_t g75;  // 75, 76
  int16_t g53to59[7];
  int16_t ampersandFlag;
  int16_t hashFlag;
  int16_t smallRFlag;
  double smallRValue;
  IsoExecutionFields execution;
  // E word of a block made from a stream element (engage and G83 values, beside $).
  int16_t eFlag;
  double eValue;
  // 1 once a replay reported the block (restart_replay.h): a block is reported once.
  int16_t restartNotified;
};

// Drilling record.
struct IsoBlockForatrice {
  char text[kIsoLineChars];
  int16_t hasWords;  // 99: the end-marker block after a library program
  int32_t lineNumber;
  int32_t lineOffset;
  int32_t nextLineOffset;
  int32_t bytePosition;
  int32_t sourceFile;
  uint32_t readSerial;  // as IsoBlock's
  int16_t hasGeometry;
  int16_t g40Present;
  int16_t labelDefined;  // the line's N number is its label (labelText)
  int16_t jumpKind;      // IsoJumpKind
  int16_t rWithoutValue;
  int16_t optionalBlock;
  int16_t freeValueFlag;
  double freeValue;
  int16_t nFlag;
  double nValue;
  int16_t promptPrefixSet;
  IsoAddressWords words;  // D always a value word; K takes the S of a G77 block
  int16_t axisFlag[kIsoBlockAxes];
  double axisValue[kIsoBlockAxes];
  int16_t axisIncremental[kIsoBlockAxes];
  int16_t messageFlag;
  char text2[kIsoText2Chars];
  IsoPreparedFields prepared;
  int16_t streamFlag;
  int16_t motionRingMark;
  char programName[128];
  IsoStreamSource stream;
  IsoPrompt prompt;
  int16_t g77;  // 77, 79
  int16_t gPlane;
  int16_t gCompSide;
  int16_t g49;
  int16_t g40;
  int16_t g50;
  int16_t g92;
  int16_t g70;
  int16_t g60;
  int16_t g62;
  int16_t g90;
  int16_t g75;
  int16_t g55to59[5];
  int16_t g64;
  int16_t g80;
  int16_t g52;
  int16_t g53;  // 53, 54
  int16_t axisUnderG91[kIsoBlockAxes];
  int16_t axisUnderG90[kIsoBlockAxes];
  char targetText[64];
  char labelText[kIsoText2Chars];
  int16_t nRangeFirstFlag;
  double nRangeFirst;
  int16_t nRangeSecondFlag;
  double nRangeSecond;
  int16_t rPlainFlag;
  double rPlainValue;
  int16_t pFlag;
  double pValue;
  int16_t rapidFlag;       // a rapid move whatever the motion code; zero in parsed lines
  int16_t toolOffsetFlag;  // the axis words lose the tool offsets; zero in parsed lines
  double libraryElements[32];
  IsoExecutionFields execution;
};

// Lathe record: the drilling record's layout up to text2 (the mode-1 '$' word where the
// drilling record marks its prompt prefix), a longer text2 for the messages that collect a
// pending message, and the stream fields and the ring mark in fields of their own.
struct IsoBlockTornio {
  char text[kIsoLineChars];
  int16_t hasWords;
  int32_t lineNumber;
  int32_t lineOffset;
  int32_t nextLineOffset;
  int32_t bytePosition;
  int32_t sourceFile;
  uint32_t readSerial;  // as IsoBlock's
  int16_t hasGeometry;
  int16_t g40Present;
  int16_t labelDefined;  // mode 1: the label in text2; mode 2: the line's N (labelText)
  int16_t jumpKind;      // IsoJumpKind
  int16_t rWithoutValue;
  int16_t optionalBlock;
  int16_t freeValueFlag;
  double freeValue;
  int16_t nFlag;
  double nValue;
  int16_t dollarFlag;  // mode 1
  double dollarValue;
  IsoAddressWords words;
  int16_t axisFlag[kIsoBlockAxes];
  double axisValue[kIsoBlockAxes];
  int16_t axisIncremental[kIsoBlockAxes];
  int16_t messageFlag;
  char text2[kIsoLatheText2Chars];
  IsoPreparedFields prepared;
  int16_t streamValue;
  int16_t streamFlag;
  int16_t motionRingMark;
  char programName[128];
  IsoStreamSource stream;
  IsoPrompt prompt;
  int16_t g77;  // mode 2: 77, 79
  int16_t ncNumber;
  int16_t g48;  // a block-range call, as G77
  int16_t g6;
  int16_t g49Motion;  // mode 2's G49, also the motion code
  int16_t gPlane;
  int16_t gCompSide;
  int16_t g49;  // mode 1
  int16_t g40;
  int16_t g50;  // 50, 51
  int16_t g92;
  int16_t g70;  // 70, 71
  int16_t g78;  // mode 1: 78, 79
  int16_t g60;  // 60, 61
  int16_t g62;
  int16_t g90;         // 90, 91
  int16_t g75;         // mode 1: 75, 76
  int16_t g53to59[7];  // mode 1; mode 2 writes the G54 field only (for its G55)
  int16_t g64;
  int16_t g80;
  int16_t g52;
  int16_t g53Mode2;  // 53, 54
  int16_t g96;
  int16_t g23;
  int16_t g32;  // 32, 33
  int16_t axisUnderG91[kIsoBlockAxes];
  int16_t axisUnderG90[kIsoBlockAxes];
  char targetText[64];
  char labelText[kIsoText2Chars];
  int16_t nRangeFirstFlag;
  double nRangeFirst;
  int16_t nRangeSecondFlag;
  double nRangeSecond;
  int16_t rPlainFlag;  // R of a G64 block or of a profile cycle
  double rPlainValue;
  int16_t pFlag;
  double pValue;
  int16_t eaFlag;
  double eaValue;
  int16_t ebFlag;
  double ebValue;
  int16_t etFlag;
  int16_t etSign;  // 0, 1 (ET+), -1 (ET-)
  int16_t esFlag;
  int16_t esSign;
  int16_t eSignFlag;
  int16_t eSign;            // E+ 1, E- -1
  int16_t preparationWord;  // the block preparation's, not the parsers'
  int16_t graphicsSwitchFlag;
  int16_t graphicsOn;  // $> 1, $< 0
  int16_t dSuffixFlag;
  double dSuffix;          // the tenths digit 1-9 of a D with a decimal
  int16_t toolOffsetFlag;  // the axis words lose the tool offsets; zero in parsed lines
  IsoExecutionFields execution;
};

// The buffer a channel record holds for its block in execution: the family's layout.
struct IsoBlockBuffer {
  union {
    IsoBlock cnc;
    IsoBlockForatrice drill;
    IsoBlockTornio lathe;
  };
};

// Rings and command slots copy these records with memcpy; they stay in the process, so
// only that, not a size, is part of their contract.
static_assert(std::is_trivially_copyable_v<IsoBlock>);
static_assert(std::is_trivially_copyable_v<IsoBlockForatrice>);
static_assert(std::is_trivially_copyable_v<IsoBlockTornio>);
static_assert(std::is_trivially_copyable_v<IsoBlockBuffer>);
static_assert(std::is_standard_layout_v<IsoBlock>);

// A whole record is cleared and copied by the library's memset and memcpy, its size passed
// through an empty asm so that the compiler does not inline them: its inline form for a
// record this size is rep stosq / rep movsq, which pinned runs of the block path show slower
// than the library's vector loops on the ring's slots (8-byte aligned).
namespace iso_block_detail {
inline size_t OpaqueSize(size_t size) {
  asm("" : "+r"(size));
  return size;
}
}  // namespace iso_block_detail

// Zero bytes, padding included, as before each parse.
template <class Record>
void ClearIsoRecord(Record& record) {
  std::memset(&record, 0, iso_block_detail::OpaqueSize(sizeof record));
}
inline void ClearIsoBlock(IsoBlock& block) { ClearIsoRecord(block); }
inline void ClearIsoBlock(IsoBlockForatrice& block) { ClearIsoRecord(block); }
inline void ClearIsoBlock(IsoBlockTornio& block) { ClearIsoRecord(block); }

// Whether any of kCount 16-bit word flags or slots from first on is set, as most blocks set
// none: eight bytes at a time, the last eight overlapping the ones before. The kCount slots
// lie one after another in the record.
template <size_t kCount>
[[gnu::always_inline]] inline bool AnyFlagSet(const int16_t* first) {
  static_assert(kCount >= 4);
  const char* const bytes = reinterpret_cast<const char*>(first);
  uint64_t any = 0;
  uint64_t word = 0;
  for (size_t i = 0; i + 4 < kCount; i += 4) {
    std::memcpy(&word, bytes + i * sizeof *first, sizeof word);
    any |= word;
  }
  std::memcpy(&word, bytes + (kCount - 4) * sizeof *first, sizeof word);
  return (any | word) != 0;
}

// to = from, every byte (to and from are distinct records).
template <class Record>
void CopyIsoRecord(Record& to, const Record& from) {
  static_assert(std::is_trivially_copyable_v<Record>);
  std::memcpy(&to, &from, iso_block_detail::OpaqueSize(sizeof to));
}
