#pragma once
// The program-start reset of a head: frees its run-time buffers, clears its run bookkeeping
// and reads the positions of the channel's axes (slots 1-3 of each process node) into the
// programmed, previous and prepared positions.
//
// An axis read is offered to the drive modules (ETEL, TwinCAT, CANopen, controller) and
// goes to the driver when none takes it; each node's reads end with a code-0 record of the
// same identifier. A read a module or the driver refuses keeps that slot's position and is
// logged once per reset. No-device mode reads 0.0.
//
// Caller holds ExecutiveLock (the program loaders); the buffers are freed under
// AllocatorLock, the driver requests take DriverLock.
#include <cstdint>

struct IsoChannelRecord;

// The program loaders call the kind's modal defaults first, then the reset. A head outside
// 0-31 changes nothing; a null channel resets the area without reading positions.
void ResetHeadAreaCnc(int16_t head, IsoChannelRecord* channel);
void ResetHeadAreaForatrice(int16_t head, IsoChannelRecord* channel);
void ResetHeadAreaTornio(int16_t head, IsoChannelRecord* channel);

// The position of one slot of a head node through the modules or the driver; false (value
// untouched) when the slot names no axis or the read is refused. status gets the refusal.
struct ChannelHeadRecord;
struct HeadSlot;
bool ReadHeadSlotPosition(const ChannelHeadRecord& node, int slot, int16_t id, double& value,
                          int16_t& status);

// The axis name a slot names (the physical axis, or the abscissa or ordinate of its virtual
// pair), null when its kind or index names none. Names fill at most 8 characters.
const char* SlotAxisName(const HeadSlot& slot);
