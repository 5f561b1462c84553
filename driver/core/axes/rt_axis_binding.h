#pragma once
// The binding of a started axis to its interfaces, run by level 3 in the axis's first pass
// (handshake bit 0 clear). In one call:
//
//   1. the first free position record of the pool (none: the axis stays unbound and the
//      next pass tries again; nothing outside the pool is ever used);
//   2. the feedback side, then the command side, by type: the configured board, address
//      and channel become native blocks or port numbers beside the configured words; the
//      servo-enable, drive-ready, phase, home-switch and brake bindings left empty by the
//      configuration get the interface's defaults; the feedback type's start routine;
//   3. the position record from the axis (servo copies, cleared history, set-point);
//   4. the servo option bits; 5. the lag factor; 6. the brake output;
//   7. the axis joins levels 18 and 5, bound (handshake bit 0), end code 1.
//
// Missing hardware: whatever a lookup or accessor does not find (DummyCell, the absent port
// base, a cell outside its window, a channel whose bit would leave its word) leaves that
// interface null; the axis still binds and its adapter reads nothing.
#include <cstdint>

struct RtAxis;
struct RtAxisPosition;
struct RtCoreDescriptor;

// Binds axis (a physical axis of the core at the root). Always completes.
void AttachAxisInterfaces(RtAxis& axis);

// The servo parameters of the axis copied into its position record (binding, machine stop).
void RtCopyServoParameters(const RtAxis& axis, RtAxisPosition& p);
// The position record's servo option bits from the axis's gains and mode flags.
uint16_t RtServoOptionBits(const RtAxis& axis);

// The unit of a drive-bus interface: channel - 1, 0 for channel 0 or above 16.
int RtInterfaceUnit(uint16_t channel);

// The first free position record of the core's pool, or null.
RtAxisPosition* RtFreePositionRecord(RtCoreDescriptor& core);

// Bytes of a drive unit's status or request image.
inline constexpr uint32_t kRtDriveUnitImageBytes = 48;
