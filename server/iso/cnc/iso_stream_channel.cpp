/*
 * Opens a CNC channel that a client feeds with elements instead of a program file, and updates the
 * stream values of the channel opened last. An opening first turns the client's numbers and names
 * into a StreamOpening without touching shared state. It then takes ExecutiveLock and builds the
 * contexts, channel record, head area and command under it. The command goes into
 * ActiveIsoCommand, and the CNC worker is woken, only when all of that is filled in. An update
 * finds the stream through ActiveIsoCommand under the same lock, and copies some values on to the
 * head's motion, tracking and preparation words.
 */
#include "server/iso/cnc/iso_stream_channel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/lock.h"
#include "platform/win32/text.h"
#include "server/config/element_definitions.h"
#include "server/config/expression_evaluator.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/system_elements.h"
#include "server/devicelink/drive_buses.h"
#include "server/devicelink/driver_protocol.h"
#include "server/devicelink/io_points.h"
#include "server/executive/channel_records.h"
#include "server/executive/executive_services.h"
#include "server/executive/global_operations.h"
#include "server/executive/language_runtime.h"
#include "server/executive/real_time_timer.h"
#include "server/executive/worker_threads.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/channel/prepared_block_ring.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/iso/cnc/cnc_motion_words.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_program_start.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/handle_pools.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

constexpr uint32_t kOpenSettleMs = 50;
constexpr int32_t kNoBlockRecord = -69;
constexpr uint8_t kSelectorNegative = 179;
constexpr uint8_t kSelectorPositive = 178;
constexpr int kEtelRequestBytes = 143;
constexpr int kEtelRequestType = 14;

// The names that are programs.
constexpr int kProgramNames[] = {kStreamNameEventA, kStreamNameEventB, kStreamNameEventC,
                                 kStreamNameEventD};

// Changed only under ExecutiveLock. It runs from 1 to 65535 and then starts at 1 again, because
// IsoStreamHandle has just 16 bits for it.
uint32_t g_openedChannels = 0;

// The opening data once checked: a head from 0 to 31 and the lengths m1 and m2 of the two value
// lists, each from 0 to 64.
struct StreamOpening {
  int16_t head = 0;
  uint8_t selector = kSelectorPositive;
  int m1 = 0;
  int m2 = 0;
  std::vector<std::string> names;
};

// RunCncHeadEventProgram later opens the name under the part program path, so it must not carry a
// folder, a drive or a parent step. Two dots in a row are refused anywhere, also in "a..b".
bool SafeProgramName(const std::string& name) {
  return name.find_first_of("\\/:") == std::string::npos && name.find("..") == std::string::npos;
}

// The client's input, checked before anything is allocated; false refuses the opening.
bool CheckOpening(const IsoChannelRequest& request, StreamOpening& o) {
  // Layout of the values: p[1] head selector, p[2] feed, p[3] first count, the first list from
  // p[4], then the second count and the second list. With a first count of 3 the first list is
  // p[4] to p[6], the second count p[7], and the second list starts at p[8].
  const double* p = request.parameters;
  // Must come before the range tests: every comparison with NaN is false, so a NaN would pass them
  // and reach the integer casts.
  for (int i = 1; i <= 4; ++i) {
    if (!std::isfinite(p[i])) return false;
  }
  const double selector = std::trunc(p[1]);
  if (selector > kStreamHeadSelectorMax) return false;
  // The selector counts heads from 1: 1 is head 0 and 32 is head 31. Zero and negative selectors
  // also mean head 0; a negative one differs only in the selector byte. -0.5 truncates to zero and
  // so counts as positive.
  o.head = selector <= 0.0 ? int16_t{0} : static_cast<int16_t>(selector - 1.0);
  o.selector = selector < 0.0 ? kSelectorNegative : kSelectorPositive;
  const double m1 = std::trunc(p[3]);
  if (m1 < 0.0 || m1 > kStreamListValues) return false;
  o.m1 = static_cast<int>(m1);
  if (4 + o.m1 >= kIsoParameterSlots || !std::isfinite(p[4 + o.m1])) return false;
  const double m2 = std::trunc(p[4 + o.m1]);
  if (m2 < 0.0 || m2 > kStreamListValues || 5 + o.m1 + m2 > kIsoParameterSlots) return false;
  o.m2 = static_cast<int>(m2);
  // Covers both lists and the count between them. With both counts at 64 the last value checked is
  // p[132]; later slots are not read by the opening and may hold anything.
  for (int i = 4; i < 5 + o.m1 + o.m2; ++i) {
    if (!std::isfinite(p[i])) return false;
  }
  std::string_view rest = request.names;
  while (!rest.empty()) {
    const size_t cut = rest.find(';');
    const std::string_view piece = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    // An empty piece takes no position, so later names move up: "A;;B" makes B name 2, not name 3.
    // A client cannot leave out a name in the middle this way.
    if (piece.empty()) continue;
    if (o.names.size() >= static_cast<size_t>(kStreamNames)) return false;
    if (piece.size() >= static_cast<size_t>(kStreamNameChars)) return false;
    o.names.emplace_back(piece);
  }
  // Names 3 to 5 are left out because they name digital inputs, where these characters do no harm.
  // A position the client did not fill is not tested.
  for (const int position : kProgramNames) {
    if (static_cast<size_t>(position) <= o.names.size() && !SafeProgramName(o.names[position - 1]))
      return false;
  }
  return true;
}

