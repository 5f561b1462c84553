// isopath <machine folder> <program> [head]: the toolpath of a part program as the head's
// motion executor sends it, printed one element a line.
//
// The machine folder is copied to a scratch folder first, so that nothing the run writes
// (tables, restart blocks, the event log) reaches the machine. Its settings load as the
// server's start loads them, without bus, driver host or modules; every device request is
// answered done at once (ToolpathDevice), the head's control word gets its run bit, the
// program starts as a client's start does (a drilling program from the drilling library of the
// module folder when the library takes it), and the head kind's block thread runs pass after
// pass until the channel ends. Timed waits pass on a manual clock advanced at once.
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/clock.h"
#include "platform/win32/device.h"
#include "platform/win32/lock.h"
#include "platform/win32/notifier.h"
#include "platform/win32/registry_store.h"
#include "platform/win32/text.h"
#include "platform/win32/win32_api.h"
#include "server/com/drill_list_methods.h"
#include "server/config/axis_definition.h"
#include "server/config/configuration_tables.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/config/system_elements.h"
#include "server/devicelink/driver_link.h"
#include "server/devicelink/fieldbus_modules.h"
#include "server/executive/channel_records.h"
#include "server/executive/command_lifecycle.h"
#include "server/executive/service_signal_thread.h"
#include "server/executive/timed_wait_timer.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_look_ahead.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/iso/dispatch/head_block_step.h"
#include "server/iso/dispatch/head_block_threads.h"
#include "server/iso/drill/drill_program_load.h"
#include "server/iso/lathe/lathe_keyed_texts.h"
#include "server/iso/lathe/lathe_program_load.h"
#include "server/isopath/toolpath_device.h"
#include "server/process/global_settings.h"
#include "server/process/server_process.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"
#include "server/records/execution_context.h"
#include "server/records/record_pools.h"
#include "server/records/server_globals.h"

