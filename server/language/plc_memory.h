#pragma once
// The PLC memory (one in the server): the process image of the I/O points (I, Q with their
// changed flags, AI and AQ with theirs), the byte memories V, M and SM, the timer and counter
// status bytes and values, the accumulators, and G (GlobalVariables); the 17 text slots.
//
// Which entries are used, their point numbers and the counts come from the configuration's
// PlcImage() bookkeeping: entry n is slot n of its point table. Requests to the I/O layer hold
// at most 16 points.
//
// Every access checks its address, offset, width and count against the area before it
// touches memory: outside, it fails (0) and changes nothing. The real-time timer and the COM
// threads read the image without a lock, so each cell is read and written relaxed-atomically.
//
// The timer and counter values are plain tables until the executor's timer and counter slots
// are built.
#include <cstddef>
#include <cstdint>

#include "server/executive/language_runtime.h"

struct PlcInstruction;

constexpr int kPlcDigitalEntries = 1024;
constexpr int kPlcVariableBytes = 2048;
constexpr int kPlcMarkerBytes = 512;
constexpr int kPlcSpecialBytes = 128;
constexpr int kPlcTimers = 64;
constexpr int kPlcCounters = 64;
constexpr int kPlcAnalogWords = 64;
constexpr int kPlcAccumulators = 16;

// Value types of T, C, AC and G (the byte areas take the operand's width).
constexpr int16_t kPlcTypeBit = 0;
constexpr int16_t kPlcTypeByte = 1;
constexpr int16_t kPlcTypeWord = 2;
constexpr int16_t kPlcTypeDouble = 4;
constexpr int16_t kPlcTypeReal = 55;      // the 32 bits carry a float
constexpr int16_t kPlcTypeNatural = 153;  // integer for T, C, AC; real for G

struct PlcMemoryImage {
  uint8_t input[kPlcDigitalEntries];
  uint8_t output[kPlcDigitalEntries];
  uint8_t outputChanged[kPlcDigitalEntries];
  uint8_t variable[kPlcVariableBytes];
  uint8_t marker[kPlcMarkerBytes];
  uint8_t special[kPlcSpecialBytes];
  uint8_t timerStatus[kPlcTimers];
  uint8_t counterStatus[kPlcCounters];
  int32_t timerValue[kPlcTimers];
  int32_t counterValue[kPlcCounters];
  uint16_t analogInput[kPlcAnalogWords];
  uint8_t analogInputChanged[kPlcAnalogWords];
  uint16_t analogOutput[kPlcAnalogWords];
  uint8_t analogOutputChanged[kPlcAnalogWords];
  int32_t accumulator[kPlcAccumulators];
};
PlcMemoryImage& PlcMemory();
// Every cell and every text slot cleared (the configuration load, tests).
void ClearPlcMemory();

// The I image, the AI image and the Q image refreshed from the I/O layer, in that order.
void ReadPlcInputs();
// The changed Q entries, then the changed AQ words, sent to the I/O layer.
void WritePlcOutputs();

// Operand index of instruction, at its number + offset: 1 ok, 0 failed (value 0).
int ReadPlcOperand(int index, int16_t type, int32_t* value, const PlcInstruction* instruction,
                   int16_t* bits, int32_t offset);
// count items from the operand's address + offset, each with value: 1 ok, 0 failed (nothing
// written).
int WritePlcOperand(int index, int16_t type, int32_t value, int32_t count,
                    const PlcInstruction* instruction, int32_t offset);
// Where a plain bit operand lies in the image: an I or Q entry (bit or no width), or a bit of
// V, M or SM, without prefix and inside its area. byte is the cell, shift the bit in it;
// changed is the Q entry's changed flag (null otherwise). False for any other operand, which
// takes ReadPlcOperand and WritePlcOperand.
struct PlcBitCell {
  uint8_t* byte = nullptr;
  uint8_t* changed = nullptr;
  uint8_t shift = 0;
  bool input = false;
};
bool PlcDirectBitCell(const PlcInstruction& instruction, int index, PlcBitCell& cell);
// Immediate read of input points from the I/O layer, or of the outputs' current values.
int ReadPlcOperandBits(int index, uint32_t* bits, const PlcInstruction* instruction,
                       int16_t* bitCount);
// Immediate write of output points to the I/O layer, or of the inputs' current values.
int WritePlcOperandBits(int index, uint32_t value, int32_t count,
                        const PlcInstruction* instruction);
// area (PlcOperandArea), width (0 bit, 1 byte, 2 word, 3 or 153 double word; 55 real for G),
// number, bit: 1 read, 0 failed (*value 0).
int ReadPlcMemory(int16_t area, int16_t width, int32_t number, int16_t bit, uint32_t* value);
// One value of the images as the recorder numbers them (PlcImageArea); 0 outside.
double ReadPlcImage(PlcImageArea area, int32_t index);

// Slots 0-16, cut to 127 characters; other slots ignored.
void SetPlcTextSlot(int slot, const char* text);
// The slot's text into out (128 bytes); empty outside 0-16.
void CopyPlcTextSlot(int slot, char* out);

uint8_t SpecialMerkerByte(int byte);
void SetSpecialMerkerByte(int byte, uint8_t value);
