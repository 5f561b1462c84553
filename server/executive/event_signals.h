#pragma once
// The one store of the 128 event signals: four 32-bit words, signal n (1-128) is bit
// (n - 1) % 32 of word (n - 1) / 32. The event-signal methods set and clear them, waiting
// commands consume them, a stop of every task resets them. Read and changed under
// ExecutiveLock.
#include <array>
#include <cstdint>

constexpr int kEventSignalCount = 128;
constexpr int kEventSignalWords = 4;
using EventSignalWords = std::array<uint32_t, kEventSignalWords>;

EventSignalWords& EventSignals();
// What a stop of every task leaves: signals 65-128 set, 1-64 clear.
void SetEventSignalsForStop();

// The ISO channels' wait words: [1] the head-done mask (bit n: head n ended a channel, until a
// WAIT consumes it); [0] is unused, the PLC-done bits are PendingDoneBits (command_lists.h).
// Under ExecutiveLock.
std::array<uint32_t, 2>& IsoWaitWords();

// Every command on the event-wait list (but a CNC head's, or one waiting for nothing), and
// every timed EVW on the I/O-wait list, takes the set signals it waits for; one left waiting
// for nothing is completed. Caller holds ExecutiveLock.
void WakeEventWaiters();
