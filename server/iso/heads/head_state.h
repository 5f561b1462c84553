#pragma once
// The operations that belong to a head as a whole, apart from its program-start reset
// (head_reset.h): the modal defaults of each head kind, the end marker of M30, and the
// PARAMETERS block of the status queries.
//
// Callers hold ExecutiveLock. A head outside 0-31 changes nothing; a query answers zeros.
#include <cstdint>

inline constexpr int kHeadStatusElements = 32;

// The program-start modal state: units, plane G17 (lathe G18) with its slot map, G40, G80,
// G90, G50, G75, G79 and the M groups; AvviamentoInG1 of the kind starts in G1.
void SetModalDefaultsCnc(int16_t head);
void SetModalDefaultsForatrice(int16_t head);
void SetModalDefaultsTornio(int16_t head);

// M30: the end state (M group 7) becomes 30.
void SetHeadStateEnded(int16_t head);

// PARAMETERS of a CNC or drilling head: run state, run time (s), units, feed and speed,
// plane, tool, corrector, origin, the M and G groups and the active motion code.
void GetHeadParametersCnc(int16_t head, double (&out)[kHeadStatusElements]);
// The same operation, used by the lathe queries.
void GetHeadParametersCopy(int16_t head, double (&out)[kHeadStatusElements]);
