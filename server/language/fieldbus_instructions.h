#pragma once
// The field-bus object instructions of the communication family (CO): WFB writes and RFB
// reads an object of a field-bus node. CANopen objects (types 129 and 130) go through the
// CANopen module's SDO entries, type 528 through the controller module's, EtherCAT mailbox
// objects (10, 11) through the driver's I/O control 0x224CA4, and every other type is
// queued to the I/O wait thread, which completes it (io_wait_threads.h).
//
// More than 16 values or 32 data bytes, and a module entry that answers a failure, give
// -105; RFB then keeps its variables.
#include <cstdint>

struct CommandRecord;

bool IsFieldBusInstruction(uint32_t code);
// Runs WFB or RFB; the caller holds ExecutiveLock.
int16_t ExecFieldBusInstruction(CommandRecord& command);

// The SDO entries as the modules export them (WriteSDO<word>, ReadSDO<word>): node, index,
// subindex, size code (type 130: the command word), then the value, resp. the answer (two
// words for type 130, one otherwise); 0 on success.
using WriteSdoEntry = int (*)(int32_t node, int32_t index, int32_t subindex, int32_t size,
                              uint32_t value);
using ReadSdoEntry = int (*)(int32_t node, int32_t index, int32_t subindex, int32_t size,
                             uint32_t* answer);
