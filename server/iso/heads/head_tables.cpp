/*
 * Loads the tables of a machine head (tools, tool data, correctors, origins, parameter slots, M/G
 * macro slots) from sectioned settings files into its HeadArea, and writes measured lengths,
 * origins and table sizes back to those files. For the row tables, a count reader runs first: it
 * stores the path, reads the size and marks the rows not loaded, after which a row reader fills
 * one row on first use. Missing keys read with a default are added to the file in one batch per
 * section, while slot entries are evaluated as expressions over the globals or the head's
 * parameters. The drilling and lathe readers share these routines but pick their own channel
 * record and count rule. No lock is taken here around the head areas; the mutex covers just the
 * set of files that failed to write, and the last evaluation status is kept per thread.
 */
#include "server/iso/heads/head_tables.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/path_map.h"
#include "server/config/expression_evaluator.h"
#include "server/config/head_areas.h"
#include "server/config/head_settings.h"
#include "server/config/server_paths.h"
#include "server/config/settings_convention.h"
#include "server/devicelink/axis_value_read.h"
#include "server/devicelink/device_services.h"
#include "server/executive/channel_records.h"
#include "server/iso/block/iso_block.h"
#include "server/iso/heads/head_reset.h"
#include "server/records/command_record.h"
#include "server/records/event_log.h"

namespace {

constexpr int16_t kSeverityCnc = -3;
constexpr uint32_t kTableValueBuffer = 64;  // values hold at most 63 characters
constexpr int kFunSections = 30;            // Fun<n> slots; the two catch-alls follow them
constexpr int kSlotLocals = 64;             // a macro's local variables
// Size of one name or expression field in a macro slot, terminator included, so an entry part must
// be shorter than this to fit.
constexpr size_t kSlotEntryText = sizeof(MacroSlot{}.inputName[0]);
// The position of a letter is its axis slot number: X is 0, Z is 2, U is 6. Row readers and the
// origin writer build their keys from it, so the order must match the slot order.
constexpr char kAxisLetters[] = "XYZABCUVW";

using win32::ProfileBatchStep;
using win32::ProfileSectionBatch;
// The real keys of a row, in read order, and their fields.
using RealKeys = std::initializer_list<std::pair<const char*, double*>>;

// ---- files not written, logged once each ----

std::mutex g_unwrittenMutex;
// A path stays here from its first failed write until a write to it succeeds, so a file that keeps
// failing is logged once and not at each row loaded.
std::set<std::string> g_unwritten;  // upper-cased Windows paths

// Windows paths ignore case, so two spellings of the same path must give one key. The cast to
// unsigned char is needed because toupper is undefined for negative char values.
std::string FileKey(std::string_view path) {
  std::string key(path);
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return key;
}

void LogTableProblem(const std::string& text) { LogEvent("Head tables: " + text, kSeverityCnc); }

// ---- reading one section by the "-999" convention ----

// The defaults of missing keys are gathered in read order and written as one batch (when
// the reader flushes or ends); a key read again before that sees its pending default.
class SectionRead {
 public:
  // The path is copied, so the reader does not depend on the caller's string when it writes in the
  // destructor.
  SectionRead(std::string_view path, std::string section) : path_(path) {
    batch_.section = std::move(section);
  }
  // Defaults reach the file when the reader goes out of scope, so a second reader on the same
  // section must be opened after this one has ended or been flushed.
  ~SectionRead() { Flush(); }
  // A copy would hold the same pending defaults and write them a second time.
  SectionRead(const SectionRead&) = delete;
  SectionRead& operator=(const SectionRead&) = delete;

  // The stored text, nullopt when missing; nothing is written.
  std::optional<std::string> Stored(std::string_view key) const {
    // kMissingSetting is passed as the default, so getting it back means the key is absent. A key
    // stored with an empty value is therefore distinct from a missing one.
    std::string text =
        ReadSettingRaw(path_, batch_.section, key, kMissingSetting, kTableValueBuffer);
    if (text == kMissingSetting) return std::nullopt;
    return text;
  }
  // Looks in the pending defaults first, then in the file, and finally queues the default. Without
  // the first step a key read twice before a flush would be queued twice.
  std::string Text(std::string_view key, std::string_view defaultValue) {
    for (const ProfileBatchStep& step : batch_.steps) {
      if (step.key == key) return step.value;
    }
    if (std::optional<std::string> text = Stored(key)) return *text;
    batch_.steps.push_back(
        {ProfileBatchStep::Action::Write, std::string(key), std::string(defaultValue)});
    return std::string(defaultValue);
  }
  int32_t Integer(std::string_view key, std::string_view defaultValue) {
    return SettingToInt32(Text(key, defaultValue));
  }
  double Real(std::string_view key) { return SettingToDouble(Text(key, "0")); }

  // The batch is emptied even when the write fails: the values were already handed to the caller,
  // and the failure is reported by WriteTableSection.
  void Flush() {
    if (batch_.steps.empty()) return;
    WriteTableSection(path_, batch_);
    batch_.steps.clear();
  }

