/*
 * Turns a point declaration into the address of its cells and the number of bytes that belong to
 * it from there. The two public lookups switch on the board kind, check the address where the kind
 * needs it and go through a helper for windows, field images, drive units, resolved cells,
 * adapters or ports. Nearly all of them end in Image, which refuses missing bases and offsets
 * outside the base. The lookups change nothing in the core: a new port record is only proposed,
 * and RtRegisterPortRecord enters it once the declaration has bound its module.
 */
#include "driver/core/points/rt_point_images.h"

#include <algorithm>
#include <cstddef>

#include "driver/core/points/rt_adapter_images.h"
#include "driver/core/points/rt_port_records.h"
#include "driver/core_services.h"
#include "driver/driver_cells.h"
#include "driver/io_resolvers.h"

namespace {

bool IsDummy(const uint8_t* bytes) {
  // The accessors and resolvers answer an absent image with an address inside DummyCell. Binding a
  // point there would look like success, so the whole range counts as absent.
  return bytes == nullptr || (bytes >= DummyCell && bytes < DummyCell + kDummyCellBytes);
}

RtPointImage Image(uint8_t* base, uint64_t baseBytes, int64_t offset) {
  // An offset equal to baseBytes is refused too, so a returned image has at least one byte. The
  // sign is tested before the cast, which would turn a negative offset into a huge one.
  if (IsDummy(base) || offset < 0 || static_cast<uint64_t>(offset) >= baseBytes) return {};
  // The bytes are counted from the offset, not from the base: offset 96 in a unit image of 768
  // bytes leaves 672.
  return RtPointImage{reinterpret_cast<uintptr_t>(base + offset), baseBytes - offset};
}

// Encode masks each field to eight bits. Without this test board 256 would quietly become board 0.
bool Byte(int value) { return value >= 0 && value <= 0xFF; }

RtPointImage BaseWindow(int board, int64_t offset) {
  return Image(GetBaseBoardWindow(board), kRtBoardWindowBytes, offset);
}
RtPointImage AuxWindow(int board) {
  return Image(GetAuxBoardWindow(board), kRtBoardWindowBytes, 0);
}

RtPointImage FieldCard(bool output, int64_t offset) {
  return Image(output ? GetFieldBusOutputImage() : GetFieldBusInputImage(), kFieldBusImageBytes,
               offset);
}

// Field modules trade their images with the core through the same field-bus images as the
// card (the exchange area is copied into them), as big-endian words.
RtPointImage FieldModule(bool output, int64_t offset) { return FieldCard(output, offset); }

// Field device 0 is the unit that started last; device n is unit n.
RtPointImage UnitImage(int device, bool output, int64_t offset) {
  uint8_t* base = device == 0
                      ? (output ? GetCavrelCommandImage() : GetCavrelFeedbackImage())
                      : (output ? GetCavrelCommandImage(device) : GetCavrelFeedbackImage(device));
  return Image(base, kRtUnitImageBytes, offset);
}

// Packs the resolver's key: direction in bit 31, kind in bits 24-30, then board, sub and index
// with eight bits each. Kind 7, output, board 2, sub 3, index 0 gives 0x87020300.
uint32_t Encode(int kind, bool output, int board, int sub, int index) {
  return (uint32_t{output} << 31) | (static_cast<uint32_t>(kind & 0x7F) << 24) |
         (static_cast<uint32_t>(board & 0xFF) << 16) | (static_cast<uint32_t>(sub & 0xFF) << 8) |
         static_cast<uint32_t>(index & 0xFF);
}

// A resolved PLC cell. The resolver hands out cells of the kind's own size; the PLC images
// of the field units are known whole.
RtPointImage EncodedPoint(int kind, bool output, int board, int sub, int index, uint64_t cellBytes,
                          int64_t offset = 0) {
  if (!Byte(board) || !Byte(sub) || !Byte(index)) return {};
  uint8_t* cell =
      reinterpret_cast<uint8_t*>(ResolvePlcPoint(Encode(kind, output, board, sub, index)));
  for (CavrelPlcImage& image : CavrelPlcImages) {
    // Only a cell that is the first byte of a PLC image gets the whole image's size and can take
    // an offset into it.
    if (cell == image.bytes) return Image(cell, kCavrelPlcImageBytes, offset);
  }
  // With cellBytes 0, as kind 11 passes, this is no image: such a point is usable only when the
  // loop above recognised the cell.
  return Image(cell, cellBytes, offset);
}

RtPointImage Adapter(int kind, int board, int32_t address, int channel, int64_t offset) {
  const RtAdapterImage image = RtFindAdapterImage(kind, board, address, channel);
  return Image(image.data, image.bytes, offset);
}

// ---- port records of board kinds 20 and 21 ----

RtPortRecord* FindPortRecord(RtBoardPortBlock& block, uint32_t base, uint16_t kind, bool* isNew) {
  RtPortRecord* free = nullptr;
  for (RtPortRecord& record : block.records) {
    // A record already held for this port and kind wins over a free one, even if the free one lies
    // earlier, so declarations of one board share a record.
    if (record.kind == kind && record.basePort == base) {
      *isNew = false;
      return &record;
    }
    if (record.kind == 0 && free == nullptr) free = &record;
  }
  *isNew = true;
  // Null when the block has neither a match nor a free record; isNew is true then as well, so the
  // caller must test the pointer first.
  return free;
}

RtPointImage PortRecordImage(RtCoreDescriptor& core, int boardKind, int board, bool output) {
  if (!Byte(board)) return {};
  const uintptr_t base = boardKind == 20 ? ResolvePlcPoint(Encode(20, false, board, 0, 0))
                                         : ResolveIoPoint(Encode(16, false, board, 0, 0));
  // I/O port numbers have 16 bits.
  if (base == kAbsentPortBase || base > 0xFFFF) return {};
  RtBoardPortBlock& block = RtBoardPorts(core.boardPorts);
  const uint16_t kind = boardKind == 20 ? kRtPortKindFirst : kRtPortKindSecond;
  bool isNew = false;
  RtPortRecord* record = FindPortRecord(block, static_cast<uint32_t>(base), kind, &isNew);
  if (record == nullptr) return {};
  // Inputs: the input words from +0x38 on; outputs: the control word and what follows it.
  const size_t field = output ? offsetof(RtPortRecord, control38) : offsetof(RtPortRecord, input38);
  const uint64_t bytes = output ? offsetof(RtPortRecord, lastControl) - field
                                : offsetof(RtPortRecord, control38) - field;
  RtPointImage image{reinterpret_cast<uintptr_t>(record) + field, bytes};
  image.portRecord = record;
  image.portBase = static_cast<uint32_t>(base);
  image.portKind = kind;
  // The record is not marked as taken yet. If the declaration is refused later, the record stays
  // free and the next lookup can offer it again.
  image.newPortRecord = isNew;
  return image;
}

RtPointImage AnalogPort(int board, int channel) {
  if (!Byte(board) || channel < 1 || channel > 0x7FFF) return {};
  const uintptr_t base = ResolvePlcPoint(Encode(20, false, board, 0, 0));
  if (base == kAbsentPortBase || base > 0xFFFF) return {};
  // One 16-bit port per channel: base 0x300 and channel 3 give 0x344.
  const uint64_t port = base + 0x40 + 2 * uint64_t(channel - 1);
  // Both bytes of the word must lie in the 64 KiB port space.
  if (port + 2 > 0x10000) return {};
  RtPointImage image{static_cast<uintptr_t>(port), 2};
  image.port = true;
  return image;
}

// An address outside 1..16 falls back to unit 1 rather than being refused. For analog points
// AnalogChannelFits refuses the addresses it doesn't allow afterwards.
int UnitAddress(int32_t address) { return address >= 1 && address <= 16 ? address : 1; }

}  // namespace

