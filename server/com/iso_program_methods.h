#pragma once
// The ISO program methods: ExecIsoProgram opens a CNC channel fed by elements,
// SendIsoInstruction appends one element (32 doubles) to its ring, CloseIsoInstruction sends
// the element that ends the stream (9999.0 then 31 zeros), KillIsoProgram stops it.
//
// A channel handle names the channel command (owner kind 4) whose handle it equals; the
// methods only compare it with their channel commands.
#include <cstdint>
#include <string_view>

#include "platform/com/variant.h"
#include "server/iso/iso_element_ring.h"

constexpr int kIsoParameterSlots = 256;
constexpr size_t kIsoNamesBuffer = 1024;
constexpr double kIsoStreamEnd = 9999.0;

// What ExecIsoProgram hands to the channel loader.
struct IsoChannelRequest {
  int mode = 0;
  int parameterCount = 0;              // iNumberParameter as given
  int head = 0;                        // iNumTesta
  std::string_view names;              // the sequences' names, ";"-separated
  const double* parameters = nullptr;  // kIsoParameterSlots doubles
};

// The executive's channel loader. The ISO channels are not built yet: the default opens
// nothing (answer 1). Tests install their own.
class IsoChannelLoader {
 public:
  virtual ~IsoChannelLoader() = default;
  // 0 with *handle the new channel's handle, else an error.
  virtual int16_t LoadIsoChannelData(uint32_t* /*handle*/, const IsoChannelRequest& /*request*/) {
    return 1;
  }
};
void SetIsoChannelLoader(IsoChannelLoader* loader);  // nullptr restores the default

// Results 0 done, 1 refused with *piError: ExecIsoProgram 4 machine not enabled, 12 the
// channel was not opened (also: more than 256 parameters, names of 1024 characters or more);
// SendIsoInstruction 1 unknown handle or channel without record, 2 ring full.
int ExecIsoProgramMethod(unsigned int* piHandle, int iNumTesta, int iMaskMode, int iNumberParameter,
                         const com::VARIANT* pVarParameter, std::string_view sParNamesSequences,
                         int* piError);
int SendIsoInstructionMethod(unsigned int iHandle, const double* pElements, int* piError);
int CloseIsoInstructionMethod(unsigned int iHandle, int* piError);
// Always 0; an unknown handle does nothing.
int KillIsoProgramMethod(unsigned int iHandle);