 private:
  std::string path_;
  ProfileSectionBatch batch_;
};

// Cuts the text to N - 1 bytes and terminates it, so the field is a valid C string even for
// overlong input.
template <size_t N>
void CopyText(char (&field)[N], std::string_view text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

// Negative values become 0 and values above the limit become the limit: with limit 30, -4 gives 0
// and 45 gives 30. The limit itself must fit in int16_t.
int16_t Clamped(int32_t value, int limit) {
  return static_cast<int16_t>(std::clamp(value, int32_t{0}, static_cast<int32_t>(limit)));
}

// The channel record of a CNC, drilling or lathe channel command (every kind reads the
// tables).
const IsoChannelRecord* RecordOf(const CommandRecord* channel) {
  // The CNC record wins over the drilling one, and that over the lathe one. The result is null
  // when the channel has none of them.
  if (channel == nullptr) return nullptr;
  if (channel->cncChannel != nullptr) return channel->cncChannel;
  return channel->drillChannel != nullptr ? channel->drillChannel : channel->latheChannel;
}

HeadArea* AreaOf(const CommandRecord* channel) {
  const IsoChannelRecord* record = RecordOf(channel);
  return record != nullptr ? GetHeadArea(record->headNumber) : nullptr;
}

// Stores the path as the table's file; false (nothing to read) when it is empty or would
// not fit: a path cut short would name another file.
bool StorePath(char (&field)[kHeadTablePath], std::string_view path) {
  if (path.empty()) return false;
  // The comparison is >= because the field also needs room for the terminator. On failure the
  // previously stored path stays in place.
  if (path.size() >= kHeadTablePath) {
    LogTableProblem("file path too long, table not read\rFile: " + std::string(path));
    return false;
  }
  CopyText(field, path);
  return true;
}

// The section reader ends with this function, so a missing count is already written when the
// caller goes on to read other sections.
int16_t ReadCount(std::string_view path, const char* section, const char* key,
                  const char* defaultValue, int limit) {
  SectionRead general(path, section);
  return Clamped(general.Integer(key, defaultValue), limit);
}

template <typename Row, size_t N>
void MarkNotLoaded(Row (&rows)[N], int16_t count) {
  // Setting number to 0 re-arms the row for RowToLoad. Rows from count upward keep their state,
  // and a negative count touches none.
  for (int i = 0; i < count && i < static_cast<int>(N); ++i) rows[i].number = 0;
}

// The row to load: in the table and not loaded yet; it is marked loaded.
template <typename Row, size_t N>
Row* RowToLoad(Row (&rows)[N], int row) {
  // A number other than 0 means the row was loaded before, so a second request returns null and
  // leaves the row and the file alone until a count reader re-arms it.
  if (row < 0 || row >= static_cast<int>(N) || rows[row].number != 0) return nullptr;
  // The row index starts at 0 but the stored number at 1, so that row 0 can be told from a row not
  // loaded.
  rows[row].number = static_cast<int16_t>(row + 1);
  return &rows[row];
}

// Sections are numbered from 1: letter T with row 0 gives "T1".
std::string SectionOf(char letter, int row) { return letter + std::to_string(row + 1); }

// The entry's index: part 1 evaluated (a blank entry does not evaluate), truncated toward
// zero and within lowest..highest.
template <typename Evaluate>
std::optional<int> EntryIndex(char* text, int highest, Evaluate evaluate) {
  double value = 0.0;
  if (evaluate(text, value) != ExpressionResult::Ok) return std::nullopt;
  // The range is tested on the double before the cast, because casting a value outside int would
  // be undefined. Truncation comes first: 3.9 gives 3, while 0.9 gives 0 and is refused. The
  // negated test also refuses NaN.
  const double index = std::trunc(value);
  if (!(index >= 1.0 && index <= highest)) return std::nullopt;
  return static_cast<int>(index);
}

// The status of the last evaluation a reader made (0 none or success).
thread_local int16_t g_lastEvaluation = 0;

// The channel evaluation over the head's E parameters.
auto OverParameters(const HeadArea& a) {
  // The count is bounded to the size of the Parameters array before it is passed to the evaluator.
  // The lambda holds the area by reference, so it must not outlive it, and it sees parameters
  // changed after it was made.
  const auto count = static_cast<int16_t>(std::clamp(a.ParameterCount, 0, kHeadParameterMax));
  return [&a, count](char* text, double& value) {
    const ExpressionResult r = EvaluateChannelExpression(count, a.Parameters, text, value);
    g_lastEvaluation = static_cast<int16_t>(r);
    return r;
  };
}
// Evaluates with a null first argument and no parameter array, and records the status just as the
// parameter version does, so the two kinds of evaluation share one last status.
ExpressionResult OverGlobals(char* text, double& value) {
  const ExpressionResult r = EvaluateExpression(nullptr, text, value);
  g_lastEvaluation = static_cast<int16_t>(r);
  return r;
}

// Both buffers have the size used to read a value, so neither part can be cut here and the length
// check on the second part sees its real length.
struct SplitEntry {
  char first[kTableValueBuffer];
  char second[kTableValueBuffer];
};
SplitEntry Split(const std::string& entry) {
  SplitEntry parts;
  SplitSlotInputField(1, parts.first, sizeof parts.first, entry.c_str());
  SplitSlotInputField(2, parts.second, sizeof parts.second, entry.c_str());
  return parts;
}

// ---- slotGM.dat ----

// The first input name or output expression of a read that was too long for its slot.
struct Overlong {
  // Just the first overlong entry is remembered, which gives one log line per file read however
  // many entries are too long.
  bool seen = false;
  std::string entry;
};

// The entries SlotInput_<k> or SlotOutput_<k> of a Fun section into one of a slot's lists.
template <typename Evaluate>
int16_t ReadSlotEntries(SectionRead& fun, const char* countKey, const char* entryKey, int highest,
                        Evaluate evaluate, int16_t* numbers, char (*texts)[kSlotEntryText],
                        Overlong& overlong) {
  // The count is cut to the entries a slot can hold, since k - 1 indexes the slot's arrays below.
  const int16_t count = Clamped(fun.Integer(countKey, "0"), kMacroSlotEntries);
  for (int k = 1; k <= count; ++k) {
    const std::string key = entryKey + std::to_string(k);
    const std::optional<std::string> entry = fun.Stored(key);
    // A skipped entry leaves its position unfilled and shifts nothing: entry k belongs at k - 1,
    // and the returned count still includes the skipped ones.
    if (!entry) continue;
    SplitEntry parts = Split(*entry);
    // An overlong part is ignored instead of being cut, because a shortened name or expression
    // could still be valid and mean something else.
    if (std::strlen(parts.second) >= kSlotEntryText) {
      if (!overlong.seen) overlong = {true, key + "=" + *entry};
      continue;
    }
    const std::optional<int> index = EntryIndex(parts.first, highest, evaluate);
    if (!index) continue;
    numbers[k - 1] = static_cast<int16_t>(*index);
    CopyText(texts[k - 1], parts.second);
  }
  return count;
}

// Section Fun<n> into slot; false (the position is not used) without iD or Kind.
bool ReadFunSection(const HeadArea& a, std::string_view path, int n, MacroSlot& slot,
                    Overlong& overlong) {
  SectionRead fun(path, "Fun" + std::to_string(n));
  // iD and Kind are read with Stored, not Text, so an absent section does not get defaults written
  // for them and stays recognizable as unused on the next read.
  const std::optional<std::string> id = fun.Stored("iD");
  if (!id) return false;
  slot.code = SettingToInt16(*id);
  const std::optional<std::string> kind = fun.Stored("Kind");
  if (!kind) return false;
  // The value 2 is kept and any other value counts as 1.
  slot.kind = SettingToInt16(*kind) == 2 ? 2 : 1;
  CopyText(slot.Descrizione, fun.Text("Descrizione", ""));
  CopyText(slot.PartProgramGAL, fun.Text("PartProgramGAL", ""));
  // For inputs the first part of an entry is a local's number from 1 to 64, evaluated over the
  // globals, and the second is a name. Outputs below take a parameter number evaluated over the
  // head's parameters, with an expression as second part.
  slot.inputCount = ReadSlotEntries(fun, "NumeroLocali", "SlotInput_", kSlotLocals, OverGlobals,
                                    slot.inputLocal, slot.inputName, overlong);
  slot.outputCount =
      ReadSlotEntries(fun, "NumeroParametri", "SlotOutput_", kHeadParameterMax, OverParameters(a),
                      slot.outputParameter, slot.outputExpression, overlong);
  return true;
}

// A catch-all slot: active from the threshold up when it is at least lowest.
void ReadCatchAll(SectionRead& general, MacroSlot& slot, const char* thresholdKey,
                  const char* programKey, int16_t lowest, int16_t kind,
                  bool emptyWithoutThreshold = false) {
  // A missing threshold counts as 0, and the effect depends on lowest. The M catch-all passes 0,
  // so it becomes active from code 0; the G catch-all passes 1, so it stays off. A stored -1 turns
  // the M one off.
  int16_t threshold = 0;
  if (const std::optional<std::string> stored = general.Stored(thresholdKey)) {
    threshold = SettingToInt16(*stored);
  } else {
    // These two calls are made for their side effect: they queue the missing keys, so the file
    // shows both settings even when the slot ends up inactive. A program name already stored is
    // not overwritten.
    general.Text(thresholdKey, "0");
    general.Text(programKey, "");
  }
  if (threshold >= lowest) {
    slot.kind = kind;
    slot.code = threshold;
    CopyText(slot.PartProgramGAL, general.Text(programKey, ""));
  } else {
    slot.kind = 0;
    slot.code = 0;
    // A name left from an earlier read would serve every code of a search by kind.
    if (emptyWithoutThreshold) slot.PartProgramGAL[0] = '\0';
  }
  // A catch-all has no description and no entries of its own, so whatever a previous read left in
  // this slot is cleared.
  slot.Descrizione[0] = '\0';
  slot.inputCount = 0;
  slot.outputCount = 0;
}

// ---- writers ----

const ChannelHeadRecord* FirstNode(const CommandRecord* channel) {
  // The measuring writers work on the first head node of the channel; null when there is no
  // channel record or its list is empty.
  const IsoChannelRecord* record = RecordOf(channel);
  return record != nullptr ? record->headList : nullptr;
}

std::string Fixed(double value) {
  char text[64];
  // At least seven characters with four decimals, padded on the left: 1.5 gives " 1.5000" and
  // 12.34567 gives "12.3457". Values are thus rounded when they go to the file.
  std::snprintf(text, sizeof text, "%7.4f", value);
  return text;
}

struct RegisterAnswer {
  bool read = false;
  double value = 0.0;
  int16_t status = 0;
};

// One register of the named axis: offered to every drive module (Pellor included), else
// sent to the driver.
RegisterAnswer ReadRegister(const ChannelHeadRecord& node, const char* axis, uint8_t reg) {
  // Builds a request for one register, with the head command's handle as id, or 0 when the node
  // has no head command. The result comes back in the same request's first entry.
  AxisParameterRequest request;
  request.header.code = kAxisParameterCode;
  request.header.id = node.headCommand != nullptr ? node.headCommand->handle : int16_t{0};
  request.header.length = sizeof request;
  request.parameter = reg;
  // The copy is bounded by the field, so a name that fills it is stored without a terminator.
  std::memcpy(request.entries[0].name, axis, strnlen(axis, sizeof request.entries[0].name));
  int16_t status = 0;
  const ModuleTake take = OfferToAxisModules(kEveryModule, &request.header, kAxisParameterType);
  // When a module takes the request, its answer is the status and the driver is not called.
  // Otherwise the status is the one found in the request header after the driver call.
  if (take.taken) {
    status = take.answer;
  } else {
    SendDriverCommand(&request.header);
    status = request.header.status;
  }
  // Both 0 and Accepted count as a successful read; with another status the value must not be
  // used.
  const bool read = status == 0 || status == static_cast<int16_t>(DriverStatus::Accepted);
  return {read, request.entries[0].value, status};
}

constexpr uint8_t kPositionRegister = 2;
constexpr uint8_t kOffsetRegister = 9;

// Register 9 + register 2 - written of the axis in the node's slot; nullopt (logged) when
// the slot names no axis or a read is refused.
std::optional<double> Measured(const ChannelHeadRecord& node, int slot, double written) {
  const char* axis = SlotAxisName(node.slots[slot]);
  if (node.slots[slot].present == 0 || axis == nullptr) {
    LogTableProblem("no axis to measure on, row not written\rSlot: " + std::to_string(slot + 1));
    return std::nullopt;
  }
  // Starts from minus the programmed value and adds the two registers. With written 10, register 2
  // at 12.5 and register 9 at 1, the result is 3.5.
  double sum = -written;
  for (uint8_t reg : {kPositionRegister, kOffsetRegister}) {
    const RegisterAnswer answer = ReadRegister(node, axis, reg);
    // One refused register gives up the whole sum, since a partial one would look like a valid
    // length in the table.
    if (!answer.read) {
      LogTableProblem("axis register read refused, row not written\rAxis: " +
                      std::string(axis, strnlen(axis, 8)) + "\rRegister: " + std::to_string(reg) +
                      "\rCodice: " + std::to_string(answer.status));
      return std::nullopt;
    }
    sum += answer.value;
  }
  return sum;
}

// LC, LC_O and LC_I of a tool or corrector row.
void WriteLengthRow(IsoBlock& block, int row, std::string_view path, const CommandRecord* channel,
                    char letter) {
  const ChannelHeadRecord* node = FirstNode(channel);
  if (row < 0 || row >= kHeadToolRowCount || node == nullptr || path.empty()) return;
  // Of the first three axes the last flagged one is measured: with X and Z both flagged, slot is 2
  // and written is Z's value. The flags of the others are cleared as well, and this happens before
  // the measurement, so the words are used up even when a read is refused.
  int slot = -1;
  double written = 0.0;
  for (int i = 0; i < 3; ++i) {
    if (block.axisFlag[i] == 0) continue;
    block.axisFlag[i] = 0;
    slot = i;
    written = block.axisValue[i];
  }
  if (slot < 0) return;
  const std::optional<double> measured = Measured(*node, slot, written);
  if (!measured) return;
  // LC receives the measured result, LC_O the programmed value and LC_I zero, in one batch so that
  // the three stay consistent in the file. The row held in the head area is not changed here.
  ProfileSectionBatch batch;
  batch.section = SectionOf(letter, row);
  batch.steps = {{ProfileBatchStep::Action::Write, "LC", Fixed(*measured)},
                 {ProfileBatchStep::Action::Write, "LC_O", Fixed(written)},
                 {ProfileBatchStep::Action::Write, "LC_I", Fixed(0.0)}};
  WriteTableSection(path, batch);
}

// The file receives the number as programmed, while the area's count is cut to 0..limit. The count
// in memory is set even when the file cannot be written, and the rows are not re-armed.
void WriteCount(int16_t head, std::string_view path, const char* section, const char* key,
                int number, int limit, int16_t HeadArea::*count) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr || path.empty()) return;
  ProfileSectionBatch batch;
  batch.section = section;
  batch.steps = {{ProfileBatchStep::Action::Write, key, std::to_string(number)}};
  WriteTableSection(path, batch);
  a->*count = Clamped(number, limit);
}

