#pragma once
// The service requests of the communication family (CO): SMS and e-mail (SMS, WMS, CGS, RWS,
// WRG, EML, WEM) to the GSM and e-mail service, the telephone line (CTL, GTL, PTL, STL,
// WTL), the X10 modem (TX1, RX1), and SND to the sound thread. The executor checks the
// arguments (-105 on any failure, nothing queued), fills the request record and moves the
// command to the service's list; a service whose switch is off ends the instruction with 0.
#include <cstdint>

struct CommandRecord;

// True when code is one of these instructions.
bool IsServiceInstruction(uint32_t code);
// Runs one of them; the caller holds ExecutiveLock.
int16_t ExecServiceInstruction(CommandRecord& command);
