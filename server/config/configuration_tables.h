#pragma once
// The machine configuration of sistema.txt as the start-up loads it and the shutdown
// releases it: the element tables (axes, virtual axes, spindles, I/O points) and the CNC,
// lathe and drilling head tables.
//
// For now the configuration part of the field-bus start-up alone, in its order (the driver
// and the modules come with it): counters to zero, element blocks, CNC, lathe and drilling
// heads.

// Zeroes every count, then reads the element blocks and the three head kinds.
void LoadConfigurationTables();

// Shutdown, under ExecutiveLock: releases every element and head record under
// AllocatorLock, releases the handle pools and sets every count and top to 0.
void FreeConfigurationTables();