constexpr const char* kToolGeneral = "ParametriGeneraliTool";
constexpr const char* kDataToolGeneral = "ParametriGeneraliDataTool";
constexpr const char* kCorrectorGeneral = "ParametriGeneraliCorrettori";
constexpr const char* kOriginGeneral = "ParametriGeneraliOrigini";
constexpr const char* kSlotParamGeneral = "ParametriGenerali";
constexpr const char* kSlotGmGeneral = "ParametriGeneraliMoG";

// A count above the rows is cut to them; a negative one is kept as read and re-arms nothing
// (the drilling head's readers).
int16_t KeptNegative(int32_t value, int limit) {
  // Clamping to the int16_t range keeps the sign through the cast: -5 stays -5, while 120 with
  // limit 99 gives 99. A negative count makes the loop in MarkNotLoaded run zero times.
  return static_cast<int16_t>(std::clamp(value, int32_t{INT16_MIN}, static_cast<int32_t>(limit)));
}

// A table's count: where the area keeps its path, count and rows, and the key of the count
// in the general section.
template <typename Row, size_t N>
struct CountTable {
  // Members are held as pointers to members, so one constant per table serves the areas of all
  // heads. N is taken from the row array, which ties the count's limit to the array's real size.
  char (HeadArea::*file)[kHeadTablePath];
  const char* section;
  const char* key;
  const char* defaultValue;
  int16_t HeadArea::*count;
  Row (HeadArea::*rows)[N];
};

