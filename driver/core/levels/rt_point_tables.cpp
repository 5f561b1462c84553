/*
 * Serves the commands that create, fill, start, stop and delete point tables, rows of axis
 * positions whose first column leads the others. Request reads a command, Serve passes it to
 * creation, release or OnTable, and the status goes back into the same record. Tables live in pool
 * buffers and are found through registry entries that hold a table number and a buffer slot.
 * Creation and release may have to wait for memory; they then answer pending, and the state kept
 * in the registry lets the same command carry on when it is run again.
 */
#include "driver/core/levels/rt_point_tables.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "driver/core/axes/rt_axis_define.h"
#include "driver/core/axes/rt_axis_flags.h"
#include "driver/core/axes/rt_axis_handles.h"
#include "driver/core/frame/rt_pool_requests.h"
#include "driver/core/frame/rt_task_table.h"
#include "driver/core_services.h"

namespace {

// An entry has its value 8 bytes in, so the first entry at 26 has its value at 34. kValueOffset is
// that same cell, which kinds 4 and 6 read as their single number.
constexpr uint32_t kWidthOffset = 12, kKindOffset = 14, kOptionsOffset = 16, kTableOffset = 20,
                   kPointsOffset = 22, kEntriesOffset = 26, kValueOffset = 34;
// A block command has no entries: its token and byte count take the eight bytes where other kinds
// keep the first entry's name, so the record must reach byte 34.
constexpr uint32_t kBlockTokenOffset = 26, kBlockBytesOffset = 30, kBlockRecordBytes = 34;
constexpr uint32_t kEntryBytes = 16;
constexpr int16_t kBlockKind = 8;
constexpr double kNeverThreshold = 1e30;
constexpr uint32_t kOptionStreamed = 0x40, kOptionOriginShift = 0x100;
constexpr uint32_t kModuloColumnRefused = 0x18;
constexpr uint16_t kStatesNotReady = 0x380;
constexpr uint32_t kAllocationRequested = 1;

using Status = RtTableStatus;

bool Has(uint32_t word, uint32_t bits) { return (word & bits) != 0; }

void RaiseTableEvent(RtCoreDescriptor& core) {
  if (core.config->motionEventFlag != nullptr)
    core.config->motionEventFlag->fetch_or(kRtTableEvent);
}

RtPoolBuffers Buffers(RtCoreDescriptor& core) {
  return RtPoolBuffers{RtPoolSlots(core.config->poolBuffers), core.config->poolRequests};
}

RtPointTableEntry* Entries(RtCoreDescriptor& core) {
  if (core.pointTables.data == nullptr) return nullptr;
  return reinterpret_cast<RtPointTableEntry*>(core.pointTables.data);
}

// Number 0 is refused because free entries carry it, and a search for it would return a free entry
// as if it were a table.
RtPointTableEntry* FindEntry(RtCoreDescriptor& core, uint16_t t) {
  RtPointTableEntry* entries = Entries(core);
  if (entries == nullptr || t == 0) return nullptr;
  for (uint32_t i = 0; i < core.pointTables.count; ++i) {
    if (entries[i].table == t) return &entries[i];
  }
  return nullptr;
}

// Does not reserve the entry: it stays free until the caller writes a table number into it.
RtPointTableEntry* TakeFreeEntry(RtCoreDescriptor& core) {
  RtPointTableEntry* entries = Entries(core);
  if (entries == nullptr) return nullptr;
  for (uint32_t i = 0; i < core.pointTables.count; ++i) {
    if (entries[i].table == 0) return &entries[i];
  }
  return nullptr;
}

// A pointer difference, so the entry must be an element of the registry itself and not a copy.
uint32_t IndexOf(RtCoreDescriptor& core, const RtPointTableEntry& entry) {
  return static_cast<uint32_t>(&entry - Entries(core));
}

// The buffer of an entry, whether or not its release is under way (never read through).
void* BlockOf(RtCoreDescriptor& core, const RtPointTableEntry& entry) {
  // Slots count from 1, so slot 1 is poolBuffers[0], and 0 marks an entry that has a number but no
  // memory yet.
  if (entry.table == 0 || entry.poolSlot == 0 || entry.poolSlot > kRtPoolBufferSlots) {
    return nullptr;
  }
  return core.config->poolBuffers[entry.poolSlot - 1];
}

bool Running(const RtPointTable& table) { return Has(table.runFlags, kRtRunRunning); }

// The revolution test also keeps BuildPoint from dividing by zero.
bool IsModuloRotary(const RtAxis& axis) {
  return Has(axis.modeB, kRtModeBRotary) && axis.revolution > 0;
}

double SetPoint(const RtAxis& axis) {
  return axis.position != nullptr ? static_cast<double>(axis.position->setPoint)
                                  : static_cast<double>(axis.actualPosition);
}

// Gives -1 for a null axis too, since creation fills every column with an axis it found. The
// callers here can therefore pass on the result of a name lookup unchecked.
int IndexOfAxis(const RtPointTable& table, const RtAxis* axis) {
  for (uint16_t k = 0; k < table.axisCount; ++k) {
    if (table.axes[k].axis == axis) return k;
  }
  return -1;
}

// ---- the record's entries ------------------------------------------------------------------

struct Entry {
  // Points into the command record, so it lasts only as long as the record does.
  const char* name;
  double value;
};

class Request {
 public:
  explicit Request(RtCommand& command) : c_(command) {}
  int16_t Width() const { return c_.Read<int16_t>(kWidthOffset); }
  int16_t Kind() const { return c_.Read<int16_t>(kKindOffset); }
  uint16_t Table() const { return c_.Read<uint16_t>(kTableOffset); }
  int32_t Points() const { return c_.Read<int32_t>(kPointsOffset); }
  double StartValue() const { return c_.Read<double>(kValueOffset); }
  // The entries lie in the record and their values are numbers.
  bool EntriesSound() const {
    // A width of 2 needs 26 + 2 * 16 = 58 bytes. Negative widths pass here: creation refuses them,
    // and the entry loops of the other kinds then run zero times.
    const int16_t n = Width();
    if (n < 0 || Kind() == kBlockKind) return true;  // a block's width is not entries
    if (kEntriesOffset + kEntryBytes * static_cast<uint32_t>(n) > c_.length) return false;
    for (int16_t i = 0; i < n; ++i) {
      if (!std::isfinite(At(static_cast<uint16_t>(i)).value)) return false;
    }
    return true;
  }
  Entry At(uint16_t i) const {
    const uint32_t offset = kEntriesOffset + kEntryBytes * i;
    return Entry{reinterpret_cast<const char*>(c_.record + offset), c_.Read<double>(offset + 8)};
  }

