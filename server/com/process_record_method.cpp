#include "server/com/process_record_method.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/com/safearray.h"
#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "server/config/head_areas.h"
#include "server/executive/channel_records.h"
#include "server/executive/task_registry.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/heads/head_status.h"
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

// Which search runs: by key (every name of both methods), or by name for one of the names.
enum class Search { ByKey, ByNameLine, ByNameParameters, ByNameRecord };

// The lists a search walks, in its order (the kind's channel and execution lists, the CNC's
// look-ahead and element waits, then the waits every kind shares).
std::vector<SearchList> SearchOrder(int kind, Search search) {
  const bool cnc = kind == 2;
  CommandList* channels = cnc ? CncChannelList : kind == 4 ? LatheChannelList : DrillChannelList;
  CommandList* execution = cnc         ? CncChildWaitList
                           : kind == 4 ? LatheChildWaitList
                                       : DrillChildWaitList;
  std::vector<SearchList> order;
  auto add = [&](std::initializer_list<CommandList*> lists, bool restricted) {
    for (CommandList* list : lists) order.push_back({list, restricted});
  };
  const bool restrictOwn = search == Search::ByKey;
  add({channels, execution}, restrictOwn);
  if (search == Search::ByNameRecord) {
    if (cnc) add({LookAheadList}, false);
    add({TimedWaitList, EventWaitList, ParkedHandleList, ServiceWaitList, HeldCommandList}, false);
    if (cnc) add({ElementWaitList}, false);
    return order;
  }
  if (cnc) add({LookAheadList, ElementWaitList}, restrictOwn);
  if (search == Search::ByNameParameters) {
    add({HeldCommandList}, false);
    add({TimedWaitList, EventWaitList, ParkedHandleList, ServiceWaitList}, true);
    return order;
  }
  add({TimedWaitList, EventWaitList, ParkedHandleList, ServiceWaitList, HeldCommandList}, true);
  return order;
}

// The first command of the order that matches. A match without the kind's channel record
// ends the walk of its list (by key) or the search (by name). Caller holds ExecutiveLock.
template <class Matches>
CommandRecord* FindChannel(int kind, Search search, Matches&& matches) {
  const int16_t owner = OwnerOf(kind);
  for (const SearchList& entry : SearchOrder(kind, search)) {
    if (entry.list == nullptr) continue;
    for (int32_t position = 1;; ++position) {
      CommandRecord* command = CommandPool.ListGetAt(entry.list, position);
      if (command == nullptr) break;
      if (entry.restricted && command->ownerKind != owner) continue;
      if (!matches(command)) continue;
      if (ChannelRecordOf(command, kind) != nullptr) return command;
      if (search != Search::ByKey) return nullptr;
      break;
    }
  }
  return nullptr;
}

// The channel driving head `key`, compared as a signed 16-bit number.
CommandRecord* FindChannelByKey(int kind, int key) {
  const int16_t wanted = static_cast<int16_t>(key);
  return FindChannel(kind, Search::ByKey, [&](const CommandRecord* command) {
    const IsoChannelRecord* channel = ChannelRecordOf(command, kind);
    return channel != nullptr && channel->headNumber == wanted;
  });
}