constexpr CountTable<ToolRow, kHeadToolRowCount> kToolCount{
    &HeadArea::toolFile, kToolGeneral, "NumeroTool", "99", &HeadArea::toolCount, &HeadArea::tools};
constexpr CountTable<DataToolRow, kHeadDataToolRowCount> kDataToolCount{
    &HeadArea::dataToolFile,  kDataToolGeneral,    "NumeroDataTool", "99",
    &HeadArea::dataToolCount, &HeadArea::dataTools};
constexpr CountTable<CorrectorRow, kHeadCorrectorRowCount> kCorrectorCount{
    &HeadArea::correctorFile,  kCorrectorGeneral,    "NumeroCorrettori", "99",
    &HeadArea::correctorCount, &HeadArea::correctors};
// A fresh file gets "33": a count that is not a number would give no origins at all.
constexpr CountTable<OriginRow, kHeadOriginRowCount> kOriginCount{
    &HeadArea::originFile,  kOriginGeneral,    "NumeroOrigini", "33",
    &HeadArea::originCount, &HeadArea::origins};

// Keeps the path, reads the count (cut to the rows by `clamp`) and marks the rows not loaded;
// `more` reads further keys of the general section.
template <typename Row, size_t N>
void ReadTableCount(HeadArea* a, std::string_view path, const CountTable<Row, N>& table,
                    int16_t (*clamp)(int32_t, int),
                    void (*more)(SectionRead&, HeadArea&) = nullptr) {
  // An empty or overlong path leaves the path, count and rows as they were. The path has to be
  // accepted before the rows are re-armed, or loaded rows would be dropped with no file to read
  // them from.
  if (a == nullptr || !StorePath(a->*table.file, path)) return;
  SectionRead general(path, table.section);
  a->*table.count = clamp(general.Integer(table.key, table.defaultValue), static_cast<int>(N));
  MarkNotLoaded(a->*table.rows, a->*table.count);
  // Runs while the section reader is still open, so a default queued here goes to the file in the
  // same batch as the count.
  if (more != nullptr) more(general, *a);
}

