/*
 * Holds the global pointers to the command lists and fills or clears them together by walking one
 * table of their addresses. CreateCommandLists takes each list from CommandPool, and
 * ForgetCommandLists sets the pointers back to null. Both also reset the pending done bits. A
 * second, smaller table ties the module-wait lists to resume codes, and its lookup compares
 * against whatever the globals hold at that moment.
 */
#include "server/records/command_lists.h"

#include "server/records/record_pools.h"

CommandList* TransmitList = nullptr;
CommandList* SoundList = nullptr;
CommandList* ProcessStepList = nullptr;
CommandList* CncChannelList = nullptr;
CommandList* DrillChannelList = nullptr;
CommandList* LatheChannelList = nullptr;
CommandList* CncChildWaitList = nullptr;
CommandList* DrillChildWaitList = nullptr;
CommandList* LatheChildWaitList = nullptr;
CommandList* DrillMacroWaitList = nullptr;
CommandList* LatheMacroWaitList = nullptr;
CommandList* ElementWaitList = nullptr;
CommandList* HeldCommandList = nullptr;
CommandList* PlcSignalList = nullptr;
CommandList* PlcCycleList = nullptr;
CommandList* PlcInterruptTaskList = nullptr;
CommandList* TimedWaitList = nullptr;
CommandList* MotionWaitList = nullptr;
CommandList* ServiceWaitList = nullptr;
CommandList* IoWaitList = nullptr;
CommandList* IoWaitList2 = nullptr;
CommandList* LookAheadList = nullptr;
CommandList* ServiceRequestWaitList = nullptr;
CommandList* EtelWaitList = nullptr;
CommandList* TwinCatWaitList = nullptr;
CommandList* CanOpenWaitList = nullptr;
CommandList* PellorWaitList = nullptr;
CommandList* ControllerWaitList = nullptr;
CommandList* ParkedHandleList = nullptr;
CommandList* EventWaitList = nullptr;
CommandList* WinWaitList = nullptr;
CommandList* ProgramControlListA = nullptr;
CommandList* ProgramControlListB = nullptr;
CommandList* CncHeadProcessList = nullptr;

uint32_t PendingDoneBits = 0;

namespace {

// The start-up lists in creation order.
CommandList** const kStartupLists[] = {
    &TransmitList,
    &SoundList,
    &ProcessStepList,
    &CncChannelList,
    &DrillChannelList,
    &LatheChannelList,
    &CncChildWaitList,
    &DrillChildWaitList,
    &LatheChildWaitList,
    &ElementWaitList,
    &HeldCommandList,
    &PlcSignalList,
    &PlcCycleList,
    &PlcInterruptTaskList,
    &TimedWaitList,
    &MotionWaitList,
    &ServiceWaitList,
    &IoWaitList,
    &IoWaitList2,
    &LookAheadList,
    &ServiceRequestWaitList,
    &EtelWaitList,
    &TwinCatWaitList,
    &CanOpenWaitList,
    &PellorWaitList,
    &ControllerWaitList,
    &ParkedHandleList,
    &EventWaitList,
    &WinWaitList,
    &ProgramControlListA,
    &ProgramControlListB,
    &CncHeadProcessList,
    &DrillMacroWaitList,
    &LatheMacroWaitList,
};
// Adding a list to the table without raising the header's count stops the build. A global left out
// of both still compiles and stays null after start-up.
static_assert(sizeof(kStartupLists) / sizeof(kStartupLists[0]) == kStartupCommandListCount);

struct ModuleWait {
  // Address of the global, not its value: the table is built while the globals are still null, so
  // the list is read through it at each lookup.
  CommandList* const* list;
  int16_t resumeCode;
};
const ModuleWait kModuleWaits[] = {
    {&EtelWaitList, kResumeEtel},
    {&TwinCatWaitList, kResumeTwinCat},
    {&CanOpenWaitList, kResumeCanOpen},
    {&PellorWaitList, kResumePellor},
    {&ControllerWaitList, kResumeController},
};

}  // namespace

void CreateCommandLists() {
  // The pool must be set up before the loop draws lists from it.
  CommandPool.InitCommandPool();
  for (CommandList** list : kStartupLists) *list = CommandPool.CreatePoolList();
  PendingDoneBits = 0;
}

void ForgetCommandLists() {
  // Only the pointers are cleared; the lists themselves still belong to CommandPool.
  for (CommandList** list : kStartupLists) *list = nullptr;
  PendingDoneBits = 0;
}

int16_t ModuleResumeCode(const CommandList* list) {
  // Before creation and after forgetting, the table's globals are null too, so a null argument
  // would match the first entry and return kResumeEtel.
  if (list == nullptr) return 0;
  for (const ModuleWait& wait : kModuleWaits) {
    if (*wait.list == list) return wait.resumeCode;
  }
  return 0;
}

// Relies on each code in kModuleWaits being non-zero, as 0 means no match.
bool IsModuleWaitList(const CommandList* list) { return ModuleResumeCode(list) != 0; }