 private:
  RtCommand& c_;
};

// ---- creation and release ------------------------------------------------------------------

uint64_t BufferBytes(uint32_t n, uint32_t count) {
  // Header, three working rows, then the points: two columns and 100 points take (3 + 100) * 2 * 8
  // = 1648 bytes behind the header. The 64-bit sum lets Create test the size against the 32-bit
  // limit before narrowing it.
  return sizeof(RtPointTable) + (uint64_t{3} + count) * n * sizeof(double);
}

// The checks of a creation before any memory is asked for; the axes found.
Status CheckCreation(RtCoreDescriptor& core, const Request& r, uint32_t options,
                     RtAxis* (&axes)[kRtTableAxesMax], uint32_t (&columns)[kRtTableAxesMax]) {
  // The width must already lie between 1 and kRtTableAxesMax, as Create ensures: the arrays have
  // that size, and columns[0] is read below.
  const int16_t n = r.Width();
  for (int16_t i = 0; i < n; ++i) {
    const Entry e = r.At(static_cast<uint16_t>(i));
    RtAxis* axis = RtFindAxisByName(core, e.name);
    if (axis == nullptr) return Status::kNotAnAxis;
    for (int16_t j = 0; j < i; ++j) {
      if (axes[j] == axis) return Status::kNotAnAxis;  // an axis takes one column
    }
    axes[i] = axis;
    // In a creation the entry's value is no position but the flag word of its column.
    columns[i] = static_cast<uint32_t>(std::llround(e.value));
    if ((columns[i] & kModuloColumnRefused) != 0 && IsModuloRotary(*axis))
      return Status::kBadPoints;
  }
  if (Has(options, kOptionOriginShift) &&
      (!Has(columns[0], kRtColumnIncremental) || !IsModuloRotary(*axes[0]))) {
    return Status::kBadPoints;
  }
  return Status::kOk;
}

// Lays the table out in one block. With two columns the residuals, origins and approach row start
// at doubles 0, 2 and 4 behind the header, and the points at 6. The header's pointers lead into
// its own block, so a table cannot be moved to another buffer by copying it.
void InitialiseTable(RtCoreDescriptor& core, void* block, uint32_t bytes, uint16_t t,
                     uint16_t registryIndex, uint32_t options, uint32_t count, uint16_t n,
                     RtAxis* const (&axes)[kRtTableAxesMax],
                     const uint32_t (&columns)[kRtTableAxesMax]) {
  // Clears the rows behind the header as well; the placement new sets up the header alone.
  std::memset(block, 0, bytes);
  auto* table = new (block) RtPointTable{};
  auto* rows = reinterpret_cast<double*>(static_cast<uint8_t*>(block) + sizeof(RtPointTable));
  // The options word is taken over as the first run flags, so its bits use the same positions as
  // the kRtRun flags.
  table->runFlags = options;
  if (Has(options, kOptionStreamed | kOptionOriginShift)) table->runFlags |= kRtRunSuspended;
  table->identifier = t;
  table->registryIndex = registryIndex;
  table->axisCount = n;
  table->residuals = rows;
  table->origins = rows + n;
  table->approachRow = rows + 2 * n;
  table->firstPoint = rows + 3 * n;
  table->currentPoint = table->firstPoint;
  table->storageEnd = table->firstPoint + uint64_t{count} * n;
  table->pointCount = count;
  table->pointStride = n * static_cast<uint32_t>(sizeof(double));
  table->halfWindow = count / 2;
  table->tableSpeedLimit = 1e30f;
  table->pathLimit = 1e30f;
  for (uint16_t k = 0; k < n; ++k) {
    table->axes[k] = RtTableAxis{axes[k], columns[k]};
    table->columnFlags[k] = columns[k];
    // Replaces whatever threshold an earlier table left on the axis.
    axes[k]->tableStartThreshold = kNeverThreshold;
    // The lead stays out of axisMask, so code that needs all axes of a table adds the lead's bit
    // itself, as Start and RtReleasePointTables do.
    if (k > 0) table->axisMask |= RtAxisBit(*axes[k]);
  }
  (void)core;
}

// Frees the table of the entry: false while the release waits for the driver.
Status FreeTable(RtCoreDescriptor& core, RtPointTableEntry& entry) {
  // When a release is already under way the table is null, so the running check is skipped and the
  // block is handed to RtReleasePoolBlock again to learn the outcome. The entry keeps its number
  // and slot until then, because the next call needs them to find the block.
  void* block = BlockOf(core, entry);
  const RtPointTable* table = RtTableOfEntry(core, entry);  // null once its release is posted
  if (table != nullptr && Running(*table)) return Status::kRunning;
  if (block != nullptr) {
    CoreMemoryRequestCells* request = core.config->coreMemoryRequest;
    if (request == nullptr) return Status::kNoRoom;
    const RtPoolAnswer answer = RtReleasePoolBlock(Buffers(core), *request, block);
    if (answer == RtPoolAnswer::kNotReady) {
      RaiseTableEvent(core);
      return Status::kPending;
    }
  }
  entry = RtPointTableEntry{};
  return Status::kOk;
}

// Works in passes. A table already under this number is released first; then an entry gets the
// number with slot 0 and the block is requested. If that answers pending, the next pass finds the
// entry with slot 0, skips the release and asks again. The slot is filled in and the table set up
// only once the block has arrived.
Status Create(RtCommand& command, const Request& r, uint32_t options) {
  RtCoreDescriptor& core = *command.core;
  const int16_t n = r.Width();
  const int32_t count = r.Points();
  // Table number 0 marks a free registry entry: no table takes it.
  if (n < 1 || n > kRtTableAxesMax || count < 1 || r.Table() == 0) return Status::kBadWidth;
  const uint64_t bytes = BufferBytes(static_cast<uint32_t>(n), static_cast<uint32_t>(count));
  if (bytes > UINT32_MAX) return Status::kBadWidth;
  RtAxis* axes[kRtTableAxesMax] = {};
  uint32_t columns[kRtTableAxesMax] = {};
  // Comes before the old table is given up, so a faulty request leaves that table in place.
  if (const Status s = CheckCreation(core, r, options, axes, columns); s != Status::kOk) return s;
  CoreMemoryRequestCells* request = core.config->coreMemoryRequest;
  if (request == nullptr) return Status::kNoRoom;
  const uint16_t t = r.Table();
  RtPointTableEntry* entry = FindEntry(core, t);
  if (entry != nullptr && entry->poolSlot != 0) {  // an existing table goes first
    if (const Status s = FreeTable(core, *entry); s != Status::kOk) return s;
    // FreeTable has cleared this entry, so the search below finds at least one that is free.
    entry = nullptr;
  }
  if (entry == nullptr) {
    entry = TakeFreeEntry(core);
    if (entry == nullptr) return Status::kNoRoom;
    *entry = RtPointTableEntry{t, 0, static_cast<uint32_t>(bytes)};  // its memory is asked for
  }
  void* block = nullptr;
  const RtPoolAnswer answer =
      RtRequestPoolBlock(Buffers(core), *request, static_cast<uint32_t>(bytes), &block);
  if (answer == RtPoolAnswer::kNotReady) {
    RaiseTableEvent(core);
    return Status::kPending;
  }
  // The number is taken back, or the entry would stay occupied by a table without memory.
  if (answer == RtPoolAnswer::kFailed) {
    *entry = RtPointTableEntry{};
    return Status::kNoRoom;
  }
  // The pool answers with an address while the registry keeps a slot number, so the address is
  // looked up and counted from 1.
  uint32_t slot = 0;
  while (slot < kRtPoolBufferSlots && core.config->poolBuffers[slot] != block) ++slot;
  *entry = RtPointTableEntry{t, slot + 1, static_cast<uint32_t>(bytes)};
  InitialiseTable(core, block, static_cast<uint32_t>(bytes), t,
                  static_cast<uint16_t>(IndexOf(core, *entry)), options,
                  static_cast<uint32_t>(count), static_cast<uint16_t>(n), axes, columns);
  return Status::kOk;
}

// ---- points --------------------------------------------------------------------------------

double* PointAt(const RtPointTable& table, uint32_t i) {
  return table.firstPoint + uint64_t{i} * table.axisCount;
}

// The sense of a table's master as its points set it: the second point decides.
struct Sense {
  // During a block check this also counts the points that have been tried but not stored.
  uint32_t stored;
  bool reverse;
  // The master may not run against it.
  bool Reverses(const double* previous, double next) const {
    // A single point sets no direction, so the second may go either way. Masters 100 and 60 make
    // the table reverse: 20 may follow, 80 may not. Equal masters never count as a reversal, and
    // two equal ones at the beginning leave the sense forward.
    if (previous == nullptr || (stored < 2 && !reverse)) return false;
    return reverse ? next > previous[0] : next < previous[0];
  }
  void Take(const double* previous, double next) {
    if (previous != nullptr && stored == 1 && next < previous[0]) reverse = true;
    ++stored;
  }
};

Sense SenseOf(const RtPointTable& table) {
  return Sense{table.pointsStored, Has(table.runFlags, kRtRunReverse)};
}

// Forward has no flag of its own: without kRtRunReverse the sense is forward or still undecided.
void KeepSense(RtPointTable& table, const Sense& sense) {
  if (sense.reverse) table.runFlags |= kRtRunReverse;
}

// Builds the next point from the previous one and the given values (count values, in
// columns), without storing it.
void BuildPoint(const RtCoreDescriptor& core, const RtPointTable& table, const double* previous,
                const double* given, const bool* isGiven, double* out) {
  // Given values are scaled to counts here, while the previous point is in counts already. A
  // column without a value repeats the previous point, or takes 0 in the first one.
  const double R = core.config->resolution.countsPerUnit;
  for (uint16_t k = 0; k < table.axisCount; ++k) {
    const double base = previous != nullptr ? previous[k] : 0.0;
    double v = base;
    if (isGiven[k]) {
      v = given[k] * R;
      if (Has(table.columnFlags[k], kRtColumnIncremental)) v += base;
      const RtAxis& axis = *table.axes[k].axis;
      if (previous == nullptr && IsModuloRotary(axis)) {
        const double rev = static_cast<double>(axis.revolution);
        const double here = SetPoint(axis) - axis.offset;
        // Moves the first point by whole turns to the place nearest the axis. With rev 360, here
        // 350 and v 10, the quotient -0.94 rounds to -1 and v becomes 370. Later points are not
        // shifted.
        v -= std::round((v - here) / rev) * rev;
      }
    }
    out[k] = v;
  }
}

bool HasRoom(const RtPointTable& table, uint32_t points) {
  // The 64-bit sum keeps a large block from wrapping round and appearing to fit.
  return table.pointsStored + uint64_t{points} <= table.pointCount;
}

// A full streamed table is a reason to wait, not an error: the append stays pending and can be
// repeated.
Status RoomRefusal(const RtPointTable& table) {
  return Has(table.runFlags, kRtRunStreamed) ? Status::kPending : Status::kNoRoom;
}

// The caller must have checked the room and saved the sense with KeepSense, because the origin
// search below reads kRtRunReverse.
void Store(RtPointTable& table, const double* point) {
  double* slot = PointAt(table, table.pointsStored);
  std::memcpy(slot, point, table.pointStride);
  table.lastWritten = slot;
  // A table that goes on by origin shift goes on from the first point whose master reaches
  // the lead's position within its turn.
  if (Has(table.runFlags, kRtRunOriginShift) && table.shiftOriginPoint == nullptr) {
    const RtAxis& lead = *table.axes[0].axis;
    const double rev = static_cast<double>(lead.revolution);
    double here = SetPoint(lead) - lead.offset;
    // Brings the position into the range from 0 up to one turn: with rev 360, -30 becomes -30 +
    // 360 = 330.
    if (rev > 0) here -= std::floor(here / rev) * rev;
    const bool reverse = Has(table.runFlags, kRtRunReverse);
    if (reverse ? point[0] <= here : point[0] >= here) {
      table.shiftOriginPoint = slot;
      // The index of this point, taken before pointsStored goes up. With shiftOriginPoint set,
      // later points skip the search.
      table.shiftOriginCounter = table.pointsStored;
    }
  }
  ++table.pointsStored;
}

// Entries may name the axes in any order, and if one is named twice the last value counts. Every
// refusal comes before KeepSense and Store, so a refused point leaves the table unchanged.
Status AppendOne(RtCoreDescriptor& core, RtPointTable& table, const Request& r) {
  if (!HasRoom(table, 1)) return RoomRefusal(table);
  double given[kRtTableAxesMax] = {};
  bool isGiven[kRtTableAxesMax] = {};
  for (int16_t i = 0; i < r.Width(); ++i) {
    const Entry e = r.At(static_cast<uint16_t>(i));
    const int k = IndexOfAxis(table, RtFindAxisByName(core, e.name));
    if (k < 0) return Status::kNotAnAxis;
    given[k] = e.value;
    isGiven[k] = true;
  }
  double point[kRtTableAxesMax];
  BuildPoint(core, table, table.lastWritten, given, isGiven, point);
  Sense sense = SenseOf(table);
  if (sense.Reverses(table.lastWritten, point[0])) return Status::kReversing;
  sense.Take(table.lastWritten, point[0]);
  KeepSense(table, sense);
  Store(table, point);
  return Status::kOk;
}

// Kind 8: whole points from the driver's shared area, all checked before any is stored.
Status AppendBlock(RtCommand& command, RtCoreDescriptor& core, RtPointTable& table,
                   const Request& r) {
  if (command.length < kBlockRecordBytes) return Status::kBadPoints;
  const uint32_t token = command.Read<uint32_t>(kBlockTokenOffset);
  const uint32_t bytes = command.Read<uint32_t>(kBlockBytesOffset);
  // Block values carry no names, so there must be one for each column and the bytes must make up
  // whole points.
  if (r.Width() != static_cast<int16_t>(table.axisCount) || bytes % table.pointStride != 0) {
    return Status::kBadPoints;
  }
  const SharedAreaView area = GetDriverSharedArea();
  // Compared by subtraction because token + bytes could wrap round in 32 bits and pass the test.
  if (area.bytes == nullptr || token > area.size || bytes > area.size - token) {
    return Status::kBadPoints;
  }
  const uint32_t points = bytes / table.pointStride;
  if (!HasRoom(table, points)) return RoomRefusal(table);
  bool all[kRtTableAxesMax];
  std::fill(std::begin(all), std::end(all), true);
  const uint8_t* source = area.bytes + token;
  // First pass: every value a number and the master in one sense.
  double previous[kRtTableAxesMax];
  // The check chains the points as storing does: each one is built on the one before, held in
  // previous, because incremental columns add to it.
  const double* last = table.lastWritten;
  Sense sense = SenseOf(table);  // as the block would leave it
  for (uint32_t i = 0; i < points; ++i) {
    double given[kRtTableAxesMax];
    std::memcpy(given, source + uint64_t{i} * table.pointStride, table.pointStride);
    for (uint16_t k = 0; k < table.axisCount; ++k) {
      if (!std::isfinite(given[k])) {
        // RtCommandPointTable tests this mark after Serve and refuses the command, so the kOk
        // returned here never reaches the caller.
        command.malformed = true;
        return Status::kOk;
      }
    }
    double point[kRtTableAxesMax];
    BuildPoint(core, table, last, given, all, point);
    if (sense.Reverses(last, point[0])) return Status::kReversing;
    sense.Take(last, point[0]);
    std::memcpy(previous, point, table.pointStride);
    last = previous;
  }
  for (uint32_t i = 0; i < points; ++i) {
    double given[kRtTableAxesMax];
    std::memcpy(given, source + uint64_t{i} * table.pointStride, table.pointStride);
    double point[kRtTableAxesMax];
    BuildPoint(core, table, table.lastWritten, given, all, point);
    // The sense of the whole block is saved before its first point is stored, so that the origin
    // search in Store compares in the right direction from the start.
    KeepSense(table, sense);
    Store(table, point);
  }
  return Status::kOk;
}

// Kind 16: the last point becomes a spiral. Its values: the kind word (1), the direction
// (1 or 2), then the description from c1 on; 7 to 8 columns.
Status MakeSpecial(RtCoreDescriptor& core, RtPointTable& table) {
  const double R = core.config->resolution.countsPerUnit;
  double* p = table.lastWritten;
  if (p == nullptr || table.axisCount < 7 || table.specials >= kRtTableSpecialsMax) {
    return Status::kBadPoints;
  }
  // BuildPoint scaled every column to counts, so these two code words are scaled back. The
  // description values below are taken as they stand in the row.
  const double kind = p[0] / R, direction = p[1] / R;
  if (kind != 1.0 || (direction != 1.0 && direction != 2.0)) return Status::kBadPoints;
  RtSpecialPoint& d = table.special[table.specials];
  d = RtSpecialPoint{};
  d.kind = 1;
  d.direction = static_cast<uint16_t>(direction);
  double* fields[] = {&d.c1, &d.unused1,   &d.h,         &d.angleOffset, &d.c2,       &d.a1,
                      &d.a2, &d.values[0], &d.values[1], &d.values[2],   &d.values[3]};
  // Column 2 fills c1, column 3 unused1 and so on. With 7 columns the last one, column 6, fills
  // c2, and the fields after it stay as a fresh RtSpecialPoint has them. The limit 11 is the
  // length of fields.
  for (uint16_t k = 2; k < table.axisCount && k - 2 < 11; ++k) *fields[k - 2] = p[k];
  d.table = &table;
  const uint32_t marker[2] = {kRtSpecialMarker0, kRtSpecialMarker1};
  // The row now refers to its description: the two marker words fill the eight bytes of the first
  // column, and the second column holds the index into special.
  std::memcpy(&p[0], marker, sizeof marker);
  p[1] = static_cast<double>(table.specials);
  ++table.specials;
  return Status::kOk;
}

// ---- start ---------------------------------------------------------------------------------

bool AxisOfOtherRunningTable(RtCoreDescriptor& core, const RtPointTable& self) {
  RtPointTableEntry* entries = Entries(core);
  for (uint32_t i = 0; i < core.pointTables.count; ++i) {
    RtPointTable* other = RtTableOfEntry(core, entries[i]);
    if (other == nullptr || other == &self || !Running(*other)) continue;
    // Begins at column 0, so sharing only a lead with another running table also blocks the start.
    for (uint16_t a = 0; a < self.axisCount; ++a) {
      if (IndexOfAxis(*other, self.axes[a].axis) >= 0) return true;
    }
  }
  return false;
}

Status Start(RtCoreDescriptor& core, RtPointTable& table, double value) {
  // Starting a table that is under way succeeds and changes nothing; a finished one starts again
  // from its first point.
  if (Running(table) && !Has(table.runFlags, kRtRunFinished)) return Status::kOk;
  if (AxisOfOtherRunningTable(core, table)) return Status::kOtherTable;
  // Only the followers must be ready and under servo; the lead in column 0 is not tested.
  for (uint16_t k = 1; k < table.axisCount; ++k) {
    const RtAxis& axis = *table.axes[k].axis;
    if (Has(axis.stateFlags, kStatesNotReady)) return Status::kNotReady;
    if (!Has(axis.stateFlags, kRtStateServoOn)) return Status::kNotServo;
  }
  const double R = core.config->resolution.countsPerUnit;
  // All refusals lie above, so a failed start keeps the state of the previous run.
  table.stateFlags &= ~(kRtTableRunUp | kRtTableApproach | kRtTableRunUpPoints |
                        kRtTableShorterWay | kRtTableOriginsTaken | kRtTableSegmentFound);
  table.runUp = 0;
  if (value > 0) {
    table.runUp = value * R;
    table.stateFlags |= kRtTableRunUp;
  } else if (value == 0) {
    table.stateFlags |= kRtTableRunUp | kRtTableApproach;
  } else {
    table.stateFlags |= kRtTableShorterWay;
  }
  // A positive start value is the run-up applied directly: no approach, no working out.
  if (value > 0) table.stateFlags &= ~kRtTableRunUp;
  table.runFlags &= ~(kRtRunFinished | kRtRunSuspended | kRtRunStopping | kRtRunStopRequest |
                      kRtRunFollowerMoving | kRtRunWrapped | kRtRunBeforeFirst);
  table.runFlags |= kRtRunRunning;
  table.segmentCounter = 0;
  table.currentPoint = table.firstPoint;
  table.pointsDone = 0;
  table.shiftedWhileWaiting = false;
  table.stopAtOnce = false;
  for (uint16_t k = 0; k < table.axisCount; ++k) table.residuals[k] = 0;
  core.config->tableAxesMask |= table.axisMask | RtAxisBit(*table.axes[0].axis);
  // The table itself is the context of the task, which is how RtRequestTableStops gets from the
  // level's task list to the tables.
  RtPostTaskInsert(*core.state, RtLevel::kPointTable, &table);
  RaiseTableEvent(core);
  return Status::kOk;
}

// Kind 9: start thresholds for every axis, or offsets for the axes named.
Status Thresholds(RtCoreDescriptor& core, RtPointTable& table, const Request& r) {
  const double R = core.config->resolution.countsPerUnit;
  const int16_t n = r.Width();
  // With as many values as columns they go by position and the names are not looked at. In a table
  // of 3 columns, 3 entries are thresholds and 2 are named offsets.
  if (n == static_cast<int16_t>(table.axisCount)) {
    for (uint16_t k = 0; k < table.axisCount; ++k) {
      const double v = r.At(k).value * R;
      table.axes[k].axis->tableStartThreshold = v > 0 ? v : kNeverThreshold;
    }
  } else {
    // Resolves all names before anything is written, so one unknown name leaves every axis as it
    // was.
    for (int16_t i = 0; i < n; ++i) {
      const Entry e = r.At(static_cast<uint16_t>(i));
      const int k = IndexOfAxis(table, RtFindAxisByName(core, e.name));
      if (k < 0) return Status::kNotAnAxis;
    }
    for (int16_t i = 0; i < n; ++i) {
      const Entry e = r.At(static_cast<uint16_t>(i));
      const int k = IndexOfAxis(table, RtFindAxisByName(core, e.name));
      RtAxis& axis = *table.axes[k].axis;
      axis.tableStartPosition = e.value * R + axis.offset;
      // Adds to the axes named by earlier commands instead of replacing them.
      table.requiredMask |= RtAxisBit(axis);
    }
  }
  // New conditions restart the check, so earlier matches no longer count.
  table.stateFlags =
      (table.stateFlags | kRtTableStartCheck) & ~(kRtTableStartPhase | kRtTableStartMatched);
  table.matchedMask = 0;
  return Status::kOk;
}

Status OnTable(RtCommand& command, const Request& r, RtPointTable& table) {
  RtCoreDescriptor& core = *command.core;
  const int16_t kind = r.Kind();
  const bool appends = kind == 2 || kind == 8 || kind == 16;
  // Closing ends only the filling: a closed table can still be started, stopped and given
  // thresholds.
  if (appends && Has(table.runFlags, kRtRunClosed)) return Status::kClosed;
  switch (kind) {
    case 2:
      return AppendOne(core, table, r);
    case 8:
      return AppendBlock(command, core, table, r);
    case 16:
      return MakeSpecial(core, table);
    case 3:
      if (table.pointsStored < 2) return Status::kBadPoints;
      table.runFlags |= kRtRunClosed;
      return Status::kOk;
    case 4:
      return Start(core, table, r.StartValue());
    case 5:
      // The status is kOk while the command itself stays unfinished, so this kind waits for the
      // table to stop running.
      if (Running(table)) command.header.pending = kRtNotFinished;
      return Status::kOk;
    case 6:
      if (Running(table)) {
        table.runFlags |= kRtRunStopRequest;
        // The cell that holds the start value of kind 4 sets the manner of stopping here: a
        // negative value stops at once, any other only leaves the request.
        if (r.StartValue() < 0) {
          table.runFlags |= kRtRunStopping;
          table.stopAtOnce = true;
        }
      }
      return Status::kOk;
    case 9:
      return Thresholds(core, table, r);
    default:
      return Status::kBadKind;
  }
}

Status Serve(RtCommand& command, const Request& r, uint32_t options) {
  RtCoreDescriptor& core = *command.core;
  const int16_t kind = r.Kind();
  if (kind == 1) return Create(command, r, options);
  if (kind == 7) {
    RtPointTableEntry* entry = FindEntry(core, r.Table());
    // Deleting an unknown number succeeds, so a delete repeated after its release is complete is
    // no error.
    return entry == nullptr ? Status::kOk : FreeTable(core, *entry);
  }
  // Tested before the lookup, so that a wrong kind is reported as such even if the table does not
  // exist.
  const bool known = kind == 2 || kind == 3 || kind == 4 || kind == 5 || kind == 6 || kind == 8 ||
                     kind == 9 || kind == 16;
  if (!known) return Status::kBadKind;
  RtPointTableEntry* entry = FindEntry(core, r.Table());
  RtPointTable* table = entry != nullptr ? RtTableOfEntry(core, *entry) : nullptr;
  if (table == nullptr) return Status::kUnknownTable;
  return OnTable(command, r, *table);
}

bool MemoryRequestBusy(const RtCoreDescriptor& core) {
  const CoreMemoryRequestCells* request = core.config->coreMemoryRequest;
  if (request == nullptr) return false;
  // Busy with what the core itself has not posted (the driver serves another request).
  return request->allocationState.load() == kAllocationRequested &&
         core.config->poolRequests.postedSize == 0;
}

}  // namespace