// The first digital input slot with this point name, -1 when none.
int16_t DigitalInputNamed(const char* name) {
  // Without this an unnamed input would match the first input point whose own name is empty.
  if (name[0] == '\0') return -1;
  for (int slot = 0; slot <= DigitalInputTop && slot < kDigitalPointSlots; ++slot) {
    const IoPointDefinition* point = DigitalInputTable[slot];
    // The comparison respects case and stops at the size of the point's name field, so a name that
    // fills the field without a terminator is not read past its end.
    if (point != nullptr && point->pointKind == static_cast<int16_t>(IoPointKind::DigitalInput) &&
        std::strncmp(point->name, name, sizeof point->name) == 0) {
      return static_cast<int16_t>(slot);
    }
  }
  return -1;
}

// The head's entry of the CNC head table, the first when the head has none.
const HeadSettings* RowOfHead(int16_t head) {
  if (head >= 0 && head < CncHeadCount && head < kMaxHeads && CncHeadTable[head] != nullptr) {
    return CncHeadTable[head];
  }
  // Null when no row is configured; the opening then goes on without a process node and without
  // the row's type and unit.
  return CncHeadCount > 0 ? CncHeadTable[0] : nullptr;
}

// The ETEL module is told of the selector (code 14, one entry); a refusal returns the
// argument record to its pool.
void OfferSelectorToEtel(uint8_t selector) {
  const EtelModuleState& etel = EtelModule();
  if (!etel.loaded || etel.api.IfDriveEtel == nullptr) return;
  ArgumentRecord* argument = ArgumentPool.NewArgument(ArgumentList);
  if (argument == nullptr) return;
  std::memset(argument->data, 0, kEtelRequestBytes);
  // The seven 16-bit words fill bytes 0 to 13, which puts the selector in byte 14, right behind
  // them. The sixth word repeats the request's length, so it must change together with
  // kEtelRequestBytes.
  const int16_t words[] = {14, 0, 0, 0, 0, kEtelRequestBytes, 1};
  std::memcpy(argument->data, words, sizeof words);
  argument->data[14] = selector;
  argument->length = kEtelRequestBytes;
  int16_t answer = 0;
  auto* request = reinterpret_cast<VosDrvCommandRecord*>(argument->data);
  if (etel.api.IfDriveEtel(0, request, kEtelRequestType, &answer) != 0) {
    ArgumentPool.RecycleArgument(ArgumentList, argument);
  }
}

void FillStream(IsoStreamChannel& s, const IsoChannelRequest& request, const StreamOpening& o) {
  const double* p = request.parameters;
  s.clientHead = static_cast<int16_t>(request.head);
  s.firstProfile = 1;
  s.lastBlockRecord = kNoBlockRecord;
  for (size_t i = 0; i < o.names.size(); ++i) {
    win32::CopyText(s.names[i], sizeof s.names[i], o.names[i]);
  }
  s.firstCount = static_cast<int16_t>(o.m1);
  std::copy_n(p + 4, o.m1, s.firstList);
  s.secondCount = static_cast<int16_t>(o.m2);
  // Starts one past the first list's end, since p[4 + m1] holds the second count.
  std::copy_n(p + 5 + o.m1, o.m2, s.secondList);
  // Blocks overwrite these two entries of the second list with their own E and $. The copies let
  // RunCncHeadEventProgram put the opening's values back after events -2 and -3.
  s.savedEngage[0] = s.secondList[kEngageValueE];
  s.savedEngage[1] = s.secondList[kEngageValueDollar];
  for (int k = 0; k < 3; ++k)
    s.forcedInputs[k] = DigitalInputNamed(s.names[kStreamNameInputOn - 1 + k]);
}

