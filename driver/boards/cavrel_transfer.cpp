/*
 * Turns the unit's calibration and configuration copies into a series of packets, one for each
 * successful step. The step counter selects what to build, and the plane, row, column and
 * table-row cursors remember where a table stopped, so that one table can span several packets.
 * The builder that finds the end of its table advances the step and clears the cursors. The
 * transfer code moves from calibration to configuration to configured to idle, and the caller has
 * to pass the current code to get a packet.
 */
#include "driver/boards/cavrel_transfer.h"

#include <cstring>

namespace {

uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void StoreLe32(uint8_t* p, uint32_t value) {
  for (int n = 0; n < 4; ++n) p[n] = static_cast<uint8_t>(value >> (8 * n));
}

uint8_t* Record(uint8_t* packet, uint32_t r) { return packet + kCavrelRecordBytes * r; }
// Eight header bytes and ten 4-byte values make up the 48 bytes of a record.
uint8_t* Value(uint8_t* record, uint32_t k) { return record + 8 + 4 * k; }

void Header(uint8_t* packet, uint8_t command, uint8_t phase) {
  packet[kCavrelCommandByte] = command;
  packet[kCavrelPhaseByte] = phase;
  packet[kCavrelTransferByte] = 1;
}

// Tables 2 and 3 share the plane and row cursors, so they must be zero before the next table
// starts.
void EndStep(CavrelTransferState& t) {
  t.step += 1;
  t.plane = t.tableRow = t.column = t.row = 0;
}

void Table1Packet(CavrelUnitRecord& u) {
  CavrelTransferState& t = u.transfer;
  Header(u.packet, 248, 201);
  for (uint32_t r = 0; r < kCavrelRecords; ++r) {
    // Ten packets carry 120 rows; the eleventh carries the last 8 and ends the step at its ninth
    // record.
    if (t.tableRow >= 128) return EndStep(t);
    uint8_t* record = Record(u.packet, r);
    record[0] = static_cast<uint8_t>(t.tableRow);
    record[3] = 1;
    const uint8_t* row = u.calibration + kCavrelTable1 + 40 * t.tableRow;
    for (uint32_t k = 0; k < kCavrelRecordValues; ++k) {
      const uint8_t* g = row + 4 * k;
      // Table 1 is stored high byte first and sent low byte first: bytes 00 00 01 02 go out as 02
      // 01 00 00.
      const uint32_t value =
          uint32_t{g[0]} << 24 | uint32_t{g[1]} << 16 | uint32_t{g[2]} << 8 | g[3];
      StoreLe32(Value(record, k), value);
    }
    t.tableRow += 1;
  }
}

// Only rows and columns 0-8 of each plane go to the board.
void Table2Packet(CavrelUnitRecord& u) {
  CavrelTransferState& t = u.transfer;
  Header(u.packet, 246, 201);
  for (uint32_t r = 0; r < kCavrelRecords; ++r) {
    if (t.plane >= 12) return EndStep(t);
    uint8_t* record = Record(u.packet, r);
    record[3] = 1;
    for (uint32_t k = 0; k < kCavrelRecordValues; ++k) {
      const uint32_t index = (t.plane * 10 + t.row) * 10 + t.column;
      // The upper three bytes carry the position, so a table value has to fit in the low byte to
      // stay distinct. Plane 2, row 3, column 4 reads index 234 and adds 0x02030400.
      const uint32_t value = LoadLe32(u.calibration + kCavrelTable2 + 4 * index) | t.plane << 24 |
                             t.row << 16 | t.column << 8;
      StoreLe32(Value(record, k), value);
      // The cursor wraps at 9 while the index still counts 10 per row, which skips the last
      // column. The 972 values fill eight packets and 12 values of a ninth.
      if (++t.column == 9) {
        t.column = 0;
        if (++t.row == 9) {
          t.row = 0;
          if (++t.plane == 12) return EndStep(t);
        }
      }
    }
  }
}

void Table3Packet(CavrelUnitRecord& u) {
  CavrelTransferState& t = u.transfer;
  Header(u.packet, 247, 201);
  for (uint32_t r = 0; r < kCavrelRecords; ++r) {
    // The 120 entries fill exactly ten packets, so the end is noticed at the start of an eleventh,
    // which goes out with its header and empty records.
    if (t.plane >= 12) return EndStep(t);
    uint8_t* record = Record(u.packet, r);
    record[0] = static_cast<uint8_t>(t.plane);
    record[1] = static_cast<uint8_t>(t.row);
    record[3] = 1;
    // These eight values are copied in their stored byte order, and the record's last two values
    // stay zero.
    std::memcpy(Value(record, 0), u.calibration + kCavrelTable3 + 32 * (t.plane * 10 + t.row), 32);
    if (++t.row == 10) {
      t.row = 0;
      t.plane += 1;
    }
  }
}

// The values of the configuration entries each step carries: [first, last].
struct ValueRange {
  uint32_t first;
  uint32_t last;
};
// Step 0 has an empty range and sends records without values. The longest range holds nine values,
// which fits the ten of a record.
constexpr ValueRange kConfigurationSteps[8] = {{1, 0},   {2, 10},  {11, 19}, {20, 27},
                                               {28, 36}, {37, 42}, {43, 50}, {51, 58}};

void ConfigurationPacket(CavrelUnitRecord& u) {
  CavrelTransferState& t = u.transfer;
  Header(u.packet, 249, 202);
  const ValueRange range = t.step < 8 ? kConfigurationSteps[t.step] : ValueRange{1, 0};
  for (uint32_t e = 0; e < kCavrelRecords; ++e) {
    uint8_t* record = Record(u.packet, e);
    record[0] = static_cast<uint8_t>(e);
    // Step 0 wraps to 255 here; steps 1 to 7 give 0 to 6.
    record[3] = static_cast<uint8_t>(t.step - 1);
    const uint8_t* entry = u.configuration + kCavrelConfigurationEntries + 240 * e;
    for (uint32_t v = range.first; v <= range.last; ++v) {
      std::memcpy(Value(record, v - range.first), entry + 4 * v, 4);
    }
  }
  EndStep(t);
}

}  // namespace