// The channel running the program path + name (upper-cased); a name too long runs nowhere.
CommandRecord* FindChannelByName(int kind, Search search, std::string_view path,
                                 std::string_view name) {
  const std::string full = std::string(path) + std::string(name);
  return FindChannel(kind, search, [&](const CommandRecord* command) {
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

using Elements = double[kHeadStatusElements];

// Elements 1, 2 and 5-30 of a process record: what it reads of the head alone.
void FillHeadValues(const HeadArea& a, Elements& out) {
  static_assert(kHeadStatusElements >= kHeadValueCount);
  ReadHeadValues(a, out);
}

// Element 31 of the record method, the feed the station shows: the path speed of the
// channel's last node command.
double LastNodeFeed(const IsoChannelRecord& channel) {
  double feed = 0.0;
  for (const ChannelHeadRecord* node = channel.headList; node != nullptr; node = node->next) {
    if (node->headCommand != nullptr) feed = QueryHandleSpeed(node->headCommand);
  }
  return feed;
}

// The process record of a channel; text (kIsoLineChars) gets the line in execution of a CNC
// or lathe channel, empty for a drilling one. Caller holds ExecutiveLock.
void FillProcessRecord(CommandRecord* command, int kind, bool withNodeState, Elements& out,
                       char* text) {
  std::memset(out, 0, sizeof out);
  text[0] = '\0';
  const IsoChannelRecord* channel = ChannelRecordOf(command, kind);
  if (channel == nullptr) return;
  if (kind != 5) {
    int blockNumber = 0, lastM = 0, lastG = 0;
    // A line that cannot be read answers empty text; the counters are the block's.
    (void)(kind == 2 ? GetBlockTextCnc(command, text, &blockNumber, &lastM, &lastG)
                     : GetBlockTextTornio(command, text, &blockNumber, &lastM, &lastG));
    out[0] = blockNumber;
    out[3] = lastM;
    out[4] = lastG;
  }
  if (const HeadArea* a = GetHeadArea(channel->headNumber)) FillHeadValues(*a, out);
  if (withNodeState) out[31] = LastNodeFeed(*channel);
}

// The head record of a CNC or lathe head set up for a program: a process record from the
// head alone.
void FillHeadRecord(const HeadArea& a, Elements& out) {
  std::memset(out, 0, sizeof out);
  out[0] = -1.0;
  FillHeadValues(a, out);
  out[3] = a.lastMCode;
  out[4] = a.lastGCode;
}

// Pieces per minute over the two windows, sampled at most once a second.
double SampleProductionRate(DrillHeadCounters& d, uint32_t now) {
  uint32_t& stamp = d.timeWindow[kDrillRateWindow - 1];
  int32_t& previous = d.counterWindow[kDrillRateWindow - 1];
  if (stamp == 0) {
    previous = d.pieceCounter;
    stamp = now;
    return d.rate;
  }
  const uint32_t elapsed = now - stamp;
  if (static_cast<double>(elapsed) * 0.001 <= 1.0) return d.rate;
  stamp = elapsed;
  previous = d.pieceCounter - previous;
  double pieces = 0.0, ms = 0.0;
  for (int i = 0; i < kDrillRateWindow; ++i) {
    pieces += d.counterWindow[i];
    ms += d.timeWindow[i];
  }
  d.rate = 60.0 * pieces / (ms * 0.001);
  std::copy(d.timeWindow + 1, d.timeWindow + kDrillRateWindow, d.timeWindow);
  std::copy(d.counterWindow + 1, d.counterWindow + kDrillRateWindow, d.counterWindow);
  previous = d.pieceCounter;
  stamp = now;
  return d.rate;
}

// The drilling record of a drilling channel's head. Caller holds ExecutiveLock.
void FillDrillRecord(const IsoChannelRecord& channel, Elements& out) {
  std::memset(out, 0, sizeof out);
  HeadArea* a = GetHeadArea(channel.headNumber);
  if (a != nullptr) {
    DrillHeadCounters& d = a->drillCounters;
    const uint32_t now = win32::CurrentClock().TickCount();
    for (int i = 0; i < 3; ++i) out[i] = d.counters[i];
    if (d.runStartTick != 0) {
      const uint32_t end = d.runStopTick != 0 ? d.runStopTick : now;
      out[3] = static_cast<double>(static_cast<uint32_t>(end - d.runStartTick)) * 0.001;
    }
    out[4] = SampleProductionRate(d, now);
    out[5] = a->speed2;
    out[6] = d.values[0];
    out[7] = d.values[1];
    for (int i = 0; i < 5; ++i) out[8 + i] = d.further[i];
  }
  out[31] = LastNodeFeed(channel);
}

void FillHeadParameters(int kind, int16_t head, Elements& out) {
  if (kind == 2) {
    GetHeadParametersCnc(head, out);
  } else if (kind == 4) {
    GetHeadParametersCopy(head, out);
  } else {
    std::memset(out, 0, sizeof out);
    const HeadArea* a = GetHeadArea(head);
    if (a != nullptr) std::copy_n(a->drillParameters.value, kDrillParameterValues, out);
  }
}

// "PARAMETERS" and "POSITIONS" of a numbered head that exists.
ProcessRecordOutcome HeadRecordAnswer(int kind, int16_t head, bool parameters, std::string* sValue,
                                      bool* valueSet, Elements& elements, int* piError) {
  if (parameters) {
    FillHeadParameters(kind, head, elements);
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
  if (kind == 5) return ProcessRecordOutcome::Done;  // a drilling head reports no positions
  const int16_t filled = kind == 2 ? GetHeadPositionsCnc(channel, elements)
                                   : GetHeadPositionsTornio(channel, elements);
  return filled != 0 ? ProcessRecordOutcome::Done : RefuseRecord(piError, 0);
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
    int iNumberSubSystem, std::string_view sPathProcess, std::string_view sNameProcess,
    std::string_view sNameParameter, std::string* sValue, bool* valueSet,
    double (&elements)[kHeadStatusElements], int* piError) {
  if (piError != nullptr) *piError = 0;
  if (valueSet != nullptr) *valueSet = false;
  const ProcessSubSystem address = DecodeProcessSubSystem(iNumberSubSystem);
  const int kind = address.subSystem;
  if (kind != 2 && kind != 4 && kind != 5) return RefuseRecord(piError, 1);
  std::memset(elements, 0, sizeof elements);
  const std::string name = UpperParameterName(sNameParameter);
  const bool parameters = name == "PARAMETERS";
  const bool positions = name == "POSITIONS";
  const bool line = name == "PROGRAMCOUNTER" || name == "INSTRUCTIONINPROGRESS";
  const int number = address.numbered ? ProcessNumber(sNameProcess) : -1;

  win32::Guard guard(ExecutiveLock());
  if (const HeadArea* area = GetHeadArea(number)) {
    const int16_t head = static_cast<int16_t>(number);
    if (parameters || positions) {
      return HeadRecordAnswer(kind, head, parameters, sValue, valueSet, elements, piError);
    }
    if (kind != 5 && area->initialised == 1) FillHeadRecord(*area, elements);
  }
  if (!line) return RefuseRecord(piError, 6);
  CommandRecord* command =
      address.numbered ? FindChannelByKey(kind, number)
                       : FindChannelByName(kind, Search::ByNameRecord, sPathProcess, sNameProcess);
  if (command == nullptr) return ProcessRecordOutcome::Done;
  if (kind == 5) {
    FillDrillRecord(*ChannelRecordOf(command, kind), elements);
    return ProcessRecordOutcome::Done;
  }
  char text[kIsoLineChars];
  FillProcessRecord(command, kind, true, elements, text);
  if (sValue != nullptr) *sValue = std::string(text, strnlen(text, sizeof text));
  if (valueSet != nullptr) *valueSet = sValue != nullptr;
  return ProcessRecordOutcome::Done;
}

ProcessParametersOutcome GetChannelProcessParameters(const ProcessSubSystem& address,
                                                     std::string_view sPathProcess,
                                                     std::string_view sNameProcess,
                                                     const std::string& name, int iFirstParameter,
                                                     int iLastParameter, int* piNumberValue,
                                                     com::VARIANT* pdVar, int* piError) {
  const bool counter = name == "PROGRAMCOUNTER";
  const bool text = name == "INSTRUCTIONINPROGRESS";
  const bool parameters = name == "PARAMETERS";
  const bool valueP = name == "VALUE_P";
  if (!counter && !text && !parameters && !valueP) return RefuseParameters(pdVar, piError, 6);
  const int kind = address.subSystem;
  if (parameters) {
    if (iFirstParameter < 1 || iLastParameter > kHeadStatusElements)
      return RefuseParameters(pdVar, piError, 5);
  } else if (!valueP && (iFirstParameter != 1 || iLastParameter != 1)) {
    return RefuseParameters(pdVar, piError, 5);
  }

  std::unique_ptr<com::SafeArray> array;
  int count = 1;
  {
    win32::Guard guard(ExecutiveLock());
    if (valueP) {
      // P(first) of the numbered head; a drilling head in library mode counts from 0.
      const HeadArea* area = address.numbered ? GetHeadArea(ProcessNumber(sNameProcess)) : nullptr;
      if (area == nullptr) return RefuseParameters(pdVar, piError, 5);
      const std::span<double> p = HeadParameters(area->headNumber);
      const bool fromZero = kind == 5 && area->drillLibraryMode == 2;
      const long long index = static_cast<long long>(iFirstParameter) - (fromZero ? 0 : 1);
      if (index < 0 || index >= static_cast<long long>(p.size()))
        return RefuseParameters(pdVar, piError, 5);
      array = com::SafeArray::FromDoubles({p[static_cast<size_t>(index)]});
    } else {
      const Search search = parameters ? Search::ByNameParameters : Search::ByNameLine;
      CommandRecord* channel = address.numbered
                                   ? FindChannelByKey(kind, ProcessNumber(sNameProcess))
                                   : FindChannelByName(kind, search, sPathProcess, sNameProcess);
      if (channel == nullptr) return RefuseParameters(pdVar, piError, 5);
      Elements record;
      char line[kIsoLineChars];
      if (!counter) FillProcessRecord(channel, kind, false, record, line);
      if (parameters) {
        count = iLastParameter - iFirstParameter + 1;
        std::vector<double> values(record + iFirstParameter - 1, record + iLastParameter);
        array = com::SafeArray::FromDoubles(values);
      } else if (counter) {
        double index = 0.0;  // a drilling channel keeps no line index
        if (kind == 2) (void)GetBlockNumberCnc(channel, &index);
        if (kind == 4) (void)GetBlockNumberTornio(channel, &index);
        array = com::SafeArray::FromDoubles({index});
      } else {
        std::vector<com::Bstr> texts;
        texts.push_back(com::Bstr::FromCp1252(std::string_view(line, strnlen(line, sizeof line))));
        array = com::SafeArray::FromTexts(std::move(texts));
      }
    }
  }
  if (array == nullptr) return RefuseParameters(pdVar, piError, 5);
  if (pdVar != nullptr) *pdVar = com::VARIANT::Array(std::move(array));
  if (piNumberValue != nullptr) *piNumberValue = count;
  return ProcessParametersOutcome::Done;
}
