#include "server/com/process_record_method.h"

#include <climits>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/lock.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/executive/task_registry.h"
#include "server/iso/head_status.h"
#include "server/iso/iso_block.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr double kNoChannelMark = 99.0;  // POSITIONS element 2 when no channel drives the head

int16_t OwnerOf(int kind) {
  return kind == 2 ? kOwnerCncHead : kind == 4 ? kOwnerLatheHead : kOwnerDrillHead;
}

IsoChannelRecord* ChannelRecordOf(const CommandRecord* command, int kind) {
  return kind == 2   ? command->cncChannel
         : kind == 4 ? command->latheChannel
                     : command->drillChannel;
}

struct SearchList {
  CommandList* list;
  bool restricted;  // only commands of the kind's owner
};

// The kind's channel and execution lists (the CNC's look-ahead and element waits too), then
// the waits every kind shares.
std::vector<SearchList> SearchOrder(int kind, bool ownRestricted) {
  std::vector<CommandList*> own;
  if (kind == 2) {
    own = {CncChannelList, CncChildWaitList, LookAheadList, ElementWaitList};
  } else if (kind == 4) {
    own = {LatheChannelList, LatheChildWaitList};
  } else {
    own = {DrillChannelList, DrillChildWaitList};
  }
  std::vector<SearchList> order;
  for (CommandList* list : own) order.push_back({list, ownRestricted});
  for (CommandList* list :
       {TimedWaitList, EventWaitList, ParkedHandleList, ServiceWaitList, HeldCommandList}) {
    order.push_back({list, true});
  }
  return order;
}

// The first command of the order that matches. A match without the kind's channel record
// ends the walk of its list (byKey) or the search. Caller holds ExecutiveLock.
template <class Matches>
CommandRecord* FindChannel(int kind, bool byKey, Matches&& matches) {
  const int16_t owner = OwnerOf(kind);
  for (const SearchList& entry : SearchOrder(kind, byKey)) {
    if (entry.list == nullptr) continue;
    for (int32_t position = 1;; ++position) {
      CommandRecord* command = CommandPool.ListGetAt(entry.list, position);
      if (command == nullptr) break;
      if (entry.restricted && command->ownerKind != owner) continue;
      if (!matches(command)) continue;
      if (ChannelRecordOf(command, kind) != nullptr) return command;
      if (!byKey) return nullptr;
      break;
    }
  }
  return nullptr;
}

// The channel driving head `key`, compared as a signed 16-bit number.
CommandRecord* FindChannelByKey(int kind, int key) {
  const int16_t wanted = static_cast<int16_t>(key);
  return FindChannel(kind, true, [&](const CommandRecord* command) {
    const IsoChannelRecord* channel = ChannelRecordOf(command, kind);
    return channel != nullptr && channel->headNumber == wanted;
  });
}

// The channel running the program path + name (upper-cased); a name too long runs nowhere.
CommandRecord* FindChannelByName(int kind, std::string_view path, std::string_view name) {
  const std::string full = std::string(path) + std::string(name);
  return FindChannel(kind, false, [&](const CommandRecord* command) {
    std::string buffer = full;  // upper-cased in place
    return TaskRunsProgram(command, buffer.data()) != 0;
  });
}

ProcessRecordOutcome RefuseRecord(int* piError, int error) {
  if (piError != nullptr) *piError = error;
  return ProcessRecordOutcome::Refused;
}

ProcessParametersOutcome RefuseParameters(com::VARIANT* pdVar, int* piError, int error) {
  if (pdVar != nullptr) *pdVar = com::VARIANT::Int16(0);
  if (piError != nullptr) *piError = error;
  return ProcessParametersOutcome::Refused;
}

}  // namespace

ProcessSubSystem DecodeProcessSubSystem(int number) {
  if (number >= 1 && number <= 5) return {number, false};
  if (number == -2 || number == -4 || number == -5) return {-number, true};
  return {};
}