void ApplyMode(CommandRecord* command, IsoChannelRecord& channel, IsoStreamChannel& s,
               const IsoChannelRequest& request) {
  // The mode is a set of bits here, so 0x10001 asks for a step start and a restart together. Mode
  // -1, which would have every bit set, has been handled before this call.
  const auto mode = static_cast<uint32_t>(request.mode);
  if ((mode & kStreamStepStart) != 0) {
    command->stepMode = 1;
    command->stepArmed = kStreamStepArmed;
  }
  if ((mode & kStreamDirectEvents1) != 0) channel.directEvent8 = 1;
  if ((mode & kStreamDirectEvents2) != 0) channel.directEvent9 = 1;
  // With the restart bit the request's parameterCount carries the block to restart at, not a
  // number of parameters; 1 asks for no restart.
  if ((mode & kStreamRestart) != 0 && request.parameterCount != 1) {
    s.restartRequest = 1;
    s.restartBlock = request.parameterCount;
  }
}

// Mode -1: stream values 1-15 of the channel opened last.
int16_t UpdateStreamValues(const IsoChannelRequest& request) {
  const double* p = request.parameters;
  win32::Guard guard(ExecutiveLock());
  CommandRecord* command = ActiveIsoCommand.load();
  IsoStreamChannel* s = StreamOf(command);
  // Without an open stream the update does nothing and still answers 0, the same as a successful
  // one.
  if (s == nullptr) return 0;
  // p[0] tells how many values follow: 20 is cut to 15, and zero or less changes nothing.
  const int n = std::min(DoubleToInt32(p[0]), kStreamValues);
  // A separate pass before any store, so that a bad value 9 does not leave values 1 to 8 already
  // changed.
  for (int k = 1; k <= n; ++k) {
    if (!std::isfinite(p[k])) return kStreamRefused;
  }
  const int16_t head = command->cncChannel->headNumber;
  HeadArea* area = GetHeadArea(head);
  CncMotionWords* motion = GetCncMotionWords(head);
  CncStreamTracking* tracking = GetCncStreamTracking(head);
  // Only values 8 and 9 keep their sign; the others are stored as magnitudes. Values 4 and 5 are
  // also multiplied by 1000, so -2.5 is stored as 2500. The value is kept in the stream even when
  // the head has no record to pass it on to.
  for (int k = 1; k <= n; ++k) {
    const double v = p[k];
    const double a = std::fabs(v);
    double& stored = s->values[k];
    switch (k) {
      case 1:
        stored = a;
        s->processOn = 0.0;
        break;
      case 2:
        stored = a;
        if (motion != nullptr) motion->speedCap = a;
        break;
      case 3:
        stored = a;
        if (motion != nullptr) motion->speedPercentage = a;
        break;
      case 4:
      case 5:
        stored = a * 1000.0;
        break;
      case 6:
        stored = a;
        // The stream keeps the number itself while the head gets only a flag: 3 is stored as 3 and
        // sets capInhibit to 1.
        if (motion != nullptr) motion->capInhibit = a != 0.0 ? int16_t{1} : int16_t{0};
        break;
      // Values 8, 9, 12 and 13 together correct the tool radius. Radius 5 with wear 0, percentage
      // 10, reference 100 and current distance 50 gives 4.75.
      case 8:
        stored = v;
        if (tracking != nullptr) tracking->referenceValue = v;
        if (area != nullptr) area->preparation.wear = v;
        break;
      case 9:
        stored = v;
        if (tracking != nullptr) tracking->percentage = v;
        if (area != nullptr) area->preparation.wearPercent = v;
        break;
      case 10:
        stored = a;
        if (tracking != nullptr) tracking->chordLimit = a;
        break;
      case 12:
        stored = a;
        if (tracking != nullptr) tracking->limit = a;
        if (area != nullptr) area->preparation.wearReference = a;
        break;
      case 13:
        stored = a;
        if (tracking != nullptr) tracking->distanceSinceRequest = a;
        if (area != nullptr) area->preparation.wearCurrent = a;
        break;
      case 15:
        stored = a;
        // This setting is not kept per head, so it reaches beyond this stream; the head's own
        // rapid feed is set beside it.
        CncChannelSettings().Rapido = a;
        if (area != nullptr) area->rapidFeed = a;
        break;
      default:
        stored = a;
        break;
    }
  }
  return 0;
}

}  // namespace