RtPointTableEntry* RtPointTableRegistry(RtCoreDescriptor& core) { return Entries(core); }

RtPointTable* RtTableOfEntry(RtCoreDescriptor& core, const RtPointTableEntry& entry) {
  void* block = BlockOf(core, entry);
  // A buffer whose release is posted may be gone already: it is no table any more.
  if (block == nullptr || block == core.config->poolRequests.releasing) return nullptr;
  return static_cast<RtPointTable*>(block);
}

void RtCommandPointTable(RtCommand& command) {
  RtCoreDescriptor& core = *command.core;
  const Request r(command);
  if (!r.EntriesSound() || !std::isfinite(r.StartValue())) {
    RtRefuseMalformed(command);
    return;
  }
  // Set before Serve, because kind 5 may change it to unfinished and still return kOk.
  command.header.pending = kRtFinished;
  Status status = Status::kPending;
  // While the memory cells serve another request every kind is put off, not just creation and
  // release.
  if (!MemoryRequestBusy(core)) {
    const uint32_t options = command.Read<uint32_t>(kOptionsOffset);
    status = Serve(command, r, options);
    if (command.malformed) {
      RtRefuseMalformed(command);
      return;
    }
  } else {
    RaiseTableEvent(core);
  }
  if (status == Status::kPending) command.header.pending = kRtNotFinished;
  command.SetStatus(static_cast<int16_t>(status));
  if (status == Status::kOk || status == Status::kPending) {
    if (RtPointTableEntry* entry = FindEntry(core, r.Table())) {
      if (const RtPointTable* table = RtTableOfEntry(core, *entry)) {
        // Replaces the options word with the table's present run flags. After a completed delete
        // no table is found and the word stays as it was sent.
        command.Write<uint32_t>(kOptionsOffset, table->runFlags);
      }
    }
  }
}

