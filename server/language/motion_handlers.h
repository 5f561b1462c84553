#pragma once
// The motion family's handlers beyond the moves and settings, by the file that holds them.
// Each runs command.instruction under ExecutiveLock and answers 0 (done or parked) or a
// negative InstructionResult.
#include <cstdint>

struct CommandRecord;

namespace motion_family {

// motion_values.cpp: value reads and writes.
int16_t ReadElementValues(CommandRecord& command);   // RAV, PRD
int16_t ReadAxisValues(CommandRecord& command);      // TLE
int16_t ReadSpindleValues(CommandRecord& command);   // RSV
int16_t ReadSamples(CommandRecord& command);         // GAV
int16_t ReadDriveItem(CommandRecord& command);       // GEI
int16_t WriteElementValues(CommandRecord& command);  // CAP
int16_t StartAxisSampling(CommandRecord& command);   // PIN, INQ
int16_t StopAxisSampling(CommandRecord& command);    // PAB, ABQ

// motion_probes.cpp: probing and measuring moves.
int16_t Touch(CommandRecord& command);             // TCH
int16_t SearchWithSignal(CommandRecord& command);  // DCS
int16_t SearchMove(CommandRecord& command);        // DCT
int16_t MeasureOnSignal(CommandRecord& command);   // TMS
int16_t MeasureOnAnalog(CommandRecord& command);   // TMT
int16_t HomeSearch(CommandRecord& command);        // HMS
int16_t Couple(CommandRecord& command);            // CPL

// motion_spindles.cpp: spindles, timed waits, the driver's output request.
int16_t RunSpindle(CommandRecord& command);       // SPD
int16_t WaitTimed(CommandRecord& command);        // TMM
int16_t SetDriverOutput(CommandRecord& command);  // SBO

// motion_hec.cpp: the driver's tables.
int16_t LoadTable(CommandRecord& command);  // HEC

// motion_tables.cpp: the set-point table, the task query.
int16_t SetSetpoints(CommandRecord& command);        // SZP
int16_t RefuseSetpointLoad(CommandRecord& command);  // LZP
int16_t QueryTask(CommandRecord& command);           // GMI
int16_t IgnorePoint(CommandRecord& command);         // GPT

}  // namespace motion_family
