/*
 * Turns a packed 32-bit address into the place where one board channel or PLC point is read and
 * written. Both resolvers split the address into fields, switch on the kind, and hand the fields
 * to a helper that checks the board and the range before it touches anything. Resolving is more
 * than a lookup: most helpers also set used flags, raise the highest index or count on the board,
 * and several zero the record they hand out. All of this works on the one DriverState behind
 * DriverStateCell, so the boards have to be published there first. A failed lookup still yields a
 * usable value, the shared dummy cell or the absent port base, so callers get no error code.
 */
#include "driver/io_resolvers.h"

#include <cstring>

#include "driver/driver_cells.h"
#include "driver/driver_state.h"
#include "driver/ethercat/ec_axis_modules.h"
#include "driver/port_boards.h"

namespace {

// The one failure value of the cell kinds. Every failed lookup shares this address, and
// EcatIoModulePoint compares against it to learn whether its inner helper succeeded.
const uintptr_t kDummy = reinterpret_cast<uintptr_t>(DummyCell);

// Results are integers because the port-base kinds return a port number through the same type;
// this is where a cell pointer becomes one.
uintptr_t Address(const void* cell) { return reinterpret_cast<uintptr_t>(cell); }

// A record of a table, or none when the unit lies outside the table or is empty.
template <size_t N>
BoardRecord* Entry(BoardRecord* const (&table)[N], int unit) {
  // The sign is tested before the cast, since a negative unit would turn into a huge size_t. An
  // empty slot gives null just as an outside unit does, so callers need a single null test.
  return unit >= 0 && static_cast<size_t>(unit) < N ? table[unit] : nullptr;
}

// Both ends are included: InRange(a.index, 0, 6) accepts seven values.
bool InRange(int value, int low, int high) { return value >= low && value <= high; }

// Does no range check of its own, so the caller tests the index first. highestUsed only rises:
// binding 5 and then 2 leaves it at 5.
void MarkChannel(BoardRecord& record, int index) {
  record.channelUsed[index] = 1;
  if (record.highestUsed < index) record.highestUsed = index;
}

// The stride is in bytes, since the base is a byte pointer: index 3 at stride 40 starts at byte
// 120.
uint8_t* Channel(uint8_t* channels, int index, int stride) { return channels + index * stride; }

// Zeroes exactly one stride, so the neighbouring channels keep their contents. Resolving the same
// address again wipes whatever the channel held by then.
uint8_t* ClearChannel(uint8_t* channels, int index, int stride) {
  uint8_t* block = Channel(channels, index, stride);
  std::memset(block, 0, stride);
  return block;
}

// The count is the highest unit plus one, not the number of modules bound: unit 2 alone gives 3,
// so units 0 and 1 below it may be unused.
void RaiseModuleCount(int32_t& count, int unit) {
  if (count < unit + 1) count = unit + 1;
}

// ---- ResolveIoPoint by kind ----

template <class Cells, size_t N>
Cells* CellsOf(Cells* const (&table)[N], int unit) {
  // Same rule as Entry, for boards that have their own cell type instead of a BoardRecord.
  return unit >= 0 && static_cast<size_t>(unit) < N ? table[unit] : nullptr;
}

// channelsInUse holds the highest index bound, not a count, and index 0 is valid, so binding only
// channel 0 does not raise it. The channel's contents are left as they are.
uintptr_t TarvikChannel(DriverState& s, const EncodedAddress& a) {
  TarvikBoardCells* board = CellsOf(s.TarvikBoards, a.unit);
  if (board == nullptr || !InRange(a.index, 0, TarvikBoardCells::kChannels)) return kDummy;
  board->channelUsed[a.index] = 1;
  if (board->channelsInUse < a.index) board->channelsInUse = a.index;
  return Address(&board->channels[a.index]);
}

// There is a single process image, so only unit 0 resolves. The sub-address does not move the
// cell; it is stored beside the channel, and a later bind of the same index replaces it.
uintptr_t EcatImageChannel(DriverState& s, const EncodedAddress& a) {
  if (a.unit != 0 || s.EcatProcessImage == nullptr || !InRange(a.index, 0, 64)) return kDummy;
  BoardRecord& record = *s.EcatProcessImage;
  MarkChannel(record, a.index);
  record.channelSubAddress[a.index] = a.sub;
  return Address(ClearChannel(record.channels, a.index, 40));
}

// The index only marks a channel as used; every index of a unit gets the same port base. Failures
// return kAbsentPortBase, because a cell address would make no sense as a port number.
uintptr_t QuenbyPortBase(DriverState& s, const EncodedAddress& a) {
  BoardRecord* record = Entry(s.QuenbyBoardRecords, a.unit);
  if (record == nullptr || !InRange(a.index, 0, 6)) return kAbsentPortBase;
  MarkChannel(*record, a.index);
  return record->portBase;
}

// SERCOS drive n (1-8, SERCOS III 1-32): its exchange record, cleared; the board's drive
// count raised.
uintptr_t SercosDriveChannel(SercosBoardCells* board, const EncodedAddress& a, int drives) {
  if (board == nullptr || !InRange(a.index, 1, drives)) return kDummy;
  // Drive numbers start at 1 and the arrays at 0: index 3 uses exchange[2] and driveBound[2],
  // while driveCount keeps the 1-based 3.
  const int drive = a.index - 1;
  if (board->driveCount < a.index) board->driveCount = a.index;
  board->driveBound[drive] = 1;
  board->exchange[drive] = SercosAxisExchange{};
  return Address(&board->exchange[drive]);
}

// SercosKind picks both the table and the drive limit, so the same address lands on a different
// board type when the kind changes. SercosPoint makes the same choice and has to stay in step.
uintptr_t SercosChannel(DriverState& s, const EncodedAddress& a) {
  if (s.SercosKind == 1) {
    return SercosDriveChannel(CellsOf(s.SercosIIIBoards, a.unit), a, SercosBoardCells::kDrives);
  }
  return SercosDriveChannel(CellsOf(s.SercosBoards, a.unit), a, kSercosBoardDrives);
}

// A TEB axis starts its link: the board's hooks take it up on the next ticks.
uintptr_t TebChannel(DriverState& s, const EncodedAddress& a) {
  TebBoardCells* board = CellsOf(s.DXTebBoards, a.unit);
  if (board == nullptr || !InRange(a.index, 1, TebBoardCells::kAxes)) return kDummy;
  // The link arrays count from 0 but the records are indexed by the axis number itself: axis 3
  // sets linkState[2] and startFlag[2] and returns records[3]. Binding an axis again puts its link
  // back to starting.
  const int k = a.index - 1;
  board->linkState[k] = TebBoardCells::kLinkStarting;
  board->startFlag[k] = 0;
  if (board->axisCount < static_cast<uint32_t>(a.index)) {
    board->axisCount = static_cast<uint32_t>(a.index);
  }
  return Address(&board->records[a.index]);
}

// Brodda channel n (1-32): its record, cleared; the board's channel count raised.
uintptr_t BroddaChannel(BroddaBoardCells* board, const EncodedAddress& a) {
  if (board == nullptr || !InRange(a.index, 1, BroddaBoardCells::kChannels)) return kDummy;
  board->channelUsed[a.index] = 1;
  if (board->channelCount < static_cast<uint32_t>(a.index)) {
    board->channelCount = static_cast<uint32_t>(a.index);
  }
  board->records[a.index] = BroddaChannelRecord{};
  return Address(&board->records[a.index]);
}

// Two board families share kind 18, and the choice is made for the whole driver, not per unit.
uintptr_t DXTebOrBroddaChannel(DriverState& s, const EncodedAddress& a) {
  // A TEB board counts while its cells are published (started): a unit whose start failed
  // leaves the Brodda channels.
  for (TebBoardCells* cells : s.DXTebBoards) {
    // One published TEB board of any unit is enough. An address whose own unit has no TEB board
    // then gets the dummy cell, even if a Brodda board has that unit number.
    if (cells != nullptr) return TebChannel(s, a);
  }
  return BroddaChannel(CellsOf(s.BroddaBoards, a.unit), a);
}

// MECHATROLINK axis n (1-32): its record; the board's axis count raised.
uintptr_t MlinkChannel(MlinkBoardCells* board, const EncodedAddress& a) {
  if (board == nullptr || !InRange(a.index, 1, MlinkBoardCells::kAxes)) return kDummy;
  if (board->axisCount < a.index) board->axisCount = a.index;
  // Marks the axis active but leaves its record uncleared, unlike the MECHATROLINK-II version
  // below.
  board->active[a.index - 1] = 1;
  return Address(&board->records[a.index - 1]);
}

// MECHATROLINK-II axis n: the link has stations 1-8 only, so a higher axis has no station
// to move it and gets the dummy cell.
uintptr_t YaskawaChannel(Mlink2BoardCells* board, const EncodedAddress& a) {
  if (board == nullptr || !InRange(a.index, 1, Mlink2BoardCells::kStations)) return kDummy;
  const int k = a.index - 1;
  if (board->axisCount < a.index) board->axisCount = a.index;
  board->axisTags[k][0] = 0x40;
  // The tag stores the 1-based axis number, although the tag itself sits at the 0-based slot k:
  // axis 4 writes 4 into axisTags[3][1].
  board->axisTags[k][1] = a.index;
  board->axes[k] = Mlink2CoreAxis{};
  board->active[k] = 1;
  return Address(&board->axes[k]);
}

// Serves kind 20 of both resolvers. Only the unit matters: index, sub-address and direction are
// ignored and nothing is marked.
uintptr_t DigitalIOPortBase(DriverState& s, const EncodedAddress& a) {
  BoardRecord* record = Entry(s.DigitalIOBoardRecords, a.unit);
  return record != nullptr ? record->portBase : kAbsentPortBase;
}

uintptr_t EcatIoModuleChannel(DriverState& s, const EncodedAddress& a) {
  // When AxisModules exists it decides alone. A channel it refuses becomes the dummy cell; the
  // record table below is not tried as a second choice.
  if (s.AxisModules != nullptr) {
    AxisChannelRecord* channel = s.AxisModules->DeclareA(a.unit, a.index, a.sub);
    return channel != nullptr ? Address(channel) : kDummy;
  }
  BoardRecord* record = Entry(s.EcatIoModules, a.unit);
  if (record == nullptr || !InRange(a.index, 0, 4)) return kDummy;
  RaiseModuleCount(s.EcatIoModuleCount, a.unit);
  MarkChannel(*record, a.index);
  record->moduleUsed = 1;
  uint8_t* block = ClearChannel(record->channels, a.index, 40);
  // Sub-address 1 asks for a channel of two parts, so the second block is cleared as well. Any
  // other value means one part and leaves the second block untouched. The caller gets the first
  // block's address either way.
  if (a.sub == 1) {
    record->channelParts[a.index] = 2;
    ClearChannel(record->secondChannels, a.index, 40);
  } else {
    record->channelParts[a.index] = 1;
  }
  return Address(block);
}

// Unlike the other record tables, entry 0 is refused here and the stride is 48 bytes: entry 2
// starts at byte 96. DriveTableFlag is raised only once the address has passed the checks.
uintptr_t DriveTableEntry(DriverState& s, const EncodedAddress& a) {
  if (a.unit != 0 || s.DriveTable == nullptr || !InRange(a.index, 1, 63)) return kDummy;
  s.DriveTableFlag = 1;
  BoardRecord& record = *s.DriveTable;
  MarkChannel(record, a.index);
  uint8_t* block = ClearChannel(record.channels, a.index, 48);
  record.channelSubAddress[a.index] = a.sub;
  return Address(block);
}

// Kinds 35 and 36 share this, differing only in the set. Both mark the same channel index, but
// each clears only its own set's block, so binding one leaves the other's data alone.
uintptr_t EcatAxisModuleChannel(DriverState& s, const EncodedAddress& a, bool secondSet) {
  if (s.AxisModules != nullptr) {
    AxisChannelRecord* channel = s.AxisModules->DeclareB(a.unit, a.index, secondSet ? 2 : 1);
    return channel != nullptr ? Address(channel) : kDummy;
  }
  BoardRecord* record = Entry(s.EcatAxisModules, a.unit);
  if (record == nullptr || !InRange(a.index, 0, 6)) return kDummy;
  RaiseModuleCount(s.EcatAxisModuleCount, a.unit);
  MarkChannel(*record, a.index);
  record->moduleUsed = 1;
  return Address(ClearChannel(secondSet ? record->secondChannels : record->channels, a.index, 40));
}

// ---- ResolvePlcPoint by kind ----

void MarkPoint(BoardRecord& record, bool output, int number) {
  if (output) {
    record.outputUsed = 1;
    record.pointOutputUsed[number] = 1;
  } else {
    record.inputUsed = 1;
    record.pointInputUsed[number] = 1;
  }
}

// Points are numbered from 1 and the number is used directly as the array index, so element 0 is
// not handed out. The checks come before the marking, so a refused output leaves no flag behind.
uintptr_t QuadPoint(BoardRecord* record, const EncodedAddress& a, int high, bool flags,
                    bool inputsOnly) {
  if (record == nullptr || !InRange(a.index, 1, high)) return kDummy;
  if (inputsOnly && a.output) return kDummy;
  if (flags) MarkPoint(*record, a.output, a.index);
  return Address(a.output ? &record->quadOutputs[a.index] : &record->quadInputs[a.index]);
}

// The sub-address selects which point flag is set but not the address: sub 0 and sub 1 of one
// direction both return the same word.
uintptr_t OneWordPoint(BoardRecord* record, const EncodedAddress& a, int high) {
  if (record == nullptr || !InRange(a.sub, 0, high)) return kDummy;
  MarkPoint(*record, a.output, a.sub);
  return Address(a.output ? &record->oneOutput : &record->oneInput);
}

// Zelmir 12: input sub-th word (channel sub's feedback), output sub-th channel block.
uintptr_t ZelmirWordOrBlock(ZelmirBoardCells* board, const EncodedAddress& a) {
  if (board == nullptr || !InRange(a.sub, 0, ZelmirBoardCells::kChannels)) return kDummy;
  board->channelUsed[a.sub] = 1;
  BoardChannelRecord& channel = board->channels[a.sub];
  return a.output ? Address(&channel) : Address(&channel.count);
}

// Zelmir 13: a byte of the digital input or output word.
uintptr_t ZelmirDigitalByte(ZelmirBoardCells* board, const EncodedAddress& a) {
  if (board == nullptr || !InRange(a.sub, 0, 1)) return kDummy;
  if (a.output) {
    board->digitalOutputsUsed = 1;
    return Address(reinterpret_cast<uint8_t*>(&board->digitalOutputs) + a.sub);
  }
  board->digitalInputsUsed = 1;
  return Address(reinterpret_cast<uint8_t*>(&board->digitalInputs) + a.sub);
}

// Zelmir 14: analog value idx 1-4, nothing marked.
uintptr_t ZelmirAnalog(ZelmirBoardCells* board, const EncodedAddress& a) {
  if (board == nullptr || !InRange(a.index, 1, 4)) return kDummy;
  return Address(a.output ? &board->analogOutputs[a.index] : &board->analogInputs[a.index]);
}

// Tarvik 17: the three I/O words' input image (marked used) or output image (enabled).
uintptr_t TarvikIoWords(TarvikBoardCells* board, const EncodedAddress& a) {
  if (board == nullptr || !InRange(a.sub, 0, 3)) return kDummy;
  if (a.output) {
    board->ioOutputsEnabled = 1;
    return Address(board->ioOutputs);
  }
  board->ioInputsUsed = 1;
  return Address(board->ioInputs);
}

// Tarvik 19: input word idx 1-4; no outputs.
uintptr_t TarvikInputWord(TarvikBoardCells* board, const EncodedAddress& a) {
  if (board == nullptr || a.output || a.sub != 0 || !InRange(a.index, 1, 4)) return kDummy;
  board->inputWordsUsed = 1;
  return Address(&board->inputWords[a.index - 1]);
}

// The board is looked up first, so a point is not declared for an absent board. The base itself is
// not needed here, only the fact that there is one.
uintptr_t PortPoint(DriverState& s, const EncodedAddress& a) {
  const PortSlot slot = PortSlotOf(a.kind, a.unit);
  uint32_t base = 0;
  if (!PortSlotBoardBase(s, slot, &base)) return kDummy;
  uint8_t* cell = DeclarePortPoint(slot, a.sub, a.output);
  return cell != nullptr ? Address(cell) : kDummy;
}

uintptr_t CavrelImagePoint(DriverState& s, const EncodedAddress& a) {
  // The unit test has to stay first, since it keeps the table read after it within units 0 and 1.
  if (a.unit > 1 || s.CavrelUnits[a.unit] == nullptr) return kDummy;
  // Each unit has two images in a row, input then output: unit 1 output is image 3.
  CavrelPlcImage& image = CavrelPlcImages[a.unit * 2 + (a.output ? 1 : 0)];
  image.used = 1;
  // The number of words needed to reach the point: index 20 with sub-address 3 gives 1 + 1 + 1 =
  // 3. The count only grows, and the address returned is the image's start, not the point's own
  // word.
  const uint16_t words = static_cast<uint16_t>(a.index / 16 + a.sub / 2 + 1);
  if (image.wordCount < words) image.wordCount = words;
  return Address(image.bytes);
}

// MECHATROLINK 7: byte 0 or 1 of the board's I/O word; the word then moves every cycle.
uintptr_t MlinkIoByte(MlinkBoardCells* board, const EncodedAddress& a) {
  if (board == nullptr || !InRange(a.sub, 0, 1)) return kDummy;
  if (a.output) {
    board->ioOutputEnabled = 1;
    return Address(&board->ioOutputs[a.sub]);
  }
  board->ioInputEnabled = 1;
  return Address(&board->ioInputs[a.sub]);
}

// MECHATROLINK 10: number n (1-32) is axis n - 1's input word, or its record's output word.
uintptr_t MlinkAxisWord(MlinkBoardCells* board, const EncodedAddress& a) {
  if (board == nullptr || !InRange(a.sub, 1, MlinkBoardCells::kAxes)) return kDummy;
  const int i = a.sub - 1;
  if (a.output) {
    board->outputBound[i] = 1;
    return Address(&board->records[i].output);
  }
  board->inputBound[i] = 1;
  return Address(&board->inputWords[i]);
}

// MECHATROLINK-II 23: point word n (1-15) of its direction.
uintptr_t YaskawaPoint(Mlink2BoardCells* board, const EncodedAddress& a) {
  if (board == nullptr || !InRange(a.sub, 1, Mlink2BoardCells::kPoints)) return kDummy;
  if (a.output) {
    board->outputEnabled[a.sub] = 1;
    board->anyOutputEnabled = 1;
    return Address(&board->outputPoints[a.sub]);
  }
  board->inputEnabled[a.sub] = 1;
  board->anyInputEnabled = 1;
  return Address(&board->inputPoints[a.sub]);
}

// SERCOS point n (1-8, SERCOS III 1-32): an output is drive n's output value (the write
// values go on), an input the board's input word n.
uintptr_t SercosDrivePoint(SercosBoardCells* board, const EncodedAddress& a, int drives) {
  if (board == nullptr || !InRange(a.sub, 1, drives)) return kDummy;
  if (a.output) {
    board->outputBound[a.sub - 1] = 1;
    board->writeValuesEnabled = 1;
    return Address(&board->outputValues[a.sub - 1]);
  }
  board->inputBound[a.sub] = 1;
  board->anyInputBound = 1;
  return Address(&board->inputWords[a.sub]);
}

uintptr_t SercosPoint(DriverState& s, const EncodedAddress& a) {
  if (s.SercosKind == 1) {
    return SercosDrivePoint(CellsOf(s.SercosIIIBoards, a.unit), a, SercosBoardCells::kDrives);
  }
  return SercosDrivePoint(CellsOf(s.SercosBoards, a.unit), a, kSercosBoardDrives);
}

// Kinds 25 and 27. The sub-address must be 0 or 1 for both, though the quad form picks its point
// by index. Quad points are inputs only here.
uintptr_t EcatIoModulePoint(DriverState& s, const EncodedAddress& a, bool quad) {
  BoardRecord* record = Entry(s.EcatIoModules, a.unit);
  if (record == nullptr || !InRange(a.sub, 0, 1)) return kDummy;
  const uintptr_t cell = quad ? QuadPoint(record, a, 4, true, true) : OneWordPoint(record, a, 1);
  // The module counts as used only when a cell was really found, so a refused point does not bring
  // it into use.
  if (cell != kDummy) record->moduleUsed = 1;
  return cell;
}

// Kinds 28 and 29. Quad points run 1 to 3 in either direction, against 1 to 4 and inputs only on
// the I/O modules.
uintptr_t EcatAxisModulePoint(DriverState& s, const EncodedAddress& a, bool quad) {
  BoardRecord* record = Entry(s.EcatAxisModules, a.unit);
  if (record == nullptr || !InRange(a.sub, 0, 1)) return kDummy;
  return quad ? QuadPoint(record, a, 3, true, false) : OneWordPoint(record, a, 1);
}

}  // namespace

