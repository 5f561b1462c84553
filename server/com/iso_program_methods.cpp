#include "server/com/iso_program_methods.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/lock.h"
#include "server/com/process_methods.h"
#include "server/executive/worker_threads.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/iso_element_ring.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr int kUnknownHandle = 1;
constexpr int kRingFull = 2;
constexpr int kNotEnabled = 4;
constexpr int kNotOpened = 12;

IsoChannelLoader g_defaultLoader;
std::atomic<IsoChannelLoader*> g_loader{&g_defaultLoader};

int Refuse(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return 1;
}

// The channel command of the handle on list, null when none: its command handle and the
// channel's opening count must both match, so a handle recycled for a later channel does not
// take a stale client's elements.
CommandRecord* FindOn(CommandList* list, unsigned int handle) {
  if (list == nullptr) return nullptr;
  for (int32_t position = 1;; ++position) {
    CommandRecord* command = CommandPool.ListGetAt(list, position);
    if (command == nullptr) return nullptr;
    if (command->ownerKind == kOwnerCncHead && command->cncChannel != nullptr &&
        IsoStreamHandle(command) == handle) {
      return command;
    }
  }
}

// After the element-wait list (the callers search it first), the lists a running channel may
// stand on.
CommandRecord* FindElsewhere(unsigned int handle) {
  for (CommandList* list : {CncChannelList, EventWaitList, WinWaitList, TimedWaitList,
                            ServiceWaitList, LookAheadList, CncChildWaitList, HeldCommandList}) {
    if (CommandRecord* command = FindOn(list, handle)) return command;
  }
  return nullptr;
}

}  // namespace

void SetIsoChannelLoader(IsoChannelLoader* loader) {
  g_loader.store(loader != nullptr ? loader : &g_defaultLoader);
}

int16_t StreamChannelLoader::LoadIsoChannelData(uint32_t* handle,
                                                const IsoChannelRequest& request) {
  CommandRecord* channel = nullptr;
  const int16_t result = ::LoadIsoChannelData(&channel, request);
  if (result == 0 && handle != nullptr && channel != nullptr) *handle = IsoStreamHandle(channel);
  return result;
}

int ExecIsoProgramMethod(unsigned int* piHandle, int iNumTesta, int iMaskMode, int iNumberParameter,
                         const com::VARIANT* pVarParameter, std::string_view sParNamesSequences,
                         int* piError) {
  if (MachineRunning == 0) return Refuse(piError, kNotEnabled);
  double block[kIsoParameterSlots] = {};
  const std::vector<double> values = VariantDoubles(pVarParameter);
  // More than the block holds is refused rather than cut, the client's count as its values:
  // the loader reads that many doubles from the block.
  if (values.size() > static_cast<size_t>(kIsoParameterSlots) ||
      iNumberParameter > kIsoParameterSlots) {
    return Refuse(piError, kNotOpened);
  }
  std::copy(values.begin(), values.end(), block);
  if (sParNamesSequences.size() >= kIsoNamesBuffer) return Refuse(piError, kNotOpened);
  IsoChannelRequest request;
  request.mode = iMaskMode;
  request.parameterCount = std::max(iNumberParameter, 0);
  request.head = iNumTesta;
  request.names = sParNamesSequences;
  request.parameters = block;
  uint32_t handle = 0;
  if (g_loader.load()->LoadIsoChannelData(&handle, request) != 0)
    return Refuse(piError, kNotOpened);
  // Written on every success: a handle held back would leave the client a channel it
  // cannot kill.
  if (piHandle != nullptr) *piHandle = handle;
  return 0;
}

int SendIsoInstructionMethod(unsigned int iHandle, const double* pElements, int* piError) {
  if (piError != nullptr) *piError = 0;
  IsoElement element{};
  if (pElements != nullptr) std::copy_n(pElements, kIsoElementDoubles, element.begin());
  win32::Guard guard(ExecutiveLock());
  CommandRecord* waiting = FindOn(ElementWaitList, iHandle);
  CommandRecord* channel = waiting != nullptr ? waiting : FindElsewhere(iHandle);
  if (channel == nullptr || channel->cncChannel->elementRing == nullptr) {
    return Refuse(piError, kUnknownHandle);
  }
  if (QueueIsoElement(element, channel->cncChannel->elementRing) == 0) {
    return Refuse(piError, kRingFull);
  }
  if (waiting != nullptr && CncChannelList != nullptr) {
    CommandPool.MoveCommand(ElementWaitList, CncChannelList, waiting);
  }
  WorkerEvent(WorkerId::CncMachine).Set();
  return 0;
}

int CloseIsoInstructionMethod(unsigned int iHandle, int* piError) {
  IsoElement end{};
  end[0] = kIsoStreamEnd;
  return SendIsoInstructionMethod(iHandle, end.data(), piError);
}

int KillIsoProgramMethod(unsigned int iHandle) {
  win32::Guard guard(ExecutiveLock());
  CommandRecord* channel = FindOn(ElementWaitList, iHandle);
  if (channel == nullptr) channel = FindElsewhere(iHandle);
  if (channel != nullptr) StopIsoCncChannel(channel);
  return 0;
}
