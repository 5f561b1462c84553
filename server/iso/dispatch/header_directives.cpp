/*
 * Carries out the directive lines of ISO programs on CNC, drilling and lathe channels: starting
 * named PLC programs, loading further ISO programs, waiting for them to end and, on CNC alone,
 * reloading tables and building the channel's set of heads. One set of functions serves the three
 * kinds through DirectiveKind, which holds the member pointers and functions that differ. Control
 * passes from the public entry points to ExecuteText, which parses the line and picks the handler.
 * PLC and ISO clear the done bit of the run they start and WAIT consumes such bits, so these
 * directives share PendingDoneBits and IsoWaitWords()[1]. A configuration block spans several
 * lines, and its progress is kept on the channel record between calls.
 */
#include "server/iso/dispatch/header_directives.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "platform/win32/text.h"
#include "server/config/element_definitions.h"
#include "server/config/head_areas.h"
#include "server/config/head_key_reader.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/config/system_elements.h"
#include "server/executive/channel_records.h"
#include "server/executive/event_signals.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/channel/iso_program_context.h"
#include "server/iso/cnc/cnc_channel_end.h"
#include "server/iso/cnc/cnc_macros.h"
#include "server/iso/cnc/cnc_motion_executor.h"
#include "server/iso/cnc/cnc_program_load.h"
#include "server/iso/drill/drill_macros.h"
#include "server/iso/drill/drill_program_load.h"
#include "server/iso/heads/cnc_head_error_report.h"
#include "server/iso/heads/head_block_motion.h"
#include "server/iso/heads/head_control_word.h"
#include "server/iso/heads/head_tables.h"
#include "server/iso/lathe/lathe_program_load.h"
#include "server/records/command_lists.h"
#include "server/records/command_record.h"
#include "server/records/general_parameters.h"
#include "server/records/pool_memory.h"
#include "server/records/record_pools.h"