void RtCommandTableState(RtCommand& command) {
  RtCoreDescriptor& core = *command.core;
  const int32_t t = command.Read<int32_t>(12);
  uint32_t answer[4] = {};
  // The range is tested before narrowing, or 65537 would turn into table 1.
  RtPointTableEntry* entry =
      t > 0 && t <= UINT16_MAX ? FindEntry(core, static_cast<uint16_t>(t)) : nullptr;
  if (const RtPointTable* table = entry != nullptr ? RtTableOfEntry(core, *entry) : nullptr) {
    const bool running = Running(*table);
    // Without a table all four words stay zero, so this bit tells that the table exists.
    answer[0] = 0x1;
    if (Has(table->runFlags, kRtRunClosed)) answer[0] |= 0x2;
    if (running) answer[0] |= 0x4;
    if (running && Has(table->runFlags, kRtRunBeforeFirst)) answer[0] |= 0x8;
    if (Has(table->stateFlags, kRtTableStartMatched)) answer[0] |= 0x10;
    // Counts the point under way as well: 4 points done and a segment found give 5 while the table
    // runs, and 4 once it has stopped.
    answer[1] =
        table->pointsDone + (running && Has(table->stateFlags, kRtTableSegmentFound) ? 1 : 0);
    answer[2] = table->pointsStored;
    answer[3] = IndexOf(core, *entry) + 1;
  }
  for (int i = 0; i < 4; ++i) command.Write<uint32_t>(16 + 4 * i, answer[i]);
}