namespace {

namespace fs = std::filesystem;

constexpr int kExitEnded = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsageError = 2;
constexpr int kExitGivenUp = 3;  // a run that did not end within its bounds
constexpr const char* kDeviceName = "\\\\.\\IsopathDevice0";
constexpr const char kLetters[kHeadAxisLetters + 1] = "XYZABCUVW";
// Bounds of a run that does not end: blocks run (MaxBlocchi of sistema.txt's [Isopath], by
// default 10 million), passes in a row without a block (an endless jump), and passes in a row
// with the channel on a list no pass here serves.
constexpr const char* kMaxBlocksDefault = "10000000";
constexpr int kMaxIdlePasses = 100;
constexpr int kMaxStalledPasses = 1000;

const char* const kUsage =
    "usage: isopath <machine folder> <program> [head]\n"
    "  prints the toolpath of a part program as the head's motion executor sends it\n"
    "  <machine folder>  a machine folder with its registry.reg (machine/ for the sample)\n"
    "  <program>         a name in the head's program folder, or a file path (with a '/')\n"
    "  [head]            cnc, lathe or drill, optionally followed by the head number\n"
    "                    (NumeroTesta); a bare number is a CNC head; default the first CNC head\n";

enum class Kind { Cnc, Lathe, Drill };

struct HeadChoice {
  Kind kind = Kind::Cnc;
  int number = -1;  // -1: the kind's first head
};

std::optional<HeadChoice> ParseHead(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  HeadChoice choice;
  for (const auto& [word, kind] : {std::pair{"cnc", Kind::Cnc}, std::pair{"lathe", Kind::Lathe},
                                   std::pair{"drill", Kind::Drill}}) {
    if (text.rfind(word, 0) == 0) {
      choice.kind = kind;
      text.erase(0, std::strlen(word));
      break;
    }
  }
  if (text.empty()) return choice;
  if (text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  choice.number = std::stoi(text);
  if (choice.number >= kMaxHeads) return std::nullopt;
  return choice;
}

// What the run needs of the chosen head's row, whatever its kind.
struct HeadRow {
  int16_t number = 0;
  int16_t axisAssigned[kHeadAxisLetters] = {};
  int16_t axisKind[kHeadAxisLetters] = {};
  int16_t axisIndex[kHeadAxisLetters] = {};
  IoTriple controlInput{};
  std::string programFolder;
};

template <class Row>
HeadRow RowOf(const Row& row) {
  HeadRow r;
  r.number = row.headNumber;
  for (int s = 0; s < kHeadAxisLetters; ++s) {
    r.axisAssigned[s] = row.axisAssigned[s];
    r.axisKind[s] = row.axisKind[s];
    r.axisIndex[s] = row.axisIndex[s];
  }
  r.controlInput = row.controlInput;
  r.programFolder = std::string(win32::FieldText(row.programFolder, sizeof row.programFolder));
  return r;
}

std::optional<HeadRow> FindRow(const HeadChoice& choice) {
  const auto pick = [&](auto* const* table, int16_t count, auto find) -> std::optional<HeadRow> {
    if (choice.number < 0) {
      if (count <= 0 || table[0] == nullptr) return std::nullopt;
      return RowOf(*table[0]);
    }
    const auto* row = find(static_cast<int16_t>(choice.number));
    if (row == nullptr) return std::nullopt;
    return RowOf(*row);
  };
  switch (choice.kind) {
    case Kind::Cnc:
      return pick(CncHeadTable, CncHeadCount, FindCncHead);
    case Kind::Lathe:
      return pick(LatheHeadTable, LatheHeadCount, FindLatheHead);
    case Kind::Drill:
      return pick(DrillHeadTable, DrillHeadCount, FindDrillHead);
  }
  return std::nullopt;
}

std::string AxisName(const HeadRow& row, int slot) {
  const int index = row.axisIndex[slot];
  if (row.axisKind[slot] == static_cast<int16_t>(HeadAxisKind::Physical) && index >= 0 &&
      index < kAxisTableSlots && AxisTable[index] != nullptr) {
    return std::string(win32::FieldText(AxisTable[index]->name, sizeof AxisTable[index]->name));
  }
  if ((row.axisKind[slot] == static_cast<int16_t>(HeadAxisKind::Abscissa) ||
       row.axisKind[slot] == static_cast<int16_t>(HeadAxisKind::Ordinate)) &&
      index >= 0 && index < kVirtualAxesTableSlots && VirtualAxesTable[index] != nullptr) {
    const VirtualAxisDefinition& pair = *VirtualAxesTable[index];
    return row.axisKind[slot] == static_cast<int16_t>(HeadAxisKind::Abscissa)
               ? std::string(win32::FieldText(pair.abscissaName, sizeof pair.abscissaName))
               : std::string(win32::FieldText(pair.ordinateName, sizeof pair.ordinateName));
  }
  return std::string(1, kLetters[slot]);
}

// ---- the printed toolpath ----

// Six decimals in the C locale; what rounds to zero prints without a sign.
void AppendValue(std::string& out, char prefix1, char prefix2, double value) {
  if (std::fabs(value) < 5e-7) value = 0.0;
  char text[64];
  if (prefix2 != '\0') {
    std::snprintf(text, sizeof text, " %c%c%.6f", prefix1, prefix2, value);
  } else {
    std::snprintf(text, sizeof text, " %c%.6f", prefix1, value);
  }
  out += text;
}

class ToolpathPrinter final : public ToolpathRecorder {
 public:
  ToolpathPrinter(const HeadRow& row, std::string& out) : row_(row), out_(out) {}

  void Follow(const CommandRecord* channel, Kind kind) {
    channel_ = channel;
    kind_ = kind;
  }

  void OnElement(const ToolpathElement& e) override {
    out_ += std::to_string(e.line) + " G" + std::to_string(e.kind);
    AppendAxes(e.end);
    if (e.kind == 2 || e.kind == 3) {
      for (int k = 0; k < 2; ++k) {
        const int slot = e.centreAxis[k] - 1;
        AppendValue(out_, 'C', slot >= 0 && slot < kHeadAxisLetters ? kLetters[slot] : '?',
                    e.centre[k]);
      }
    }
    if (e.kind != 0) AppendValue(out_, 'F', '\0', e.speed);
    out_ += '\n';
  }

  void OnOffsets(const ToolpathOffsets& o) override {
    const IsoChannelRecord* record = Record();
    if (record == nullptr || o.head != record->headNumber) return;
    out_ += std::to_string(CurrentLine(*record)) + " O";
    AppendAxes(o.value);
    out_ += '\n';
  }

  // A digital output (or a forced input) that a program line changed, where it changed among
  // the elements; the head's own state outputs at the run's start and end are left out.
  void OnPoint(ToolpathDevice::Image image, int16_t point, int16_t value) {
    const IsoChannelRecord* record = Record();
    const int32_t line = record != nullptr ? CurrentLine(*record) : 0;
    if (line <= 0) return;
    const bool output = image == ToolpathDevice::Image::DigitalOutput;
    const IoPointDefinition* definition =
        FindIoPoint(output ? ElementKind::DigitalOutput : ElementKind::DigitalInput, point);
    const std::string name =
        definition != nullptr
            ? std::string(win32::FieldText(definition->name, sizeof definition->name))
            : std::to_string(point);
    out_ += std::to_string(line) + (output ? " OUT " : " IN ") + name + " " +
            std::to_string(value) + '\n';
  }

 private:
  void AppendAxes(const double* values) {
    for (int slot = 0; slot < kHeadAxisLetters; ++slot) {
      if (row_.axisAssigned[slot] != 0) AppendValue(out_, kLetters[slot], '\0', values[slot]);
    }
  }
  const IsoChannelRecord* Record() const {
    if (channel_ == nullptr) return nullptr;
    switch (kind_) {
      case Kind::Cnc:
        return channel_->cncChannel;
      case Kind::Lathe:
        return channel_->latheChannel;
      case Kind::Drill:
        return channel_->drillChannel;
    }
    return nullptr;
  }
  int32_t CurrentLine(const IsoChannelRecord& record) const {
    const IsoBlockBuffer* block = record.currentBlock;
    if (block == nullptr) return 0;
    switch (kind_) {
      case Kind::Cnc:
        return block->cnc.lineNumber;
      case Kind::Lathe:
        return block->lathe.lineNumber;
      case Kind::Drill:
        return block->drill.lineNumber;
    }
    return 0;
  }

  const HeadRow& row_;
  std::string& out_;
  const CommandRecord* channel_ = nullptr;
  Kind kind_ = Kind::Cnc;
};

// ---- the event log of the scratch copy ----

uintmax_t FileSize(const std::string& path) {
  std::error_code error;
  const uintmax_t size = fs::file_size(path, error);
  return error ? 0 : size;
}

// The texts of the records appended to the log after byte from, CRs as line ends.
std::vector<std::string> LoggedSince(const std::string& path, uintmax_t from) {
  std::ifstream file(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (from > bytes.size()) from = 0;  // rotated meanwhile
  std::vector<std::string> texts;
  constexpr std::string_view kOpen = "/*\r\n";
  constexpr std::string_view kClose = "\r\n*/\r\n";
  constexpr size_t kStamp = 19;  // "MM/DD/YY hh:mm:ss" and two blanks
  for (size_t at = bytes.find(kOpen, from); at != std::string::npos;) {
    const size_t start = at + kOpen.size() + kStamp;
    const size_t end = bytes.find(kClose, start);
    if (end == std::string::npos || start > end) break;
    std::string text = bytes.substr(start, end - start);
    for (char& c : text) {
      if (c == '\r') c = '\n';
    }
    texts.push_back(text);
    at = bytes.find(kOpen, end + kClose.size());
  }
  return texts;
}

class SilentNotifier final : public win32::Notifier {
 public:
  void MessageBox(const std::string&, const std::string&) override {}
};

// ---- the run ----

// What the wrapped block-thread members saw of the run.
struct RunState {
  const CommandRecord* channel = nullptr;
  const HeadThreadKind* kind = nullptr;
  bool programEnded = false;  // its end block ran, or its file ended without a report
  bool channelEnded = false;  // the channel was ended and recycled
  long blocks = 0;            // block steps run
  bool reported = false;      // the reader reported a line it refused
};
RunState g_run;

int16_t ExecuteBlockObserved(CommandRecord* channel) {
  const int16_t result = g_run.kind->executeBlock(channel);
  if (channel == g_run.channel) ++g_run.blocks;
  if (channel == g_run.channel && result == kBlockStepEnd) {
    const ExecutionContext* context = IsoReadingContext(channel);
    if (context == nullptr || context->nestingLevel == 0) g_run.programEnded = true;
  }
  return result;
}

int16_t ReadNextBlockObserved(CommandRecord* channel, IsoChannelRecord* record) {
  const int16_t read = g_run.kind->readNextBlock(channel, record);
  if (channel != g_run.channel) return read;
  // The reader answers 0 at the end of the file and after a reported error alike; a block it
  // refuses as it gives it (nothing of it moves) is reported then, which sets the channel's
  // error word (its completion's), and the run ends at the read after it. The word, not the
  // log's size: a look at the file on every read was most of this program's system time.
  if (channel->errorWord != 0) g_run.reported = true;
  if (read == 0 && !g_run.reported) g_run.programEnded = true;
  return read;
}

bool EndProcessObserved(CommandRecord* channel, int16_t flag, int16_t reason) {
  const bool recycled = g_run.kind->endProcess(channel, flag, reason);
  if (channel == g_run.channel && recycled) g_run.channelEnded = true;
  return recycled;
}

const char* ListName(const CommandList* list) {
  const std::pair<CommandList* const*, const char*> lists[] = {
      {&ProcessStepList, "ProcessStepList"},
      {&CncChildWaitList, "CncChildWaitList"},
      {&DrillChildWaitList, "DrillChildWaitList"},
      {&LatheChildWaitList, "LatheChildWaitList"},
      {&ElementWaitList, "ElementWaitList"},
      {&HeldCommandList, "HeldCommandList"},
      {&MotionWaitList, "MotionWaitList"},
      {&ServiceWaitList, "ServiceWaitList"},
      {&IoWaitList, "IoWaitList"},
      {&IoWaitList2, "IoWaitList2"},
      {&ServiceRequestWaitList, "ServiceRequestWaitList"},
      {&EventWaitList, "EventWaitList"},
      {&DrillMacroWaitList, "DrillMacroWaitList"},
      {&LatheMacroWaitList, "LatheMacroWaitList"},
  };
  for (const auto& [entry, name] : lists) {
    if (*entry == list) return name;
  }
  return "a list isopath does not serve";
}

// The earliest window end on the timed-wait list, from now; none when the list is empty.
std::optional<uint32_t> NextTimedWait() {
  win32::Guard guard(ExecutiveLock());
  const uint32_t now = win32::CurrentClock().TickCount();
  std::optional<uint32_t> next;
  for (int32_t position = 1;; ++position) {
    const CommandRecord* command = CommandPool.ListGetAt(TimedWaitList, position);
    if (command == nullptr) break;
    const ArgumentRecord* window = command->requestArgument;
    if (window == nullptr) continue;
    const uint32_t left = InsideWindow(*window, now) ? window->endTick - now : 0;
    if (!next.has_value() || left < *next) next = left;
  }
  return next;
}

// What the machine's motion events would do for a channel whose moves all ended: its
// heads' queued motion blocks are taken.
void TakeQueuedMotion(const HeadThreadKind& kind, IsoChannelRecord* record) {
  if (record == nullptr) return;
  for (ChannelHeadRecord* node = record->headList; node != nullptr; node = node->next) {
    CommandRecord* head = node->headCommand;
    if (head != nullptr && head->*kind.queuedMotion != 0) kind.sendMotionBlocks(head);
  }
}

// Why a run did not end, and whether it was given up at one of its bounds.
struct Unended {
  std::string why;
  bool givenUp = false;
};

// Runs the block thread until the channel ends; nothing, or why it did not end.
std::optional<Unended> RunChannel(const HeadThreadKind& observed, CommandRecord* channel,
                                  win32::ManualClock& clock, long maxBlocks) {
  int stalled = 0;
  int idle = 0;
  for (long blocks = 0; g_run.blocks <= maxBlocks;) {
    (void)RunHeadBlockPass(observed);
    if (g_run.channelEnded) return std::nullopt;
    idle = g_run.blocks != blocks ? 0 : idle + 1;
    blocks = g_run.blocks;
    if (idle > kMaxIdlePasses) {
      return Unended{"the program reads on without a block to run (an endless jump?)", true};
    }
    const CommandList* owner = nullptr;
    {
      win32::Guard guard(ExecutiveLock());
      TakeQueuedMotion(observed, channel->*observed.record);
      owner = channel->owner;
    }
    if (owner == LookAheadList) RunLookAheadPass();
    // The device answers every service request at once: a head's dwell ends as it starts.
    WalkServiceWaitList();
    if (const std::optional<uint32_t> wait = NextTimedWait()) {
      clock.Advance(*wait);
      TimedWaitTimerProc();
    }
    if (owner == *observed.channelList || owner == TimedWaitList || owner == LookAheadList) {
      stalled = 0;
    } else if (++stalled > kMaxStalledPasses) {
      return Unended{std::string("the channel waits on ") + ListName(owner) +
                     ", which nothing answers here"};
    }
  }
  return Unended{"the program did not end within " + std::to_string(maxBlocks) + " blocks", true};
}

// A run given up: the channel ends as the block thread ends one, wherever it waits.
void AbandonChannel(const HeadThreadKind& kind, CommandRecord* channel) {
  win32::Guard guard(ExecutiveLock());
  (void)kind.endProcess(channel, 0, 0);
  ForgetIsoFields(channel);
  if (channel->owner != nullptr) RecycleCommand(CommandPool, channel->owner, channel);
}

// libraryRefused: the drilling library refused the program, which then started as text.
int16_t StartProgram(Kind kind, const std::string& path, const std::string& name,
                     int16_t processNumber, CommandRecord** started, bool* libraryRefused) {
  // A drilling start is a CNC start with the library flag (0: a text program).
  DrillProgramStart start;
  start.path = path;
  start.name = name;
  start.processNumber = processNumber;
  switch (kind) {
    case Kind::Cnc:
      return LoadIsoProgramCnc(start, started);
    case Kind::Lathe:
      return LoadIsoProgramTornio(start, started);
    case Kind::Drill: {
      // As the drilling head: the program is the drilling library's (bound from the module
      // folder, PathModuli) when the library takes it; a text program otherwise.
      ReadModuleFolderSetting();
      if (BindDrillLibrary()) {
        start.library = 1;
        const int16_t result = LoadIsoProgramForatrice(start, started);
        if (result != kLoadNotOpened) return result;
        start.library = 0;
        const int16_t text = LoadIsoProgramForatrice(start, started);
        *libraryRefused = text == kLoadStarted;
        return text;
      }
      return LoadIsoProgramForatrice(start, started);
    }
  }
  return kLoadNoHead;
}

const HeadThreadKind& ThreadOf(Kind kind) {
  switch (kind) {
    case Kind::Lathe:
      return LatheThreadKind();
    case Kind::Drill:
      return DrillThreadKind();
    case Kind::Cnc:
      break;
  }
  return CncThreadKind();
}

// The head's run permission: bit 0 of its control input word, as a client's WriteIO sets it.
void GiveRunPermission(const HeadRow& row, ToolpathDevice& device) {
  const IoTriple& input = row.controlInput;
  if (input.assigned == 0 || input.slot < 0 || input.slot >= kDigitalPointSlots) return;
  if (input.kind == static_cast<int16_t>(HeadPointKind::DigitalInput) &&
      DigitalInputTable[input.slot] != nullptr) {
    device.SetPoint(ToolpathDevice::Image::DigitalInput, DigitalInputTable[input.slot]->number, 1);
  } else if (input.kind == static_cast<int16_t>(HeadPointKind::DigitalOutput) &&
             DigitalOutputTable[input.slot] != nullptr) {
    device.SetPoint(ToolpathDevice::Image::DigitalOutput, DigitalOutputTable[input.slot]->number,
                    1);
  }
}

struct Failure {
  std::string why;
};

class Isopath {
 public:
  Isopath(fs::path copy, HeadChoice choice, std::string program)
      : copy_(std::move(copy)), choice_(choice), program_(std::move(program)) {}

  // The toolpath into out; the exit code. Messages go to stderr.
  int Run(std::string& out) {
    win32::SetCurrentClock(&clock_);
    win32::SetCurrentNotifier(&notifier_);
    registry_ = std::make_unique<win32::RegistryStore>(
        (copy_ / "registry.reg").string(),
        [](const std::string& problem) { std::fprintf(stderr, "isopath: %s\n", problem.c_str()); });
    win32::SetCurrentRegistry(registry_.get());
    device_ = std::make_shared<ToolpathDevice>();
    win32::Devices().Register(kDeviceName, device_);
    (void)AllocatorLock();
    int code = kExitFailed;
    if (!LoadGlobalSettings()) {
      std::fprintf(stderr, "isopath: the machine's settings did not load: %s\n",
                   GlobalSetupFailure().c_str());
    } else {
      LoadConfigurationTables();
      InstallServerServices();
      {
        win32::Guard guard(ExecutiveLock());
        InitKeyedTextLists();
      }
      code = RunProgram(out);
      {
        win32::Guard guard(ExecutiveLock());
        FreeKeyedTextLists();
      }
      UninstallServerServices();
      FreeConfigurationTables();
    }
    TeardownGlobalSettings();
    if (DriverDevice().main != kNoHandle) (void)win32::CloseHandle(DriverDevice().main);
    DriverDevice().main = kNoHandle;
    win32::Devices().Unregister(kDeviceName);
    win32::SetCurrentRegistry(nullptr);
    win32::SetCurrentNotifier(nullptr);
    win32::SetCurrentClock(nullptr);
    return code;
  }

 private:
  int RunProgram(std::string& out) {
    const std::optional<HeadRow> found = FindRow(choice_);
    if (!found.has_value()) {
      std::fprintf(stderr, "isopath: the machine has no such head\n");
      return kExitFailed;
    }
    row_ = *found;
    std::string folder = row_.programFolder;
    if (folder.empty() || folder == "-999") folder = Paths().PathPartProgramCNC;
    if (!folder.empty() && folder.back() != '\\') folder += '\\';
    std::string name = program_;
    if (program_.find('/') != std::string::npos) {
      name = fs::path(program_).filename().string();
      if (!CopyProgram(fs::path(program_), HostPathOf(folder))) return kExitFailed;
    }
    const std::string path = folder + name;
    if (!fs::is_regular_file(HostPathOf(path))) {
      std::fprintf(stderr, "isopath: no program %s in %s\n", name.c_str(), folder.c_str());
      return kExitFailed;
    }

    DriverDevice().main = win32::CreateFile(kDeviceName);
    GiveRunPermission(row_, *device_);
    const std::string log = EventLogPath();
    uintmax_t logStart = FileSize(log);

    out = "; isopath " + name + " head " + std::to_string(row_.number) + " axes";
    for (int slot = 0; slot < kHeadAxisLetters; ++slot) {
      if (row_.axisAssigned[slot] != 0) out += " " + AxisName(row_, slot);
    }
    out += '\n';
    ToolpathPrinter printer(row_, out);
    SetToolpathRecorder(&printer);
    device_->ObservePoints([&printer](ToolpathDevice::Image image, int16_t point, int16_t value) {
      printer.OnPoint(image, point, value);
    });

    CommandRecord* channel = nullptr;
    const Kind kind = choice_.kind;
    bool libraryRefused = false;
    const int16_t started = StartProgram(kind, path, name, row_.number, &channel, &libraryRefused);
    // A text program is no drilling list: the library's refusal of it is no message of the run.
    if (libraryRefused) logStart = FileSize(log);
    int code = kExitFailed;
    std::string why;
    if (started != kLoadStarted || channel == nullptr) {
      why = "the program did not start (" + std::to_string(started) + ")";
    } else {
      printer.Follow(channel, kind);
      HeadThreadKind observed = ThreadOf(kind);
      g_run = RunState{channel, &ThreadOf(kind)};
      observed.executeBlock = ExecuteBlockObserved;
      observed.readNextBlock = ReadNextBlockObserved;
      observed.endProcess = EndProcessObserved;
      const long maxBlocks = std::max(
          1, ReadSettingInt32(Paths().FileSistemaTxt, "Isopath", "MaxBlocchi", kMaxBlocksDefault));
      if (const std::optional<Unended> unended = RunChannel(observed, channel, clock_, maxBlocks)) {
        why = unended->why;
        if (unended->givenUp) code = kExitGivenUp;
      } else if (g_run.programEnded) {
        code = kExitEnded;
      }
      if (!g_run.channelEnded) AbandonChannel(*g_run.kind, channel);
    }
    SetToolpathRecorder(nullptr);
    device_->ObservePoints(nullptr);
    for (const std::string& text : LoggedSince(log, logStart)) {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    if (!why.empty()) std::fprintf(stderr, "isopath: %s\n", why.c_str());
    return code;
  }

  static bool CopyProgram(const fs::path& program, const std::string& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    const fs::path target = fs::path(folder) / program.filename();
    if (!fs::copy_file(program, target, fs::copy_options::overwrite_existing, error)) {
      std::fprintf(stderr, "isopath: cannot read the program %s: %s\n", program.c_str(),
                   error.message().c_str());
      return false;
    }
    // Its companion, when one lies beside it.
    std::string stem = program.filename().string();
    stem = stem.substr(0, stem.find('.'));
    const fs::path companion = program.parent_path() / (stem + ".def");
    if (fs::is_regular_file(companion)) {
      (void)fs::copy_file(companion, fs::path(folder) / companion.filename(),
                          fs::copy_options::overwrite_existing, error);
    }
    return true;
  }

  fs::path copy_;
  HeadChoice choice_;
  std::string program_;
  HeadRow row_;
  win32::ManualClock clock_;
  SilentNotifier notifier_;
  std::unique_ptr<win32::RegistryStore> registry_;
  std::shared_ptr<ToolpathDevice> device_;
};

// A scratch folder holding a copy of the machine folder; removed with the object.
class ScratchCopy {
 public:
  explicit ScratchCopy(const fs::path& machine) {
    std::string pattern = (fs::temp_directory_path() / "isopath.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    std::error_code error;
    fs::copy(machine, root_ / "machine", fs::copy_options::recursive, error);
    if (error) {
      why_ = error.message();
      return;
    }
    ok_ = true;
  }
  ~ScratchCopy() {
    std::error_code error;
    if (!root_.empty()) fs::remove_all(root_, error);
  }
  ScratchCopy(const ScratchCopy&) = delete;
  ScratchCopy& operator=(const ScratchCopy&) = delete;
  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }
  fs::path Machine() const { return root_ / "machine"; }

 private:
  fs::path root_;
  bool ok_ = false;
  std::string why_ = "no scratch folder";
};

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C");
  if (argc < 3 || argc > 4) {
    std::fputs(kUsage, stderr);
    return kExitUsageError;
  }
  const std::optional<HeadChoice> choice = ParseHead(argc == 4 ? argv[3] : "");
  if (!choice.has_value()) {
    std::fprintf(stderr, "isopath: \"%s\" names no head\n%s", argv[3], kUsage);
    return kExitUsageError;
  }
  const fs::path machine = argv[1];
  if (!fs::is_regular_file(machine / "registry.reg")) {
    std::fprintf(stderr, "isopath: %s is no machine folder (no registry.reg)\n%s", argv[1], kUsage);
    return kExitUsageError;
  }
  ScratchCopy copy(machine);
  if (!copy.Ok()) {
    std::fprintf(stderr, "isopath: cannot copy %s: %s\n", argv[1], copy.Why().c_str());
    return kExitFailed;
  }
  std::string program = argv[2];
  if (program.find('/') != std::string::npos) program = fs::absolute(program).string();
  std::string out;
  Isopath run(copy.Machine(), *choice, program);
  const int code = run.Run(out);
  std::fputs(out.c_str(), stdout);
  return code;
}