void ReadToolType(SectionRead& general, HeadArea& a) {
  // TipoTool lives in the same general section as the data tool count, which is why it is read
  // through the open section reader.
  a.TipoTool = SettingToInt16(general.Text("TipoTool", "99"));
}

// The M/G macro slots, then the two catch-alls after them; `emptyWithoutThreshold` as the
// catch-all reader takes it (the drilling head's).
void ReadSlotGm(HeadArea* a, std::string_view path, bool emptyWithoutThreshold) {
  if (a == nullptr || !StorePath(a->slotGmFile, path)) return;
  // The count is limited to the Fun slots because the two catch-alls are stored at count and count
  // + 1, and macroSlots must have room for them.
  const int16_t count = ReadCount(path, kSlotGmGeneral, "NumeroMoG", "0", kFunSections);
  a->macroSlotCount = count;
  Overlong overlong;
  int position = 0;
  for (int n = 1; n <= count; ++n) {
    // The position advances just for usable sections, so the loaded slots are contiguous. With a
    // count of 5 and no Kind in Fun2, Fun1, Fun3, Fun4 and Fun5 go to positions 0 to 3, while the
    // catch-alls still go to 5 and 6.
    if (ReadFunSection(*a, path, n, a->macroSlots[position], overlong)) ++position;
  }
  SectionRead general(path, kSlotGmGeneral);
  ReadCatchAll(general, a->macroSlots[count], "Esecuzione_M_maggiore_o_uguale_di",
               "PartProgramGAL_M", 0, 1, emptyWithoutThreshold);
  ReadCatchAll(general, a->macroSlots[count + 1], "Esecuzione_G_maggiore_o_uguale_di",
               "PartProgramGAL_G", 1, 2, emptyWithoutThreshold);
  if (overlong.seen) {
    LogTableProblem("macro slot entry over " + std::to_string(kSlotEntryText - 1) +
                    " characters ignored\rFile: " + std::string(path) + "\r" + overlong.entry);
  }
}

}  // namespace

// ---- files ----

bool WriteTableSection(std::string_view path, const ProfileSectionBatch& batch) {
  // The Windows path is mapped to a host path first; a failed mapping is handled like a failed
  // write, with its own error text.
  const win32::MappedPath mapped = win32::MapWindowsPath(path);
  std::string error = mapped.error;
  if (mapped.ok && win32::UpdateProfileSection(mapped.hostPath, batch, &error)) {
    std::lock_guard lock(g_unwrittenMutex);
    // Forgetting the path on success means that a later failure of the same file is logged again.
    g_unwritten.erase(FileKey(path));
    return true;
  }
  bool first = false;
  {
    std::lock_guard lock(g_unwrittenMutex);
    // The insertion tells whether the path was new. Logging is done after the lock is released, so
    // the mutex is not held during the log call.
    first = g_unwritten.insert(FileKey(path)).second;
  }
  if (first) {
    LogTableProblem("file not written, values kept in memory only\rFile: " + std::string(path) +
                    "\r" + error);
  }
  return false;
}

std::string_view HeadTableDefaultName(HeadTable table) {
  switch (table) {
    case HeadTable::Tools:
      return "tool.dat";
    case HeadTable::DataTools:
      return "datatool.dat";
    case HeadTable::Correctors:
      return "correz.dat";
    case HeadTable::Origins:
      return "origin.dat";
    case HeadTable::SlotParams:
      return "slotparam.dat";
    case HeadTable::SlotGm:
      return "slotGM.dat";
  }
  // Reached for a value outside the enumeration; the caller then gets an empty name.
  return "";
}

