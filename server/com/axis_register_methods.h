#pragma once
// The axis register methods of the object: ReadAxisRegister and WriteAxisRegister on one
// axis, virtual-axis side or spindle, and the core's sampling buffer (StartAxisBuffer,
// ReadAxesBuffer, StopAxisBuffer). A register request goes to the first loaded drive
// module that takes it (Caldor, TwinCAT, CANopen, controller), else to the driver; the
// maxima (kinds 25-27) and the busy flag (read kind 28) come from the element's record.
//
//   errors  1 no driver device; 2 no element (or a name of 8 or more characters, which the
//           record's 8-byte field cannot hold), a refusal, sampling not active; 3 a sampled
//           register kind outside its table, or the buffer's array failed; 4 sampling already
//           active; 5 a channel count outside 1-4
// Results: 0 done, 1 refused with *piError set.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/sercos_parameters.h"
#include "server/records/server_globals.h"
#include "server/records/variant.h"

// ---- records ----

// Codes 13, 14 and 25 with name entries: a register of one element, or the sampling start
// (up to four channels) and stop; the register number is the record's parameter byte (write:
// bit 7 set when iMode is not 0), id -1.
using AxisRegisterRecord = AxisParameterRequest;

#pragma pack(push, 1)
// Code -19, the sampling buffer: it asks for as many samples' values as its floats hold; the
// answer gives the channels and the whole samples delivered (channels x samples floats).
struct AxisBufferRecord {
  VosDrvCommandRecord header;    // id -1, length 8032
  int16_t status = 0;            // answer: 54 without a trace
  uint16_t channelCount = 0;     // answer
  uint32_t room = 0;             // set by the driver to the record's length - 32
  int32_t samplesWanted = 2000;  // values wanted; the answer: the samples delivered
  int32_t samplesLeft = 0;       // answer
  int32_t samplesLost = 0;       // answer
  float values[2000] = {};
};
#pragma pack(pop)
static_assert(sizeof(AxisBufferRecord) == 8032);
static_assert(offsetof(AxisBufferRecord, channelCount) == 14);
static_assert(offsetof(AxisBufferRecord, samplesWanted) == 20);
static_assert(offsetof(AxisBufferRecord, values) == 32);

constexpr int16_t kReadRegisterCode = 13;
constexpr int16_t kWriteRegisterCode = 14;
constexpr int16_t kReadSpindleRegisterCode = 25;
constexpr int16_t kReadBufferCode = -19;
constexpr uint8_t kSamplingStartRegister = 50;
constexpr uint8_t kSamplingStopRegister = 51;
constexpr int kMaxBufferValues = 2000;

// The register code of a read kind and of a write kind; false for a kind that names no
// register code (outside 0-255).
bool ReadRegisterCodeOf(int kind, uint8_t* code);
bool WriteRegisterCodeOf(int kind, uint8_t* code);

// ---- what the methods call on parts built elsewhere (defaults: nothing there) ----

class AxisRegisterServices {
 public:
  virtual ~AxisRegisterServices() = default;
  // Parameter 1-5 of a Sercos drive (the Sercos III ring when configured): false while no
  // ring reads it.
  virtual bool ReadSercosParameter(int axisNumber, int parameter, double* value) {
    return ReadSercosDriveParameter(axisNumber, parameter, value);
  }
  // The automation language's spindle speed factor and the last spindle speed it commanded.
  virtual double SpindleSpeedFactor() { return SpindleSpeedOverride.load(); }
  virtual double LastSpindleSpeed() { return ::LastSpindleSpeed.load(); }
};
void SetAxisRegisterServices(AxisRegisterServices* services);  // nullptr restores the default

// ---- the methods ----

int ReadAxisRegisterMethod(int iKindName, std::string_view sAxisName, int iNumberAxis,
                           int iKindRegister, double* pdValue, int* piError);
int WriteAxisRegisterMethod(int iKindName, std::string_view sAxisName, int iNumberAxis,
                            int iKindRegister, int iMode, double dValue, int* piError);
int StartAxisBufferMethod(int iKindName, std::string_view sAxisName, int iNumberAxis,
                          int iNumberRegister, int iKindRegister1, int iKindRegister2,
                          int iKindRegister3, int iKindRegister4, int* piError);
// *pVar becomes the doubles (VT_ARRAY|VT_R8), or a VT_I2 0 when the array fails.
int ReadAxesBufferMethod(Variant* pVar, int* piNumberElements, int* piError);
int StopAxisBufferMethod(int* piError);

// The process-wide sampling state, for tests.
bool AxisSamplingActive();
void ResetAxisSamplingForTest();
