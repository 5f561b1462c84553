#pragma once
// The first step of the server's global set-up: folders from the registry, the general
// settings of sistema.txt, the run-time state of the executive, its pools and lists, the
// instruction tables, the head areas and the global-variable image.
//
//    1  handle pools, start tick, ExpressionLock
//    2  ServerPaths from the registry          -- stops here when a required value is missing
//    3  file names of the system folder; the event log's folder
//    4  drilling library handle, ISO channel slots, state words, last display text
//    5  GeneralParameters, TCP-IO, MAC addresses
//    6  communication switches
//    7  global variables cleared and handed to the evaluator
//    8  list headers, guarded pools, command lists, look-ahead node pool
//    9  instruction tables TabIstr.txt, TabIsplc.txt
//   10  the 32 head areas
//   11  globali.zet
//   12  buffered recorders on globals 1, 2, 3
//   13  TwinCAT I/O library when ModuloTwinCAT is on
#include <cstdint>
#include <string>

// Runs the steps above once, on the main thread, before any other thread. false when the
// set-up stopped after step 2: the notifier has then named what is missing, and
// GlobalSetupFailure() holds the same text.
bool LoadGlobalSettings();
const std::string& GlobalSetupFailure();  // empty after a set-up that completed

// The last step reached by LoadGlobalSettings (0 before it ran, 13 when it completed).
int GlobalSettingsStepReached();

// The last text shown on the operator display; "ORV" at start, a text no message equals.
std::string& LastDisplayText();

// The shutdown's release of what LoadGlobalSettings created: the pools and lists (record
// pools, command lists, look-ahead nodes, list headers), the instruction tables and the
// TwinCAT library. Safe after a set-up that stopped early, and safe to call twice.
void TeardownGlobalSettings();