RtPointImage RtDigitalPointImage(RtCoreDescriptor& core, const RtPointDeclaration& d, bool output) {
  const int kind = d.boardKind;
  const int board = d.board;
  const int32_t a = d.address;
  // The software images of kinds 0 and 100 lie in the header of the core's own digital table.
  RtDigitalHeader& header = *RtDigitalTableOf(core).header;
  switch (kind) {
    case 0: {
      if (a < 0 || a >= int32_t{kRtSoftwareWords}) return {};
      uint8_t* image = output ? header.kind0Outputs : header.kind0Inputs;
      return Image(image, sizeof header.kind0Inputs, 2 * int64_t{a});
    }
    case 100:
      if (a < 0 || a >= int32_t{kRtSoftwareWords100}) return {};
      // Inputs and outputs of kind 100 share one image, so an output written at an address is seen
      // by an input declared on the same bit there.
      return Image(header.kind100, sizeof header.kind100, 2 * int64_t{a});
    case 1:
    case 2:
      // The address is a byte offset into the window here, not a word number; Image refuses a
      // negative one.
      return BaseWindow(board, a);
    case 3:
      return {};  // the shared area carries no I/O images in this driver
    case 4:
      return AuxWindow(board);
    case 5:
      if (a < 0 || a > 767) return {};
      return FieldCard(output, 2 * int64_t{a});
    case 6:
      if (a < 0 || a > 255) return {};
      return FieldModule(output, 2 * int64_t{a});
    case 11: {
      if (a < 0 || a > 255 || d.bitOrChannel < 1) return {};
      // The bit chooses the word to resolve: address 3 with bit 17 gives word 4, and the sum stops
      // at 255 so that it fits the key's byte. The offset into the image depends on the address
      // alone.
      const int word = std::min((d.bitOrChannel - 1) / 16 + a, 0xFF);
      return EncodedPoint(11, output, board, word, 0, 0, 2 * int64_t{a});
    }
    case 7:
      return EncodedPoint(7, output, board, a, 0, 4);
    case 8:
      return EncodedPoint(8, output, board, a, 0, 6);
    case 9:
      return EncodedPoint(9, output, board, a, 0, 6);
    case 14:
      return EncodedPoint(13, output, board, a, 0, 1);
    case 17:
      return EncodedPoint(17, output, board, a, 0, 6);
    case 25:
      return EncodedPoint(25, output, board, a, 0, 6);
    case 28:
      return EncodedPoint(28, output, board, a, 0, 4);
    case 12:
    case 13: {
      // Address 3 starts at 2 * 48 = 96. A kind 13 output then lies at 116 and an input at 140.
      const int64_t block = (UnitAddress(a) - 1) * int64_t{kRtUnitBlockBytes};
      const int64_t field = kind == 13 ? (output ? 20 : 44) : 0;
      return UnitImage(board, output, block + field);
    }
    case 15:
      return Adapter(kind, board, a, 0, 36);
    case 18:
    case 26:
    case 29:
    case 30:
      return Adapter(kind, board, a, 0, output ? 38 : 36);
    case 20:
    case 21:
      return PortRecordImage(core, kind, board, output);
    case 22:
      return Adapter(kind, board, a, 0, output ? 42 : 40);
    case 23:
      return Adapter(kind, board, a, 0, output ? 2 : 36);
    case 24:
      return Adapter(kind, board, a, 0, 2);  // input bits above 1 lie 34 further
    case 27:
      return Adapter(kind, board, a, 0, output ? 42 : 20);
    default:
      return {};
  }
}

