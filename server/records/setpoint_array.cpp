/*
 * Defines the table zero-filled, so each slot starts with count 0.
 */
#include "server/records/setpoint_array.h"

SetpointSlot SetpointArray[kSetpointSlots] = {};