// Only sets the request flag, as kind 6 does; the tables stay in the level's task list.
void RtRequestTableStops(RtCoreDescriptor& core) {
  const RtTaskRecord& tables = *core.state->levels[LevelSlot(RtLevel::kPointTable)];
  for (uint8_t i = 0; i < tables.count && i < tables.capacity; ++i) {
    if (auto* table = static_cast<RtPointTable*>(tables.contexts[i])) {
      table->runFlags |= kRtRunStopRequest;
    }
  }
}

// Has to be called until it returns true, since releases may wait for the driver. Each call clears
// the entries without memory and takes up the remaining releases again.
bool RtReleasePointTables(RtCoreDescriptor& core) {
  RtPointTableEntry* entries = Entries(core);
  if (entries == nullptr) return true;
  bool done = true;
  for (uint32_t i = 0; i < core.pointTables.count; ++i) {
    RtPointTableEntry& entry = entries[i];
    if (entry.table == 0) {
      entry = RtPointTableEntry{};
      continue;
    }
    if (BlockOf(core, entry) == nullptr) {  // its memory was never handed over
      entry = RtPointTableEntry{};
      continue;
    }
    if (RtPointTable* table = RtTableOfEntry(core, entry)) {
      // Gives up the axes of the table, lead included, and then drops the running flag, because
      // FreeTable refuses a running table.
      core.config->tableAxesMask &= ~(table->axisMask | RtAxisBit(*table->axes[0].axis));
      table->runFlags &= ~kRtRunRunning;
    }
    // The loop goes on after a release that is not complete, so one waiting entry does not keep
    // the others from being tried.
    if (FreeTable(core, entry) != Status::kOk) done = false;
  }
  return done;
}