namespace {

bool IsWordCharacter(char c) {
  // The cast matters: isalnum is undefined for a negative char, which an accented letter can be.
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

std::string Upper(std::string_view text) { return win32::ToUpperAscii(text); }

// The text before the first '%' and the text after it (empty when there is none).
std::pair<std::string, std::string> SplitAtPercent(const std::string& value) {
  // "P10%WAIT" gives "P10" and "WAIT"; only the first '%' splits, so later ones stay in the second
  // part.
  const size_t at = value.find('%');
  if (at == std::string::npos) return {value, std::string()};
  return {value.substr(0, at), value.substr(at + 1)};
}

// The value up to the first ';'.
std::string_view UpToSemicolon(std::string_view value) { return value.substr(0, value.find(';')); }

// The mask keeps the shift within the 32 bits of the word; head 3 gives 0x8.
uint32_t HeadBit(int16_t head) { return 1u << (static_cast<uint32_t>(head) & 31u); }

// ---- the head kinds ----

// A configured process: its row's name, number and program folder.
struct ProcessRow {
  // The name and folder are views rather than copies, so a ProcessRow must not be kept longer than
  // the table row it was made from.
  std::string_view name;
  int16_t headNumber = 0;
  std::string_view folder;
};

template <class Row>
std::optional<ProcessRow> RowOf(Row* const* table, int16_t count, int k) {
  // Callers scan up to kMaxHeads whatever the configured count is, so rows past the count and null
  // entries are turned away here, before the dereference.
  if (k < 0 || k >= count || k >= kMaxHeads || table[k] == nullptr) return std::nullopt;
  const Row& row = *table[k];
  return ProcessRow{win32::FieldText(row.processName, sizeof row.processName), row.headNumber,
                    win32::FieldText(row.programFolder, sizeof row.programFolder)};
}

// What differs between the CNC, drilling and lathe members; the directives are one.
struct DirectiveKind {
  // How a command reaches the channel record of this kind; ExecuteText refuses a command where
  // this pointer is null.
  IsoChannelRecord* CommandRecord::*channel;
  std::string_view (*blockText)(const IsoBlockBuffer& buffer);
  int16_t& (*waitWord)(IsoBlockBuffer& buffer);  // the block's rWithoutValue
  int16_t (*sendMotion)(CommandRecord* channel);
  // kMacroNamedBeside or kMacroNamedWaited; kMacroQueued when it runs.
  int16_t (*runNamed)(CommandRecord* channel, int16_t mode, const std::string& name);
  int16_t (*load)(const CncProgramStart& start, CommandRecord** started);
  std::optional<ProcessRow> (*row)(int k);
  int16_t (*processHead)(int row);  // -1: it has ended
  ChannelSettings& (*settings)();
  const char* lastChosenProgram;  // the ISO program part that means the last chosen one
  bool cncDirectives;             // FILE_* and the configuration block
};

// Passing the block member as a template argument yields a plain function for each kind, which is
// what the function pointers in DirectiveKind need; WaitWordOf does the same.
template <class Block, Block IsoBlockBuffer::*member>
std::string_view TextOf(const IsoBlockBuffer& buffer) {
  const Block& block = buffer.*member;
  return win32::FieldText(block.text, sizeof block.text);
}

template <class Block, Block IsoBlockBuffer::*member>
int16_t& WaitWordOf(IsoBlockBuffer& buffer) {
  return (buffer.*member).rWithoutValue;
}

IsoBlockBuffer* CurrentBuffer(const DirectiveKind& k, CommandRecord* channel) {
  return (channel->*k.channel)->currentBlock;
}

// ---- the processes of the rows ----

int RowByName(const DirectiveKind& k, std::string_view name) {
  const std::string wanted = Upper(name);
  // An empty name is refused up front, otherwise it would match a row whose name is blank. Among
  // rows with the same name the lowest index wins, and case is ignored.
  if (wanted.empty()) return -1;
  for (int row = 0; row < kMaxHeads; ++row) {
    const std::optional<ProcessRow> process = k.row(row);
    if (process && Upper(process->name) == wanted) return row;
  }
  return -1;
}

// The head's motion sent before a directive that waits: -999 while it is going out.
int16_t SendMotionFirst(const DirectiveKind& k, CommandRecord* channel) {
  const int16_t sent = k.sendMotion(channel);
  // A retry runs the whole directive again from its start, so callers must make this call before
  // they change anything that lasts.
  if (sent == kStepWait) {
    if (IsoBlockBuffer* buffer = CurrentBuffer(k, channel)) k.waitWord(*buffer) = 1;
    // Replaces the raised count that ExecuteText set on entry.
    channel->stepCounter = 0;
    return kDirectiveRetry;
  }
  return sent < 0 ? kDirectiveError : kDirectiveDone;
}

// ---- PLC, ISO, WAIT ----

int16_t RunPlc(const DirectiveKind& k, CommandRecord* channel, const std::string& value) {
  const auto [name, option] = SplitAtPercent(value);
  const int16_t head = (channel->*k.channel)->headNumber;
  // Any option other than WAIT, even a misspelt one, takes the path that starts the program beside
  // the channel and goes straight on to the next block.
  if (Upper(option) != "WAIT") {
    // The done bit below is cleared only once the start has succeeded, so a failed start leaves
    // the bit of an earlier run as it was.
    if (k.runNamed(channel, kMacroNamedBeside, name) != kMacroQueued) return kDirectiveError;
    PendingDoneBits &= ~HeadBit(head);  // a WAIT=PLC now waits for this run
    return kDirectiveDone;
  }
  // The waiting form sends the pending motion first, and on a retry nothing has been started yet,
  // so the named program is not launched twice.
  const int16_t sent = SendMotionFirst(k, channel);
  if (sent != kDirectiveDone) return sent;
  return k.runNamed(channel, kMacroH, name) == kMacroQueued ? kDirectiveDone : kDirectiveError;
}

bool IsNumber(std::string_view text) {
  // One sign is allowed and at least one digit must follow: "-3" and "+12" pass, while "-", "3.5"
  // and an empty text do not.
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

std::string WithSeparator(std::string folder) {
  // An empty folder stays empty instead of becoming a lone backslash, because IsoProgramPath tests
  // for empty to fall back on the default folder.
  if (!folder.empty() && folder.back() != '\\') folder += '\\';
  return folder;
}

// Folder and program of an ISO directive; false when the kind's keyword (ISOCNC ...) finds no
// last-chosen program.
bool IsoProgramPath(const DirectiveKind& k, const std::string& program, const std::string& process,
                    int row, std::string& folder, std::string& name) {
  name = program;
  // The process was given as a number that names no row, so there is no row folder to take and the
  // default one is used.
  if (row < 0) {
    folder = Paths().PathPartProgramCNC;
    return true;
  }
  // Only the program's side is upper-cased, so the lastChosenProgram constants must be written in
  // capitals.
  if (Upper(program) != k.lastChosenProgram) {
    folder = WithSeparator(std::string(k.row(row)->folder));
    if (folder.empty()) folder = Paths().PathPartProgramCNC;
    return true;
  }
  // One character more than a path may have, so that a longer one shows.
  const std::string chosen =
      ReadSettingRaw(Paths().PathSistema + kLastChosenFile, process, kLastChosenKey, "-999",
                     static_cast<uint32_t>(kIsoPathMax) + 2);
  // "-999" is the default passed to the read above, so it shows that the key is absent.
  if (chosen.empty() || chosen == "-999" || chosen.size() > static_cast<size_t>(kIsoPathMax)) {
    return false;
  }
  const size_t slash = chosen.rfind('\\');
  // The backslash stays with the folder so that folder + name rebuilds the chosen path:
  // "D:\PRG\A1" splits into "D:\PRG\" and "A1".
  folder = slash == std::string::npos ? std::string() : chosen.substr(0, slash + 1);
  name = slash == std::string::npos ? chosen : chosen.substr(slash + 1);
  return true;
}

int16_t RunIso(const DirectiveKind& k, const std::string& value) {
  const auto [program, process] = SplitAtPercent(value);
  // Both parts are required: "A1%2" can run, whereas "A1" alone or "%2" is an error.
  if (process.empty() || program.empty()) return kDirectiveError;
  const int row = RowByName(k, process);
  // Neither a process's name nor a number: no process (it would read as process 0).
  if (row < 0 && !IsNumber(process)) return kDirectiveError;
  const int16_t processNumber = row >= 0 ? k.row(row)->headNumber : SettingToInt16(process);
  std::string folder;
  std::string name;
  if (!IsoProgramPath(k, program, process, row, folder, name)) return kDirectiveError;
  std::string path = folder + name;
  CncProgramStart start;
  start.startDepth = 1;
  start.processNumber = processNumber;
  CommandRecord* started = nullptr;
  // The first attempt uses the path as written and the second appends the configured extension to
  // both path and name. Any failed load leads to the second attempt, so with an extension of
  // ".ISO" the program "A1" is tried as "A1" and then as "A1.ISO".
  for (int attempt = 0; attempt < 2 && started == nullptr; ++attempt) {
    if (attempt == 1) {
      const ChannelSettings& settings = k.settings();
      const std::string extension(win32::FieldText(settings.EstensioneNomeFileProgrammi,
                                                   sizeof settings.EstensioneNomeFileProgrammi));
      path += extension;
      name += extension;
    }
    start.path = path;
    start.name = name;
    // Whatever a failed load left in started is dropped, since the loop condition and the check
    // after it both rely on null meaning that nothing runs.
    if (k.load(start, &started) != kLoadStarted) started = nullptr;
  }
  if (started == nullptr) return kDirectiveError;
  // A WAIT on that process now waits for this run.
  IsoWaitWords()[1] &= ~HeadBit((started->*k.channel)->headNumber);
  return kDirectiveDone;
}

int16_t RunWait(const DirectiveKind& k, CommandRecord* channel, const std::string& value) {
  // Sent before the names are read, so even a WAIT with an empty list first puts the head's motion
  // out.
  const int16_t sent = SendMotionFirst(k, channel);
  if (sent != kDirectiveDone) return sent;
  uint32_t heads = 0;
  uint32_t plc = 0;
  size_t from = 0;
  // Stepping past the separator ends the loop: for "A%B", of size 3, from takes the values 0, 2
  // and 4. With no further '%' the npos result is cut down to the size.
  while (from <= value.size()) {
    const size_t to = std::min(value.find('%', from), value.size());
    const std::string name = value.substr(from, to - from);
    from = to + 1;
    // Empty names, as in "A%%B" or after a trailing '%', are passed over.
    if (name.empty()) continue;
    // PLC is taken as a keyword before the process names are searched, and stands for the run
    // started on this channel's own head.
    if (Upper(name) == "PLC") {
      plc |= HeadBit((channel->*k.channel)->headNumber);
      continue;
    }
    const int row = RowByName(k, name);
    // An unknown name fails the whole directive while the masks are still local, so no done bit
    // has been consumed and no wait has been set.
    if (row < 0) return kDirectiveError;
    const int16_t head = k.processHead(row);
    if (head >= 0) heads |= HeadBit(head);
  }
  // What has ended already is consumed; the rest is waited for.
  uint32_t& headsDone = IsoWaitWords()[1];
  // Must be worked out before the done bits are cleared. With heads 0x6 and headsDone 0x2, the
  // wait is for 0x4 and headsDone becomes 0; the PLC pair below follows the same pattern.
  const uint32_t waitHeads = heads & ~headsDone;
  headsDone &= ~heads;
  const uint32_t waitPlc = plc & ~PendingDoneBits;
  PendingDoneBits &= ~plc;
  // Both wait words are written before the move, so the command already carries what it waits for
  // when it enters EventWaitList.
  channel->secondWaitWord = waitHeads;
  channel->awaitedDoneBits = waitPlc;
  // With nothing left to wait for, the channel keeps its place in its list and goes on.
  if ((waitHeads | waitPlc) != 0 && channel->owner != nullptr && EventWaitList != nullptr) {
    // Saved ahead of the move, while owner still names the list the channel must come back to.
    channel->returnList = channel->owner;
    CommandPool.MoveCommand(channel->owner, EventWaitList, channel);
  }
  return kDirectiveDone;
}

// ---- FILE_ ----

int16_t ReloadTable(CommandRecord* channel, std::string_view keyword, const std::string& path) {
  IsoChannelRecord& record = *channel->cncChannel;
  // The path is checked against the configured head before any table or selection changes, so a
  // refused path leaves the channel as it was.
  if (!CncTablePathPermitted(path, FindCncHead(record.configuredHead))) return kDirectiveError;
  HeadArea* area = GetHeadArea(record.headNumber);
  if (keyword == "FILE_ORIGINE") {
    ReadOriginCountCnc(channel, path);
    // The selected origin belonged to the table just replaced, so the selection is reset rather
    // than left pointing into the new one. The tool branch does the same for the tool in the
    // spindle, with -1 as its row.
    if (area != nullptr) area->activeOrigin = area->activeOriginRow = 0;
  } else if (keyword == "FILE_TOOL") {
    ReadToolCountCnc(channel, path);
    if (area != nullptr) {
      area->toolInSpindle = 0;
      area->toolInSpindleRow = -1;
    }
  } else if (keyword == "FILE_CORREZIONI") {
    ReadCorrectorCountCnc(channel, path);
  } else if (keyword == "FILE_PARAMETRI") {
    ReadSlotParamsCnc(channel, path);
  } else {
    // Reached for FILE_FUNZIONI_MG, the one remaining name in IsTableKeyword. A keyword added
    // there without a branch here would be loaded as this table.
    ReadSlotGmCnc(channel, path);
  }
  return kDirectiveDone;
}

bool IsTableKeyword(std::string_view keyword) {
  for (const char* k :
       {"FILE_ORIGINE", "FILE_TOOL", "FILE_CORREZIONI", "FILE_PARAMETRI", "FILE_FUNZIONI_MG"}) {
    if (keyword == k) return true;
  }
  return false;
}

// ---- the configuration block ----

void FreeConfigurationRows(IsoChannelRecord& record) {
  // The loop variable is a reference to the pointer, so setting it to null reaches the record
  // itself; a second call then finds no stale pointer, and MatchRow sees the row as absent.
  for (HeadSettings*& row : record.configurationRows) {
    ReleaseBlock(row);
    row = nullptr;
  }
}

// The leading run of capital letters and digits.
std::string ElementName(std::string_view value) {
  // Unlike IsWordCharacter, the test here stops at an underscore: "x1;axis" gives "X1" and "AX_2"
  // gives "AX".
  const std::string upper = Upper(value);
  size_t n = 0;
  while (n < upper.size() && std::isalnum(static_cast<unsigned char>(upper[n])) != 0) ++n;
  return upper.substr(0, n);
}

// A point named by the value (up to ';') among the tables of the kinds, in order.
bool StorePoint(std::string_view value, std::initializer_list<ElementKind> kinds, IoTriple& field) {
  const std::string name(UpToSemicolon(value));
  // The order of kinds decides when one name exists in several tables, and the field is written
  // only on a match.
  for (ElementKind kind : kinds) {
    const int slot = FindIoPointSlot(kind, name);
    if (slot < 0) continue;
    // The point kind codes are 1 for digital input, 2 for digital output, 3 for analog input and 4
    // for the analog output, the last kind the callers pass.
    const int16_t pointKind = kind == ElementKind::DigitalInput    ? 1
                              : kind == ElementKind::DigitalOutput ? 2
                              : kind == ElementKind::AnalogInput   ? 3
                                                                   : 4;
    field = IoTriple{1, pointKind, static_cast<int16_t>(slot)};
    return true;
  }
  return false;
}

// The value of the key (the part after "<prefix>_") into the row; false when the key is none
// of the row's or its value names nothing.
bool StoreConfigurationValue(std::string_view name, std::string_view value, HeadSettings& row) {
  // The position in this list is the subscript into the row's axis arrays, X being 0 and W 8, so
  // the order must stay in step with them.
  static constexpr const char* kAxes[] = {"X", "Y", "Z", "A", "B", "C", "U", "V", "W"};
  for (int letter = 0; letter < kHeadAxisLetters; ++letter) {
    if (name != kAxes[letter]) continue;
    const AxisNameMatch match = FindAxisName(ElementName(value));
    if (match.kind == AxisNameKind::None) return false;
    row.axisAssigned[letter] = 1;
    row.axisKind[letter] = static_cast<int16_t>(match.kind);
    row.axisIndex[letter] = static_cast<int16_t>(match.index);
    ++row.axisCount;
    return true;
  }
  if (name == "MANDRINO") {
    const int spindle = FindSpindleIndex(ElementName(value));
    // An unknown spindle leaves before the row is touched.
    if (spindle < 0) return false;
    row.spindle = IoTriple{1, kHeadSpindleKind, static_cast<int16_t>(spindle)};
    // Cleared first, so that a servo axis from an earlier MANDRINO line does not survive when the
    // new spindle has none.
    row.spindleServoAxis = IoTriple{};
    if (const std::optional<int> servo = SpindleServoAxis(spindle)) {
      row.spindleServoAxis =
          IoTriple{1, static_cast<int16_t>(HeadAxisKind::Physical), static_cast<int16_t>(*servo)};
    }
    return true;
  }
  const std::initializer_list<ElementKind> digital = {ElementKind::DigitalOutput,
                                                      ElementKind::DigitalInput};
  const struct {
    const char* name;
    IoTriple HeadSettings::*field;
  } points[] = {
      {"REFRIGERANTEPRIMARIO", &HeadSettings::primaryCoolant},
      {"REFRIGERANTESECONDARIO", &HeadSettings::secondaryCoolant},
      {"OUTPUTDIGITALECICLOFISSO", &HeadSettings::fixedCycleOutput},
      {"INPUTDIGITALECICLOFISSO", &HeadSettings::fixedCycleInput},
      {"OUTPUTDIGITALECONTROLLO", &HeadSettings::controlOutput},
      {"INPUTDIGITALECONTROLLO", &HeadSettings::controlInput},
  };
  for (const auto& point : points) {
    if (name == point.name) return StorePoint(value, digital, row.*point.field);
  }
  if (name == "OUTPUTANALOGICOCICLOFISSO") {
    return StorePoint(value, {ElementKind::AnalogOutput}, row.fixedCycleAnalogOutput);
  }
  if (name == "INPUTANALOGICOCICLOFISSO") {
    return StorePoint(value, {ElementKind::AnalogInput}, row.fixedCycleAnalogInput);
  }
  if (name == "NUMEROTESTA") {
    row.headNumber = SettingToInt16(UpToSemicolon(value));
    return true;
  }
  if (name == "NUMEROBITCONTROLLO") {
    row.controlBitCount = SettingToInt16(UpToSemicolon(value));
    return true;
  }
  if (name == "CHIAVEINPUTCONTROLLO") {
    const std::string_view key = UpToSemicolon(value);
    // Longer than the row keeps: it would name another input.
    if (key.size() > kConfigurationKeyTextMax || key.size() >= sizeof row.controlInputKey) {
      return false;
    }
    win32::CopyText(row.controlInputKey, sizeof row.controlInputKey, key);
    return true;
  }
  return false;
}

// The line's key for row n (BASE_ for row 0, TESTA<n>_ after): stored into that row, which
// is created when it is not there yet.
bool MatchRow(IsoChannelRecord& record, int n, std::string_view key, std::string_view value) {
  // The prefix contains the row number and the underscore, so "TESTA1_" cannot match a key that
  // begins with "TESTA12_".
  const std::string prefix = n == 0 ? std::string("BASE_") : "TESTA" + std::to_string(n) + "_";
  if (key.substr(0, prefix.size()) != prefix) return false;
  // Values are stored into a local copy, and the record changes only after the value is accepted.
  // A refused line therefore neither alters an existing row nor creates an empty one.
  HeadSettings row{};
  if (record.configurationRows[n] != nullptr) row = *record.configurationRows[n];
  if (!StoreConfigurationValue(key.substr(prefix.size()), value, row)) return false;
  // Allocated on the first accepted value, which lets a null pointer mean that the row has no line
  // yet; ConfigurationLine decides on that.
  if (record.configurationRows[n] == nullptr) {
    record.configurationRows[n] = static_cast<HeadSettings*>(AllocateBlock(sizeof(HeadSettings)));
  }
  *record.configurationRows[n] = row;
  return true;
}

int16_t FailConfiguration(CommandRecord* channel) {
  ReportBadInstructionCnc(channel);
  IsoChannelRecord& record = *channel->cncChannel;
  // Closing the block here makes the lines that follow read as ordinary directives again, and the
  // half-built rows are freed with it.
  record.configurationOpen = 0;
  record.configurationRow = 0;
  FreeConfigurationRows(record);
  return kDirectiveError;
}

// The block's rows become the channel's processes (bits 1, 2, 4 ... in row order).
int16_t FinishConfiguration(CommandRecord* channel) {
  IsoChannelRecord& record = *channel->cncChannel;
  int count = record.configurationRow;
  // configurationRow is the index of the row being filled, so that row is counted only if it
  // exists. With BASE_ and TESTA1_ lines read the index is 1 and the count 2; an empty block gives
  // 0 and leaves the channel without processes.
  if (count < kConfigurationRows && record.configurationRows[count] != nullptr) ++count;
  record.configurationOpen = 0;
  ReleaseProcessCommandsCnc(record);
  for (ChannelHeadRecord* node = record.headList; node != nullptr;) {
    // The link is read before the node that holds it is released.
    ChannelHeadRecord* next = node->next;
    ReleaseBlock(node);
    node = next;
  }
  // The list is emptied and both child masks are zeroed before nodes are added, so no bit of the
  // old processes is carried over to the new ones.
  record.headList = nullptr;
  record.allChildrenBits = 0;
  record.doneChildrenBits = 0;
  for (int i = 0; i < count; ++i) {
    if (record.configurationRows[i] == nullptr) continue;
    (void)AddProcessNodeCnc(channel, record, *record.configurationRows[i], 1u << i);
  }
  // Recomputed last, once the new process nodes are in place.
  record.machineGroupMask = MachineGroupsCnc(record);
  return kDirectiveDone;
}

int16_t ConfigurationLine(CommandRecord* channel, const std::string& text) {
  IsoChannelRecord& record = *channel->cncChannel;
  size_t keyLength = 0;
  while (keyLength < text.size() && IsWordCharacter(text[keyLength])) ++keyLength;
  // Key and prefix are compared in capitals, so lines may be written in either case, while the
  // value keeps its own.
  const std::string key = Upper(text.substr(0, keyLength));
  if (key == "FINE_CONFIGURA_TESTE_CNC") return FinishConfiguration(channel);
  // The character after the key is skipped as the separator, whatever it is; a key that fills the
  // whole line has an empty value.
  const std::string_view value =
      keyLength < text.size() ? std::string_view(text).substr(keyLength + 1) : std::string_view();
  // Rows are filled in order and the index only moves forward. After BASE_X, a TESTA1_X line fails
  // for row 0, finds that row 0 exists, moves the index to 1 and is then stored by the loop below.
  if (record.configurationRow == 0) {
    if (MatchRow(record, 0, key, value)) return kDirectiveDone;
    // A block has to begin with a BASE_ line that is accepted; a bad first line ends it.
    if (record.configurationRows[0] == nullptr) return FailConfiguration(channel);
    record.configurationRow = 1;
  }
  while (record.configurationRow < kConfigurationRows) {
    const int n = record.configurationRow;
    if (MatchRow(record, n, key, value)) return kDirectiveDone;
    // A row without lines cannot be skipped, so TESTA2_ before any TESTA1_ line fails. A bad value
    // in an existing row moves the index on to the empty row after it and stops here too.
    if (record.configurationRows[n] == nullptr) break;
    ++record.configurationRow;
  }
  return FailConfiguration(channel);
}

}  // namespace

bool ParseHeaderDirective(std::string_view text, HeaderDirective& directive) {
  directive = HeaderDirective{};
  // The limit applies to the raw text, with its blanks still counted.
  if (text.size() > kDirectiveTextMax) return false;
  std::string clean;
  for (char c : text) {
    // Blanks are dropped everywhere, not just around '=', so "ISO = A 1 % 2" reads as "ISO=A1%2"
    // and a name cannot keep its spaces.
    if (c != ' ' && c != '\t') clean.push_back(c);
  }
  size_t keyLength = 0;
  while (keyLength < clean.size() && IsWordCharacter(clean[keyLength])) ++keyLength;
  if (keyLength > kDirectiveKeywordMax) return false;
  directive.keyword = Upper(clean.substr(0, keyLength));
  // Text without '=' still parses and returns true with assigned unset; false is returned just for
  // a line or keyword that is too long.
  directive.assigned = keyLength < clean.size() && clean[keyLength] == '=';
  if (directive.assigned) {
    const std::string rest = clean.substr(keyLength + 1);
    directive.value = rest.substr(0, rest.find_first_of("\r\n"));
  }
  return true;
}

namespace {

int16_t RunNamedCnc(CommandRecord* channel, int16_t mode, const std::string& name) {
  return RunNamedProgramCnc(channel, mode, name);
}

// The drilling and lathe runners upper-case the name in place.
template <int16_t (*run)(CommandRecord*, int16_t, char*)>
int16_t RunNamedCopy(CommandRecord* channel, int16_t mode, const std::string& name) {
  // A private copy, so the change made by the runner does not reach the caller's const name.
  std::string copy = name;
  return run(channel, mode, copy.data());
}

int16_t LoadCnc(const CncProgramStart& start, CommandRecord** started) {
  return LoadIsoProgramCnc(start, started);
}

// ISO text from its first line (not the drilling library).
int16_t LoadForatrice(const CncProgramStart& start, CommandRecord** started) {
  DrillProgramStart drill;
  // Assigns only the part shared with CncProgramStart; the drilling fields keep their defaults,
  // apart from library set below.
  static_cast<CncProgramStart&>(drill) = start;
  drill.library = 0;
  return LoadIsoProgramForatrice(drill, started);
}

int16_t LoadTornio(const CncProgramStart& start, CommandRecord** started) {
  return LoadIsoProgramTornio(start, started);
}

std::optional<ProcessRow> CncRow(int k) { return RowOf(CncHeadTable, CncHeadCount, k); }
std::optional<ProcessRow> DrillRow(int k) { return RowOf(DrillHeadTable, DrillHeadCount, k); }
std::optional<ProcessRow> LatheRow(int k) { return RowOf(LatheHeadTable, LatheHeadCount, k); }

// The initialisers are positional and must follow the order of the fields in DirectiveKind, here
// and in the two tables below.
const DirectiveKind kCnc{&CommandRecord::cncChannel,
                         TextOf<IsoBlock, &IsoBlockBuffer::cnc>,
                         WaitWordOf<IsoBlock, &IsoBlockBuffer::cnc>,
                         SendCncBlockMotion,
                         RunNamedCnc,
                         LoadCnc,
                         CncRow,
                         ProcessHeadCnc,
                         CncChannelSettings,
                         "ISOCNC",
                         true};

// With cncDirectives false, FILE_ and CONFIGURA_TESTE_CNC lines count as unknown on this kind and
// on the lathe, and are passed over without an error.
const DirectiveKind kForatrice{&CommandRecord::drillChannel,
                               TextOf<IsoBlockForatrice, &IsoBlockBuffer::drill>,
                               WaitWordOf<IsoBlockForatrice, &IsoBlockBuffer::drill>,
                               SendDrillBlockMotion,
                               RunNamedCopy<RunNamedProgramForatrice>,
                               LoadForatrice,
                               DrillRow,
                               ProcessHeadForatrice,
                               DrillChannelSettings,
                               "ISOFORATRICE",
                               false};

const DirectiveKind kTornio{&CommandRecord::latheChannel,
                            TextOf<IsoBlockTornio, &IsoBlockBuffer::lathe>,
                            WaitWordOf<IsoBlockTornio, &IsoBlockBuffer::lathe>,
                            SendLatheBlockMotion,
                            RunNamedCopy<RunNamedProgramTornio>,
                            LoadTornio,
                            LatheRow,
                            ProcessHeadTornio,
                            LatheChannelSettings,
                            "ISOTORNIO",
                            false};

int16_t ExecuteText(const DirectiveKind& k, CommandRecord* channel, std::string_view text) {
  if (channel == nullptr || channel->*k.channel == nullptr) return kDirectiveError;
  // Past the block thread's per-pass limit: the thread turns to its other channels next.
  const int16_t limit = ConsecutiveBlockLimit(Settings().NumeroIstruzioniMax);
  // The cap keeps the sum within int16_t: a limit of 50 gives 60, and a limit near the top of the
  // range gives 32766.
  channel->stepCounter = static_cast<int16_t>(std::min(limit + 10, 32766));
  HeaderDirective d;
  if (!ParseHeaderDirective(text, d)) return kDirectiveError;
  IsoChannelRecord& record = *(channel->*k.channel);
  // An open block takes each line before keywords are looked at, so even a PLC or WAIT line is
  // read as configuration until the closing keyword or a failure.
  if (k.cncDirectives && record.configurationOpen != 0) {
    std::string clean;
    for (char c : text) {
      if (c != ' ' && c != '\t') clean.push_back(c);
    }
    // Passes the cleaned line rather than the parsed directive, because ConfigurationLine splits
    // key and value by its own rules.
    return ConfigurationLine(channel, clean.substr(0, clean.find_first_of("\r\n")));
  }
  if (k.cncDirectives && d.keyword == "CONFIGURA_TESTE_CNC") {
    record.configurationOpen = 1;
    record.configurationRow = 0;
    // Rows left by an earlier block are freed, so each block starts from nothing.
    FreeConfigurationRows(record);
    return kDirectiveDone;
  }
  const bool table = k.cncDirectives && IsTableKeyword(d.keyword);
  const bool known = d.keyword == "PLC" || d.keyword == "ISO" || d.keyword == "WAIT" || table;
  // An unknown keyword, or a known one without '=', counts as done and the program runs on; errors
  // are kept for directives that were recognised and could not be carried out.
  if (!known || !d.assigned) return kDirectiveDone;
  if (d.keyword == "PLC") return RunPlc(k, channel, d.value);
  if (d.keyword == "ISO") return RunIso(k, d.value);
  if (d.keyword == "WAIT") return RunWait(k, channel, d.value);
  return ReloadTable(channel, d.keyword, d.value);
}

int16_t ExecuteCurrent(const DirectiveKind& k, CommandRecord* channel) {
  if (channel == nullptr || channel->*k.channel == nullptr) return kDirectiveError;
  const IsoBlockBuffer* buffer = CurrentBuffer(k, channel);
  if (buffer == nullptr) return kDirectiveError;
  std::string_view text = k.blockText(*buffer);
  // Only one leading '>' is removed, and text without it is accepted as it stands.
  if (!text.empty() && text.front() == '>') text.remove_prefix(1);
  return ExecuteText(k, channel, text);
}

}  // namespace

int16_t ProcessHeadCnc(int row) {
  // Proves the row present before CncHeadTable is dereferenced. The -1 tells RunWait that there is
  // no head to wait for.
  if (!CncRow(row)) return -1;
  const int16_t number = CncHeadTable[row]->headNumber;
  // Under Multiprocesso the head follows from the table row; otherwise it is looked up by the
  // process number.
  if (CncChannelSettings().Multiprocesso != 0) return RowHeadArea(row, number);
  return ProcessChannelHeadCnc(number);
}

// A drilling load always takes a process's row for its head.
int16_t ProcessHeadForatrice(int row) {
  return DrillRow(row) ? RowHeadArea(row, DrillHeadTable[row]->headNumber) : int16_t{-1};
}

int16_t ProcessHeadTornio(int row) {
  if (!LatheRow(row)) return -1;
  const int16_t number = LatheHeadTable[row]->headNumber;
  if (LatheChannelSettings().Multiprocesso != 0) return RowHeadArea(row, number);
  return ProcessChannelHeadTornio(number);
}

int16_t ExecuteHeaderDirectiveTextCnc(CommandRecord* channel, std::string_view text) {
  return ExecuteText(kCnc, channel, text);
}

// The first character alone decides, so a blank in front of '>' makes the block an ordinary one.
bool IsHeaderDirectiveBlock(const IsoBlock& block) { return block.text[0] == '>'; }

int16_t ExecuteHeaderDirectiveCnc(CommandRecord* channel) { return ExecuteCurrent(kCnc, channel); }

int16_t ExecuteHeaderDirectiveForatrice(CommandRecord* channel) {
  return ExecuteCurrent(kForatrice, channel);
}

int16_t ExecuteHeaderDirectiveTornio(CommandRecord* channel) {
  return ExecuteCurrent(kTornio, channel);
}