void InitCavrelTransfer(uint32_t code, CavrelTransferState& transfer, uint8_t* packet) {
  std::memset(packet, 0, kCavrelImageBytes);
  transfer = CavrelTransferState{};
  transfer.code = code;
  // Calibration needs to begin at step 1, because the packet kind is 29 plus the step.
  transfer.step = 1;
}

void BuildCavrelPacket(uint32_t kind, CavrelUnitRecord& u) {
  // Builders may fill only part of the packet, so clearing it first keeps values of the previous
  // packet out.
  std::memset(u.packet, 0, kCavrelImageBytes);
  switch (kind) {
    case 30:
      Header(u.packet, 245, 201);
      std::memcpy(u.packet + kCavrelTable4Byte, u.calibration + kCavrelTable4, 32);
      EndStep(u.transfer);
      return;
    case 31:
      return Table1Packet(u);
    case 32:
      return Table2Packet(u);
    case 33:
      return Table3Packet(u);
    case 103:
      return ConfigurationPacket(u);
    case 105:
      u.packet[kCavrelPhaseByte] = 203;
      u.transfer.step += 1;
      return;
    case 107:
      u.packet[kCavrelPhaseByte] = 205;
      u.transfer.step += 1;
      return;
    default:
      return;
  }
}

int StepCavrelTransfer(uint32_t code, CavrelUnitRecord& u) {
  CavrelTransferState& t = u.transfer;
  if (code != t.code) return kCavrelNothingToSend;
  switch (code) {
    case kCavrelTransferCalibration:
      if (t.step < 1) return kCavrelNothingToSend;
      if (t.step >= 5) {
        // The last calibration packet is still in the buffer and goes once more.
        u.linkState = kCavrelLinkConfiguration;
        t.code = kCavrelTransferConfiguration;
        t.step = 0;
        return kCavrelPacketReady;
      }
      // Steps 1 to 4 become kinds 30 to 33; a step repeats until its builder reaches the end of
      // the table.
      BuildCavrelPacket(29 + t.step, u);
      return kCavrelPacketReady;
    case kCavrelTransferConfiguration:
      if (t.step >= 8) {
        u.linkState = kCavrelLinkRunning;
        t.code = kCavrelTransferConfigured;
        t.step = 0;
        return kCavrelPacketReady;
      }
      BuildCavrelPacket(103, u);
      return kCavrelPacketReady;
    case kCavrelTransferConfigured:
    case kCavrelTransferClosing:
      if (t.step < 2) {
        BuildCavrelPacket(code, u);
      } else {
        t.code = kCavrelTransferIdle;
        // The change to idle also reports a packet, so the last one built goes again. Entered at
        // step 0, this state builds two packets and sends three; entered at step 1, it builds one
        // and sends two.
        t.step = 0;
      }
      return kCavrelPacketReady;
    default:
      return kCavrelNothingToSend;
  }
}