namespace {

template <typename Row>
std::string TablePathOf(const Row* head, HeadTable table) {
  // A template because the CNC and drilling head settings are separate types with the same field
  // names. A null head or an empty field falls through to the default file name in PathSistema.
  const char* named = nullptr;
  if (head != nullptr) {
    switch (table) {
      case HeadTable::Tools:
        named = head->toolFile;
        break;
      case HeadTable::DataTools:
        named = head->toolDataFile;
        break;
      case HeadTable::Correctors:
        named = head->correctorFile;
        break;
      case HeadTable::Origins:
        named = head->originFile;
        break;
      case HeadTable::SlotParams:
        named = head->parameterFile;
        break;
      case HeadTable::SlotGm:
        named = head->functionFile;
        break;
    }
  }
  if (named != nullptr && named[0] != '\0')
    return std::string(named, strnlen(named, kHeadPathSize));
  return Paths().PathSistema + std::string(HeadTableDefaultName(table));
}

}  // namespace

std::string CncHeadTablePath(const HeadSettings* head, HeadTable table) {
  return TablePathOf(head, table);
}

std::string DrillHeadTablePath(const DrillHeadSettings* head, HeadTable table) {
  return TablePathOf(head, table);
}

// ---- count readers ----

void ReadToolCountCnc(CommandRecord* channel, std::string_view path) {
  // The CNC count readers find their area through AreaOf, so they also work for a drilling or
  // lathe channel, and Clamped turns a negative count into 0.
  ReadTableCount(AreaOf(channel), path, kToolCount, Clamped);
}

void ReadDataToolCountCnc(CommandRecord* channel, std::string_view path) {
  ReadTableCount(AreaOf(channel), path, kDataToolCount, Clamped, ReadToolType);
}

void ReadCorrectorCountCnc(CommandRecord* channel, std::string_view path) {
  ReadTableCount(AreaOf(channel), path, kCorrectorCount, Clamped);
}

void ReadOriginCountCnc(CommandRecord* channel, std::string_view path) {
  ReadTableCount(AreaOf(channel), path, kOriginCount, Clamped);
}

namespace {

// The parameter slots: NumeroParametri entries (at most `most`), each an index and a value
// expression; an index lowest..highest sets the parameter at index - lowest. Nothing is
// written back for a missing entry.
void ReadSlotParams(HeadArea* a, std::string_view path, int most, int lowest, int highest) {
  // The file path is kept even when the file turns out to have no slots.
  if (a == nullptr || !StorePath(a->slotParamFile, path)) return;
  SectionRead general(path, kSlotParamGeneral);
  const int count =
      std::min<int>(Clamped(general.Integer("NumeroParametri", "0"), INT16_MAX), most);
  // Writes the default of a missing count now; the loop below reads with Stored, so nothing more
  // is queued.
  general.Flush();
  for (int n = 1; n <= count; ++n) {
    const std::optional<std::string> entry = general.Stored("Slot_" + std::to_string(n));
    if (!entry) continue;
    SplitEntry parts = Split(*entry);
    double number = 0.0;
    // Slots are evaluated in order over the live parameters, so an expression can use a parameter
    // set by an earlier slot and changing the order can change the results.
    if (OverParameters(*a)(parts.first, number) != ExpressionResult::Ok) continue;
    const double index = std::trunc(number);
    if (!(index >= lowest && index <= highest)) continue;
    double value = 0.0;
    // Subtracting lowest turns the file's number into an array index: with lowest 1, number 5 sets
    // Parameters[4]. A value that does not evaluate leaves the parameter as it was.
    if (OverParameters(*a)(parts.second, value) == ExpressionResult::Ok)
      a->Parameters[static_cast<int>(index) - lowest] = value;
  }
}

}  // namespace

void ReadSlotParamsCnc(CommandRecord* channel, std::string_view path) {
  ReadSlotParams(AreaOf(channel), path, kHeadParameterMax, 1, kHeadParameterMax);
}

void ReadSlotGmCnc(CommandRecord* channel, std::string_view path) {
  ReadSlotGm(AreaOf(channel), path, false);
}

// ---- row readers ----

void ReadToolRow(int row, int16_t head, std::string_view path) {
  // Loads one tool row on first use. The row reader takes the path from its caller, not from the
  // one stored in the area, and missing keys are written as defaults when the section reader ends.
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr || path.empty()) return;
  ToolRow* t = RowToLoad(a->tools, row);
  if (t == nullptr) return;
  SectionRead r(path, SectionOf('T', row));
  CopyText(t->Descrizione, r.Text("Descrizione", ""));
  CopyText(t->PartProgramGAL, r.Text("PartProgramGAL", ""));
  t->Diametro = r.Real("Diametro");
  t->Passo = r.Real("Passo");
  t->FlagMMInchPasso = SettingToInt16(r.Text("FlagMMInchPasso", "0"));
  // Each pair ties a file key to its field, and missing keys are added to the file in this order.
  // A new real value needs a pair here.
  for (auto [key, field] : RealKeys{{"RT", &t->RT},
                                    {"LC", &t->LC},
                                    {"NM", &t->NM},
                                    {"PM", &t->PM},
                                    {"PD", &t->PD},
                                    {"Spec", &t->Spec},
                                    {"Size", &t->Size},
                                    {"MaxLife", &t->MaxLife},
                                    {"MinLife", &t->MinLife},
                                    {"RealLife", &t->RealLife},
                                    {"CP", &t->CP},
                                    {"SC", &t->SC},
                                    {"Free1", &t->Free1},
                                    {"Free2", &t->Free2},
                                    {"Free3", &t->Free3},
                                    {"Free4", &t->Free4}}) {
    *field = r.Real(key);
  }
}