int16_t LoadIsoChannelData(CommandRecord** out, const IsoChannelRequest& request) {
  if (out != nullptr) *out = nullptr;
  if (request.parameters == nullptr) return kStreamRefused;
  // Must come before CheckOpening, because an update lays out its values differently: the count in
  // p[0] and the values from p[1].
  if (request.mode == kStreamUpdateMode) return UpdateStreamValues(request);
  StreamOpening o;
  if (!CheckOpening(request, o)) return kStreamRefused;
  const double* p = request.parameters;

  CommandRecord* command = nullptr;
  {
    win32::Guard guard(ExecutiveLock());
    ExecutionContext* context = CreateIsoContextOnHandle(-1);
    if (context == nullptr) return kStreamNoContext;
    // The look-ahead gets its own context on the same handle, marked as sharing it. The opening
    // also goes on without this second context.
    ExecutionContext* companion = CreateIsoContextOnHandle(context->program->fileDescriptor);
    if (companion != nullptr) companion->program->sharesHandle = 1;

    IsoChannelRecord* channel = AllocIsoChannelRecord();
    channel->currentBlock = static_cast<IsoBlockBuffer*>(AllocateBlock(sizeof(IsoBlockBuffer)));
    channel->preparedRing = NewPreparedBlockRing();
    channel->elementRing = AllocIsoElementRing();
    channel->streamChannel =
        static_cast<IsoStreamChannel*>(AllocateBlock(sizeof(IsoStreamChannel)));
    IsoStreamChannel& s = *channel->streamChannel;

    OfferSelectorToEtel(o.selector);

    HeadArea& area = *GetHeadArea(o.head);
    // Read before the flag is set below. An area that another channel already uses keeps its
    // contents and its head kind.
    const bool cleared = area.isoChannelInUse == 0;
    if (cleared) {
      ClearHeadArea(area, o.head, false);
      area.headKind = kHeadKindCnc;
    }
    area.isoChannelInUse = 1;
    // As a program load: no look-ahead queue, the channel's chord settings.
    LoadLookAheadSettingsCnc(o.head);
    area.compensationState = 0;
    std::fill(std::begin(area.compensationWords), std::end(area.compensationWords), 0.0);
    area.preparation.wearSwitch = 1;
    area.preparation.stampInsertedElement = 1;
    area.feed = p[2];

    channel->headNumber = o.head;
    // Holds only when no row is found; otherwise the row's head number replaces it below.
    channel->configuredHead = static_cast<int16_t>(request.head);
    channel->sourceFlag = 0;
    channel->streamFlag = 1;
    // With direct joining, G41 and G42 take their look-ahead depth from the channel settings
    // whatever the block says, and the loop check is off.
    channel->directJoin = 1;
    channel->restartBlock = -1;
    // Never 0 (a bare command handle), also once the count has gone round.
    g_openedChannels = (g_openedChannels & 0xFFFFu) == 0xFFFFu ? 1u : g_openedChannels + 1u;
    channel->openedCount = g_openedChannels;
    FillStream(s, request, o);
    channel->forcedInputIndex = s.forcedInputs[0];

    command = CommandPool.NewCommand(CncChannelList);
    command->handle = AllocHandle(HandleKind::IsoProgram);
    command->ownerKind = kOwnerCncHead;
    command->cncChannel = channel;
    command->programContext = context;
    command->lookAheadContext = companion;
    ApplyMode(command, *channel, s, request);

    const HeadSettings* row = RowOfHead(o.head);
    if (row != nullptr) (void)AddProcessNodeCnc(command, *channel, *row, 1u);
    ReadHeadTablesCnc(command, nullptr);
    if (row != nullptr) {
      channel->configuredHead = row->headNumber;
      area.MachineType = row->type;
      area.configuredUnit = row->inch != 0 ? 1 : 0;
    }
    area.preparation.arcCentreIncremental = 0;
    StartHeadElementStream(o.head, channel);
    ClearCncStreamTracking(o.head);
    area.programStartTick = win32::CurrentClock().TickCount();
    area.programEndTick = 0;
    if ((static_cast<uint32_t>(request.mode) & kStreamHeadRestart) != 0) area.restartState = 1;
    channel->machineGroupMask = MachineGroupsCnc(*channel);

    ForceDigitalInput(s.forcedInputs[0], 1);
    ForceDigitalInput(s.forcedInputs[1], 0);
    ForceDigitalInput(s.forcedInputs[2], 0);

    // Published last, so that neither an update nor the woken worker meets a half-filled channel.
    ActiveIsoCommand.store(command);
    WorkerEvent(WorkerId::CncMachine).Set();
  }
  // Waits after the guard's scope has ended, so other threads can take ExecutiveLock meanwhile.
  win32::SleepOnClock(kOpenSettleMs);
  if (out != nullptr) *out = command;
  return kStreamOpened;
}