// Cuts the address into four bytes from the top: 0x0C020103 is kind 12, unit 2, sub-address 1,
// index 3. The output field stays false, as these addresses have no direction.
EncodedAddress DecodeIoAddress(uint32_t address) {
  return {static_cast<uint8_t>(address >> 24), false, static_cast<uint8_t>(address >> 16),
          static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address)};
}

// Bit 31 is taken out of the kind and becomes the direction: 0x99000102 has top byte 0x99, so it
// is an output of kind 25, unit 0, sub-address 1, index 2.
EncodedAddress DecodePlcAddress(uint32_t address) {
  EncodedAddress a = DecodeIoAddress(address);
  a.kind = static_cast<uint8_t>(a.kind & 0x7F);
  a.output = (address >> 31) != 0;
  return a;
}

// The kind is the full top byte here, so an address with bit 31 set matches no case and gives the
// dummy cell.
uintptr_t ResolveIoPoint(uint32_t address) {
  const EncodedAddress a = DecodeIoAddress(address);
  DriverState* s = DriverStateCell;
  // Without a driver state the failure value still has to suit the kind: 16 and 20 promise a port
  // number, the rest a cell address.
  if (s == nullptr) return (a.kind == 16 || a.kind == 20) ? kAbsentPortBase : kDummy;
  switch (a.kind) {
    case 11:
      return MlinkChannel(CellsOf(s->MLinkBoards, a.unit), a);
    case 12:
      return TarvikChannel(*s, a);
    case 13:
      return EcatImageChannel(*s, a);
    case 16:
      return QuenbyPortBase(*s, a);
    case 17:
      return SercosChannel(*s, a);
    case 18:
      return DXTebOrBroddaChannel(*s, a);
    case 19:
      return YaskawaChannel(CellsOf(s->YaskawaBoards, a.unit), a);
    case 20:
      return DigitalIOPortBase(*s, a);
    case 25:
      return EcatIoModuleChannel(*s, a);
    case 30:
      return DriveTableEntry(*s, a);
    case 35:
      return EcatAxisModuleChannel(*s, a, false);
    case 36:
      return EcatAxisModuleChannel(*s, a, true);
    default:
      return kDummy;
  }
}