void ReadDataToolRow(int row, int16_t head, std::string_view path) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr || path.empty()) return;
  DataToolRow* d = RowToLoad(a->dataTools, row);
  if (d == nullptr) return;
  SectionRead r(path, SectionOf('D', row));
  CopyText(d->Descrizione, r.Text("Descrizione", ""));
  // Builds the keys per axis letter: VX and VX_O for slot 0, and so on. The D values exist for X,
  // Y and Z alone, hence the test on i. The loop relies on kAxisLetters having a letter for each
  // of the kHeadAreaAxes axes.
  for (int i = 0; i < kHeadAreaAxes; ++i) {
    const std::string v = std::string("V") + kAxisLetters[i];
    d->V[i] = r.Real(v);
    d->V_O[i] = r.Real(v + "_O");
    if (i < 3) d->D[i] = r.Real(std::string("D") + kAxisLetters[i]);
  }
  d->R = r.Real("R");
  d->C = r.Real("C");
  d->H = r.Real("H");
  d->Raggio = r.Real("Raggio");
  // The file numbers these keys from 1 and the arrays from 0: V_L1 goes to V_L[0], V_shift_4 to
  // V_shift[3].
  for (int k = 0; k < 3; ++k) {
    d->V_L[k] = r.Real("V_L" + std::to_string(k + 1));
    d->V_O_L[k] = r.Real("V_O_L" + std::to_string(k + 1));
  }
  for (int k = 0; k < 4; ++k) d->V_shift[k] = r.Real("V_shift_" + std::to_string(k + 1));
}

void ReadOriginRow(int row, int16_t head, std::string_view path) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr || path.empty()) return;
  OriginRow* o = RowToLoad(a->origins, row);
  if (o == nullptr) return;
  SectionRead r(path, SectionOf('O', row));
  CopyText(o->Descrizione, r.Text("Descrizione", ""));
  // An origin row has one value per axis, stored under the bare axis letter.
  for (int i = 0; i < kHeadAreaAxes; ++i) o->axis[i] = r.Real(std::string(1, kAxisLetters[i]));
}

// Same scheme as the tool rows, with sections C1, C2 and so on and fewer keys.
void ReadCorrectorRow(int row, int16_t head, std::string_view path) {
  HeadArea* a = GetHeadArea(head);
  if (a == nullptr || path.empty()) return;
  CorrectorRow* c = RowToLoad(a->correctors, row);
  if (c == nullptr) return;
  SectionRead r(path, SectionOf('C', row));
  CopyText(c->Descrizione, r.Text("Descrizione", ""));
  for (auto [key, field] : RealKeys{{"RT", &c->RT},
                                    {"LC", &c->LC},
                                    {"Free1", &c->Free1},
                                    {"Free2", &c->Free2},
                                    {"Free3", &c->Free3},
                                    {"Free4", &c->Free4}}) {
    *field = r.Real(key);
  }
}

// Part 1 runs from the start of the text, part 2 from behind the first comma; both end at a comma,
// blank, tab or semicolon. "3,12;x" gives "3" and "12". A blank directly after the comma gives an
// empty part 2, as in "3, 12". The destination is terminated before the other checks, so a bad
// part number or missing comma yields empty text.
void SplitSlotInputField(int part, char* destination, size_t destinationSize, const char* source) {
  if (destination == nullptr || destinationSize == 0) return;
  destination[0] = '\0';
  if (source == nullptr || (part != 1 && part != 2)) return;
  const char* begin = source;
  if (part == 2) {
    const char* comma = std::strchr(source, ',');
    if (comma == nullptr) return;
    begin = comma + 1;
  }
  size_t n = std::strcspn(begin, ", \t;");
  n = std::min(n, destinationSize - 1);
  std::memcpy(destination, begin, n);
  destination[n] = '\0';
}

// ---- writers ----

void WriteToolRow(IsoBlock& block, int row, int16_t, std::string_view path,
                  CommandRecord* channel) {
  // The head number is unused: the axis to measure comes from the channel's first head node.
  WriteLengthRow(block, row, path, channel, 'T');
}

void WriteCorrectorRow(IsoBlock& block, int row, int16_t, std::string_view path,
                       CommandRecord* channel) {
  WriteLengthRow(block, row, path, channel, 'C');
}

void WriteOriginRow(IsoBlock& block, int row, int16_t, std::string_view path,
                    CommandRecord* channel) {
  const ChannelHeadRecord* node = FirstNode(channel);
  if (row < 0 || row >= kHeadOriginRowCount || node == nullptr || path.empty()) return;
  struct Word {
    int slot;
    double value;
  };
  std::vector<Word> words;
  // Slots 3 to 5, the axes A, B and C, are not handled, and their flags stay set in the block. The
  // handled flags are cleared here, before measuring, so they are used up even if a read is
  // refused later.
  for (int slot : {0, 1, 2, 6, 7, 8}) {  // X Y Z U V W
    if (block.axisFlag[slot] == 0) continue;
    block.axisFlag[slot] = 0;
    words.push_back({slot, block.axisValue[slot]});
  }
  if (words.empty()) return;
  ProfileSectionBatch batch;
  batch.section = SectionOf('O', row);
  for (const Word& word : words) {
    const std::optional<double> measured = Measured(*node, word.slot, word.value);
    // One failed measurement abandons the whole row: the batch is written after the loop, so the
    // file does not end up with some axes new and others old.
    if (!measured) return;
    // Slot 6 gives the key "U" for the measured origin and "U_O" for the programmed value.
    const std::string key(1, kAxisLetters[word.slot]);
    batch.steps.push_back({ProfileBatchStep::Action::Write, key, Fixed(*measured)});
    batch.steps.push_back({ProfileBatchStep::Action::Write, key + "_O", Fixed(word.value)});
  }
  WriteTableSection(path, batch);
}

