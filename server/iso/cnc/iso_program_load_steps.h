#pragma once
// The steps the program loads of the CNC and drilling heads share: the head choice, what
// every start gives the head and its channel record, the start flags with the restart block,
// the client's completion report, and the records sent to the process nodes' axes once the
// nodes exist. Callers hold ExecutiveLock (the loads hold it for their whole work).
#include <cstddef>
#include <cstdint>
#include <string>

struct ChannelHeadRecord;
struct ChannelSettings;
struct CommandRecord;
struct CncProgramStart;
struct HeadArea;
struct IsoChannelRecord;

struct IsoHeadChoice {
  int16_t result = 0;  // kLoadStarted, kLoadProcessBusy or kLoadNoHead
  int16_t head = 0;
  int row = -1;          // the process's configured row; -1 none
  bool cleared = false;  // the area was cleared for this start (the defaults follow)
};

// How a head kind picks its head.
struct IsoHeadChoiceRules {
  int16_t headKind;  // the kind word a cleared area gets (a kept area of another kind is cleared)
  bool rowsUsed;     // a configured row of the process names the head
  int (*rowOf)(int16_t processNumber);  // -1 when no row has it
  int16_t (*processHasChannel)(int16_t processNumber);
  // The row's area is refused (after message 176) while a channel of any kind runs on it: rows
  // of two kinds may name one head number.
  bool rowAreaMustBeFree;
  // The kind's channel settings: a cleared area takes their rapid, feed and speed.
  ChannelSettings& (*settings)();
};

// A row's area (the area of the row's head number; its index when that is no area), else the
// first free area 1-31, else area 0 after message 176
// when nothing runs on it or keeps it; result 1 when testBusy and the process already has
// a channel, 3 when no area can be taken. Nothing is changed unless the result is 0.
IsoHeadChoice ChooseIsoHead(const IsoHeadChoiceRules& rules, int16_t processNumber, bool testBusy);
// A head chosen for a start that did not happen: free again, unless a process keeps it.
void ReleaseIsoHead(const IsoHeadChoice& choice);

// E parameters from the start's initial values, the compensation and cycle words cleared, the
// head in use; the channel's head and process. (The kind's look-ahead words are the caller's.)
void PrepareIsoHead(HeadArea& area, IsoChannelRecord& channel, const IsoHeadChoice& choice,
                    const CncProgramStart& start);

// Step mode (bit 0), direct notifications (bits 8, 9), the restart block (bit 16, from the
// channel's services file under the section) and whether prepared blocks store it.
void ApplyIsoStartFlags(CommandRecord* command, IsoChannelRecord& channel,
                        const CncProgramStart& start, const char* restartSection,
                        const ChannelSettings& settings);

// A key asks the channel's end for a completion report to the start's caller.
void TakeIsoCompletion(CommandRecord* command, const CncProgramStart& start);

// Register 100 of every node's axes, then the queue query of its command; the channel's
// machine groups.
void SendIsoStartRecords(IsoChannelRecord& channel, double registerValue);

// A process command of a node: its link to the node, a handle of pool 3 (also its motion
// handle) and the kind's owner. Returns the handle.
int16_t InitIsoProcessCommand(CommandRecord* process, ChannelHeadRecord* node, int16_t ownerKind,
                              ChannelHeadRecord* CommandRecord::*link);

// A CNC or lathe row's axis slots, spindle, spindle axis and head number on the node.
struct HeadSettings;
void TakeIsoRowSlots(const HeadSettings& row, ChannelHeadRecord& node);

// The start's path and name in upper case; false when either is longer than a program file
// record holds.
bool TakeIsoProgramNames(const CncProgramStart& start, std::string& path, std::string& name);

// The services file of a channel: its process row's FILE_Servizi (rowFile, null without a
// row), else servizi.txt in the system folder.
std::string IsoServicesFile(const char* rowFile, size_t rowFileSize);

// The services file of a channel whose process has the CNC or lathe row (null: none).
std::string IsoRowServicesFile(const HeadSettings* row);

// A file channel's record before its first block: read from a file, no block counted, no
// restart block, the restart blocks stored under the program's name in the services file.
void StartIsoChannelRecord(IsoChannelRecord& channel, const std::string& name,
                           const std::string& servicesFile);