RtPointImage RtAnalogPointImage(RtCoreDescriptor& /*core*/, const RtPointDeclaration& d,
                                bool output) {
  const int kind = d.boardKind;
  const int board = d.board;
  const int32_t a = d.address;
  const int channel = d.bitOrChannel;
  switch (kind) {
    case 2:
    case 3:
      return AuxWindow(board);
    case 4:
      return BaseWindow(board, a);
    case 5:
    case 25:
    case 26:
      if (a < 0 || a > 767) return {};
      return FieldCard(output, 2 * int64_t{a});
    case 6:
      if (a < 0 || a > 255) return {};
      return FieldModule(output, 2 * int64_t{a});
    case 7:
      return Adapter(kind, board, a, channel, 0);
    case 11: {
      if (a < 0 || a > 255 || channel < 1) return {};
      const int word = std::min((channel - 1) / 16 + a, 0xFF);
      return EncodedPoint(11, output, board, word, 0, 0, 2 * int64_t{a});
    }
    case 12:
    case 13:  // the address (1..12) is checked with the channel
      // An address of 13 to 16 still finds an image here; the channel test in the declaration
      // refuses it.
      return UnitImage(board, output, (UnitAddress(a) - 1) * int64_t{kRtUnitBlockBytes});
    case 15:
    case 17:
    case 28:
    case 30:
      return Adapter(kind, board, 0, channel, 0);
    case 16:
      return EncodedPoint(14, output, board, a, channel, 4);
    case 19:
    case 27:
    case 29:
      return EncodedPoint(kind, output, board, a, channel, 4);
    case 20:
      return AnalogPort(board, channel);
    default:
      return {};
  }
}

void RtRegisterPortRecord(RtCoreDescriptor& core, const RtPointImage& image) {
  // Does nothing for images without a port record or with one already registered, so the count
  // rises once per record.
  if (image.portRecord == nullptr || !image.newPortRecord) return;
  RtPortRecord& record = *image.portRecord;
  record.basePort = image.portBase;
  // A kind other than 0 is what marks the record as taken for FindPortRecord.
  record.kind = image.portKind;
  RtBoardPortBlock& block = RtBoardPorts(core.boardPorts);
  block.count = static_cast<uint16_t>(block.count + 1);
}