void WriteToolCount(const IsoBlock& block, int16_t head, std::string_view path) {
  // The number comes from the block's T word; the origin and corrector versions below take the O
  // and D words in the same way.
  WriteCount(head, path, kToolGeneral, "NumeroTool", block.words.tNumber, kHeadToolRowCount,
             &HeadArea::toolCount);
}

void WriteOriginCount(const IsoBlock& block, int16_t head, std::string_view path) {
  WriteCount(head, path, kOriginGeneral, "NumeroOrigini", block.words.oNumber, kHeadOriginRowCount,
             &HeadArea::originCount);
}

void WriteCorrectorCount(const IsoBlock& block, int16_t head, std::string_view path) {
  WriteCount(head, path, kCorrectorGeneral, "NumeroCorrettori", block.words.dNumber,
             kHeadCorrectorRowCount, &HeadArea::correctorCount);
}

// ---- the drilling head's readers ----

namespace {

// Unlike AreaOf, this accepts a drilling record alone, so the drilling readers do nothing on a
// channel of another kind.
HeadArea* DrillAreaOf(const CommandRecord* channel) {
  return channel != nullptr && channel->drillChannel != nullptr
             ? GetHeadArea(channel->drillChannel->headNumber)
             : nullptr;
}

}  // namespace

int16_t ReadToolCountForatrice(CommandRecord* channel, std::string_view path) {
  // Uses KeptNegative where the CNC reader uses Clamped, so a negative count stays visible in the
  // area. The returned 0 carries no information about missing files or areas.
  ReadTableCount(DrillAreaOf(channel), path, kToolCount, KeptNegative);
  return 0;
}

int16_t ReadDataToolCountForatrice(CommandRecord* channel, std::string_view path) {
  ReadTableCount(DrillAreaOf(channel), path, kDataToolCount, KeptNegative, ReadToolType);
  return 0;
}

int16_t ReadCorrectorCountForatrice(CommandRecord* channel, std::string_view path) {
  ReadTableCount(DrillAreaOf(channel), path, kCorrectorCount, KeptNegative);
  return 0;
}

int16_t ReadOriginCountForatrice(CommandRecord* channel, std::string_view path) {
  ReadTableCount(DrillAreaOf(channel), path, kOriginCount, KeptNegative);
  return 0;
}

int16_t ReadSlotParamsForatrice(CommandRecord* channel, std::string_view path) {
  // Reset first, because the status left on this thread by an earlier reader would otherwise be
  // returned when no slot is evaluated.
  g_lastEvaluation = 0;
  if (DrillAreaOf(channel) == nullptr) return 0;
  ReadSlotParamsCnc(channel, path);
  // This is the status of the last evaluation alone: a slot that failed is hidden by a later one
  // that succeeds.
  return g_lastEvaluation;
}

int16_t ReadSlotGmForatrice(CommandRecord* channel, std::string_view path) {
  g_lastEvaluation = 0;
  // Passing true clears the program name of an inactive catch-all, which the CNC reader leaves in
  // place.
  ReadSlotGm(DrillAreaOf(channel), path, true);
  return g_lastEvaluation;
}

// ---- the lathe head's readers ----

namespace {

// The lathe counterpart of DrillAreaOf: null, and thus nothing read, unless the channel has a
// lathe record.
HeadArea* LatheAreaOf(const CommandRecord* channel) {
  return channel != nullptr && channel->latheChannel != nullptr
             ? GetHeadArea(channel->latheChannel->headNumber)
             : nullptr;
}

}  // namespace

int16_t ReadToolCountTornio(CommandRecord* channel, std::string_view path) {
  ReadTableCount(LatheAreaOf(channel), path, kToolCount, KeptNegative);
  return 0;
}

int16_t ReadDataToolCountTornio(CommandRecord* channel, std::string_view path) {
  ReadTableCount(LatheAreaOf(channel), path, kDataToolCount, KeptNegative, ReadToolType);
  return 0;
}

int16_t ReadCorrectorCountTornio(CommandRecord* channel, std::string_view path) {
  ReadTableCount(LatheAreaOf(channel), path, kCorrectorCount, KeptNegative);
  return 0;
}

int16_t ReadOriginCountTornio(CommandRecord* channel, std::string_view path) {
  ReadTableCount(LatheAreaOf(channel), path, kOriginCount, KeptNegative);
  return 0;
}

int16_t ReadSlotParamsTornio(CommandRecord* channel, std::string_view path) {
  // Cleared so that a file without slots answers 0 and not the status of an earlier read.
  g_lastEvaluation = 0;
  // The lathe numbers its parameters from 0 (the second dialect's convention): 0..7999, and a
  // count of 8000 or more reads 7999 slots.
  ReadSlotParams(LatheAreaOf(channel), path, kHeadParameterMax - 1, 0, kHeadParameterMax - 1);
  return g_lastEvaluation;
}

int16_t ReadSlotGmTornio(CommandRecord* channel, std::string_view path) {
  g_lastEvaluation = 0;
  // Slot inputs and outputs both record their evaluations, so the returned status belongs to
  // whichever entry was evaluated last in the file.
  ReadSlotGm(LatheAreaOf(channel), path, true);
  return g_lastEvaluation;
}
