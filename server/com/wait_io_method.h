#pragma once
// WaitIO of the object: a client's wait for an I/O value window. The method finds the point,
// builds a batch wait record ("IDWB" digital inputs, "ODWB" digital outputs, "IAWB" an analog
// input) and queues it on the I/O-wait list; IoWaitThread polls it and reports the outcome to
// every client as OnCompleteCommand("WaitIO", timed out, notify value, 1, [value]).
//
//   iKindIO      1 digital input, 2 digital output, 3 analog input (others: error 2)
//   iKindValue   1 one bit (analog: error 2); 2 the 8 points n..n+7 / the analog low byte;
//                3 the 16 points n..n+15 / the analog signed word; 4 digital outputs:
//                nothing queued, inputs: error 2; any other width: nothing queued
//   dTimeSec     0: no time-out; else the window [now, now + dTimeSec * 1000 ms)
#include <cstdint>
#include <string_view>

#include "server/executive/io_wait_threads.h"

// Result 0 (queued, or a width that queues nothing) or 1 (refused: *piError 1 no driver
// device, 2 no such point, kind or width).
int WaitIoMethod(int iKindName, std::string_view sIOName, int iNumberIO, int iKindIO,
                 int iKindValue, double dValueLow, double dValueHigth, double dTimeSec,
                 int iNotifyRequest, int* piError);

// The record WaitIO would queue, built against the point tables at tick now. 0 with the
// record filled, -1 when nothing is to be queued (result 0), else the error code.
int BuildWaitIoRecord(int iKindName, std::string_view sIOName, int iNumberIO, int iKindIO,
                      int iKindValue, double dValueLow, double dValueHigth, double dTimeSec,
                      int iNotifyRequest, uint32_t now, IoWaitRecord* record);
