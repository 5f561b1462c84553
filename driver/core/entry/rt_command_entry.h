#pragma once
// The command interpreter's entry: every motion request of the server (VOSDRV_HANDLING_MOV
// and VOSDRV_HANDLING_HEC) reaches the core here, as a VosDrvCommandRecord answered in place.
//
//   length check   the code's fixed fields and counted entries must lie within length,
//                  else the record is malformed and left untouched
//   status 0       then -11 (with or without a core); any other code needs a core (1003)
//   table          a code outside it does nothing; a code whose handling is still to come
//                  answers 43; codes on a slot run RtFindAxisHandle first
//   exit           a non-zero status forces pending 0; the header goes back to the record
//
// The caller holds the core mutex; the entry brackets its work with the FPU guard.
#include <cstdint>

#include "driver/real_time_core.h"

// record holds length bytes (at least the 12-byte header), as the driver vetted them.
CoreCommandAnswer RtCommandEntry(uint8_t* record, uint32_t length);