// Kind numbers have their own meaning here: 12 is a Zelmir point, but a Tarvik channel in
// ResolveIoPoint.
uintptr_t ResolvePlcPoint(uint32_t address) {
  const EncodedAddress a = DecodePlcAddress(address);
  DriverState* s = DriverStateCell;
  // Only kind 20 yields a port base among PLC points. Kind 21 reads the same board records as I/O
  // kind 16 but returns a cell.
  if (s == nullptr) return a.kind == 20 ? kAbsentPortBase : kDummy;
  switch (a.kind) {
    case 7:
      return MlinkIoByte(CellsOf(s->MLinkBoards, a.unit), a);
    case 8:
    case 9:
      return PortPoint(*s, a);
    case 10:
      return MlinkAxisWord(CellsOf(s->MLinkBoards, a.unit), a);
    case 11:
      return CavrelImagePoint(*s, a);
    case 12:
      return ZelmirWordOrBlock(CellsOf(s->ZelmirBoards, a.unit), a);
    case 13:
      return ZelmirDigitalByte(CellsOf(s->ZelmirBoards, a.unit), a);
    case 14:
      return ZelmirAnalog(CellsOf(s->ZelmirBoards, a.unit), a);
    case 17:
      return TarvikIoWords(CellsOf(s->TarvikBoards, a.unit), a);
    case 19:
      return TarvikInputWord(CellsOf(s->TarvikBoards, a.unit), a);
    case 20:
      return DigitalIOPortBase(*s, a);
    case 21:
      return QuadPoint(Entry(s->QuenbyBoardRecords, a.unit), a, 4, true, false);
    case 22:
      return SercosPoint(*s, a);
    case 23:
      return YaskawaPoint(CellsOf(s->YaskawaBoards, a.unit), a);
    case 25:
      return EcatIoModulePoint(*s, a, false);
    case 27:
      return EcatIoModulePoint(*s, a, true);
    case 28:
      return EcatAxisModulePoint(*s, a, false);
    case 29:
      return EcatAxisModulePoint(*s, a, true);
    default:
      return kDummy;
  }
}