int ProcessNumber(std::string_view text) {
  long long value = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') break;
    value = value * 10 + (ch - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

ProcessRecordOutcome GetSubSystemProcessRecordMethod(
    int iNumberSubSystem, std::string_view sNameProcess, std::string_view sNameParameter,
    std::string* sValue, bool* valueSet, double (&elements)[kHeadStatusElements], int* piError) {
  if (piError != nullptr) *piError = 0;
  if (valueSet != nullptr) *valueSet = false;
  const ProcessSubSystem address = DecodeProcessSubSystem(iNumberSubSystem);
  const int kind = address.subSystem;
  if (kind != 2 && kind != 4 && kind != 5) return RefuseRecord(piError, 1);
  std::memset(elements, 0, sizeof elements);
  const std::string name = UpperParameterName(sNameParameter);
  const bool parameters = name == "PARAMETERS";
  const bool positions = name == "POSITIONS";
  if (name == "PROGRAMCOUNTER" || name == "INSTRUCTIONINPROGRESS")
    return ProcessRecordOutcome::NotOffered;
  // The drilling head's blocks are not kept yet.
  if (kind == 5 && (parameters || positions)) return ProcessRecordOutcome::NotOffered;
  const int head = address.numbered ? ProcessNumber(sNameProcess) : -1;
  if (!(parameters || positions) || GetHeadArea(head) == nullptr) return RefuseRecord(piError, 6);

  win32::Guard guard(ExecutiveLock());
  if (parameters) {
    if (kind == 2) {
      GetHeadParametersCnc(static_cast<int16_t>(head), elements);
    } else {
      GetHeadParametersCopy(static_cast<int16_t>(head), elements);
    }
    // No head record names an axis of its own yet: the name is empty.
    if (sValue != nullptr) sValue->clear();
    if (valueSet != nullptr) *valueSet = sValue != nullptr;
    return ProcessRecordOutcome::Done;
  }
  CommandRecord* channel = FindChannelByKey(kind, head);
  if (channel == nullptr) {
    elements[2] = kNoChannelMark;
    return ProcessRecordOutcome::Done;
  }
  const int16_t filled = kind == 2 ? GetHeadPositionsCnc(channel, elements)
                                   : GetHeadPositionsTornio(channel, elements);
  return filled != 0 ? ProcessRecordOutcome::Done : RefuseRecord(piError, 0);
}

ProcessParametersOutcome GetChannelProcessParameters(const ProcessSubSystem& address,
                                                     std::string_view sPathProcess,
                                                     std::string_view sNameProcess,
                                                     const std::string& name, int iFirstParameter,
                                                     int iLastParameter, int* piNumberValue,
                                                     com::VARIANT* pdVar, int* piError) {
  const bool counter = name == "PROGRAMCOUNTER";
  const bool text = name == "INSTRUCTIONINPROGRESS";
  if (!counter && !text) {
    if (name == "PARAMETERS" || name == "VALUE_P") return ProcessParametersOutcome::NotOffered;
    return RefuseParameters(pdVar, piError, 6);
  }
  // The drilling channels come with their records.
  if (address.subSystem == 5) return ProcessParametersOutcome::NotOffered;
  if (iFirstParameter != 1 || iLastParameter != 1) return RefuseParameters(pdVar, piError, 5);

  const bool cnc = address.subSystem == 2;
  std::unique_ptr<com::SafeArray> array;
  {
    win32::Guard guard(ExecutiveLock());
    const CommandRecord* channel =
        address.numbered ? FindChannelByKey(address.subSystem, ProcessNumber(sNameProcess))
                         : FindChannelByName(address.subSystem, sPathProcess, sNameProcess);
    if (channel == nullptr) return RefuseParameters(pdVar, piError, 5);
    if (counter) {
      double index = 0.0;
      (void)(cnc ? GetBlockNumberCnc(channel, &index) : GetBlockNumberTornio(channel, &index));
      array = com::SafeArray::FromDoubles({index});
    } else {
      char line[kIsoLineChars] = {};
      int blockNumber = 0, lastM = 0, lastG = 0;
      // A line that cannot be read answers empty text.
      (void)(cnc ? GetBlockTextCnc(channel, line, &blockNumber, &lastM, &lastG)
                 : GetBlockTextTornio(channel, line, &blockNumber, &lastM, &lastG));
      std::vector<com::Bstr> texts;
      texts.push_back(com::Bstr::FromCp1252(std::string_view(line, strnlen(line, sizeof line))));
      array = com::SafeArray::FromTexts(std::move(texts));
    }
  }
  if (array == nullptr) return RefuseParameters(pdVar, piError, 5);
  if (pdVar != nullptr) *pdVar = com::VARIANT::Array(std::move(array));
  if (piNumberValue != nullptr) *piNumberValue = 1;
  return ProcessParametersOutcome::Done;
}
