#pragma once
// The ISO program methods: ExecIsoProgram opens a CNC channel fed by elements,
// SendIsoInstruction appends one element (32 doubles) to its ring, CloseIsoInstruction sends
// the element that ends the stream (9999.0 then 31 zeros), KillIsoProgram stops it.
//
// A channel handle names the channel command (owner kind 4): its command handle in the low
// 16 bits, the channel's opening count above (IsoStreamHandle, iso_stream_channel.h).
#include <cstdint>
#include <string_view>

#include "platform/com/variant.h"
#include "server/iso/channel/iso_element_ring.h"
#include "server/iso/cnc/iso_stream_channel.h"

constexpr size_t kIsoNamesBuffer = 1024;
constexpr double kIsoStreamEnd = 9999.0;

// The executive's channel loader. The default opens nothing (answer 1): the server installs
// the stream channel loader (iso_stream_channel.h); tests install their own.
class IsoChannelLoader {
 public:
  virtual ~IsoChannelLoader() = default;
  // 0 with *handle the new channel's handle, else an error.
  virtual int16_t LoadIsoChannelData(uint32_t* /*handle*/, const IsoChannelRequest& /*request*/) {
    return 1;
  }
};
void SetIsoChannelLoader(IsoChannelLoader* loader);  // nullptr restores the default

// The server's loader: the stream channels of iso_stream_channel.h.
class StreamChannelLoader final : public IsoChannelLoader {
 public:
  int16_t LoadIsoChannelData(uint32_t* handle, const IsoChannelRequest& request) override;
};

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
