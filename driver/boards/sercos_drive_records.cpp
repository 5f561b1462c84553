/*
 * Keeps the service lists of one drive record moving without touching hardware.
 * AdvanceServiceRequest walks the read, write and command lists and leaves a cursor on the next
 * due entry, while the marker and probe sequences and the parameter request feed those lists by
 * filling fixed entries and raising their request flags. The answers come back through the same
 * entries: a sequence or a later poll sees the flag set, takes the value and clears the flag.
 * Fixed entry numbers are therefore a contract between the default lists and the functions below.
 */
#include "driver/boards/sercos_drive_records.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint16_t kHomeSwitchIdn = 400;
constexpr uint16_t kMarkerIdn = 173;
constexpr uint16_t kProbeStatusIdn = 179;
constexpr uint16_t kProbeValueIdn = 130;
constexpr uint16_t kProbeEnableIdn = 405;
constexpr uint16_t kProbeControlIdn = 170;
constexpr uint16_t kOutputIdn = 0x8051;
constexpr uint16_t kMarkerCommandIdn = 0x800E;

// Bounds the stored count to the arrays, so a count of 12 scans 8 entries and a negative one scans
// none.
int Count(const SercosServiceList& list) {
  return std::clamp<int>(list.count, 0, SercosServiceList::kEntries);
}

// From the cursor on to the next due entry: true there, false at the end of the list (the
// cursor then one past the last entry scanned).
bool ScanToDue(SercosServiceList& list) {
  const int count = Count(list);
  // A cursor of -1 means before the first entry, so the scan then starts at entry 0.
  int j = std::max<int>(list.cursor + 1, 0);
  while (j < count && !list.Due(j)) ++j;
  list.cursor = static_cast<int16_t>(j);
  return j < count;
}

// Clears the old flag before raising the request, otherwise the next step would take the previous
// answer for the new one.
void Ask(SercosServiceList& list, int j, uint16_t idn, uint16_t length) {
  list.idn[j] = idn;
  list.length[j] = length;
  list.flag[j] = 0;
  list.request[j] = 1;
}

}  // namespace

int SercosServiceList::Current() const {
  return cursor >= 0 && cursor < std::min<int>(count, kEntries) ? cursor : -1;
}

void SetDefaultReadWriteLists(SercosDriveRecord& r) {
  r.read = SercosServiceList{};
  // Entries 2 and 3 count although their IDN is 0: they are never due until filled, and the probe
  // sequence needs entry 3 to lie inside the scanned range.
  r.read.count = 4;
  r.read.idn[0] = kHomeSwitchIdn;
  r.read.cyclic[0] = 1;
  r.read.idn[1] = kMarkerIdn;
  for (uint16_t& c : r.read.control) c = 61;
  r.write = SercosServiceList{};
  // Entry 2 is kept for the probe sequence in the same way.
  r.write.count = 3;
  r.write.idn[0] = kOutputIdn;
  r.write.length[0] = 2;
  r.write.cyclic[0] = 1;
  for (uint16_t& c : r.write.control) c = 63;
}

void SetDefaultCommandLists(SercosDriveRecord& r) {
  r.command = SercosServiceList{};
  r.command.count = 1;
  r.command.idn[0] = kMarkerCommandIdn;
  r.command.value[0] = 3;
}

// Every path ends, because reaching the end of the read list returns. With the default lists and
// no request raised, a restart gives read entry 0, then a call that stops at no entry, then write
// entry 0, then read entry 0 again.
void AdvanceServiceRequest(SercosDriveRecord& r) {
  for (;;) {
    switch (r.state) {
      case SercosDriveRecord::kRestart:
        r.state = SercosDriveRecord::kRead;
        r.read.cursor = -1;
        r.read.pending = 0;
        continue;
      case SercosDriveRecord::kRead:
        if (ScanToDue(r.read)) return;
        if (r.read.cursor == 0) {  // an empty read list stops the record's service
          r.state = SercosDriveRecord::kIdle;
          r.read.cursor = -1;
          return;
        }
        r.state = SercosDriveRecord::kWrite;
        r.write.cursor = -1;
        r.read.cursor = 0;
        r.read.pending = r.write.pending = 0;
        // Returns with the write cursor at -1, so Current() names no entry until the next call.
        return;
      case SercosDriveRecord::kWrite:
        if (ScanToDue(r.write)) return;
        r.state = SercosDriveRecord::kCommand;
        r.command.cursor = -1;
        r.write.cursor = 0;
        r.write.pending = r.command.pending = 0;
        continue;
      case SercosDriveRecord::kCommand:
        if (ScanToDue(r.command)) return;
        r.state = SercosDriveRecord::kRead;
        r.command.cursor = 0;
        r.command.pending = 0;
        r.read.cursor = -1;
        r.read.pending = 0;
        continue;  // the round ends at the read list's end
      default:
        return;
    }
  }
}

// The first call raises the command and later calls wait for read entry 1 to become valid. Its
// flag is cleared at the end so that the next marker request cannot finish on this value.
void RunMarkerSequence(SercosDriveRecord& r, SercosAxisExchange& x, SercosDriveSequences& q) {
  if ((x.requests & SercosAxisExchange::kMarkerRequest) == 0) return;
  if (q.markerFlag == 0) {
    q.markerFlag = 1;
    r.command.request[0] = 1;
    return;
  }
  if (r.read.flag[1] == 0) return;
  x.result = 1;
  x.marker = static_cast<int32_t>(r.read.value[1]);
  x.requests &= ~SercosAxisExchange::kMarkerRequest;
  q.markerFlag = 0;
  r.read.flag[1] = 0;
  r.command.flag[0] = 0;
  r.command.request[0] = 0;
}

// One step per call: poll the status, fetch the value, write 0 to two IDNs in turn, then report
// result 2. Read entry 3 and write entry 2 are reused, so each step must see its flag before
// asking again.
void RunProbeSequence(SercosDriveRecord& r, SercosAxisExchange& x, SercosDriveSequences& q) {
  if ((x.requests & SercosAxisExchange::kProbeRequest) == 0) return;
  SercosServiceList& read = r.read;
  SercosServiceList& write = r.write;
  switch (q.probeState) {
    case 0:
      write.flag[2] = write.request[2] = 0;
      Ask(read, 3, kProbeStatusIdn, 2);
      q.probeState = 3;
      return;
    case 3:
      if (read.flag[3] == 0) return;
      // Bit 0 decides: a status of 2 polls again, a status of 3 goes on to the value.
      if ((read.value[3] & 1) != 0) {
        Ask(read, 3, kProbeValueIdn, 4);
        q.probeState = 4;
      } else {
        Ask(read, 3, kProbeStatusIdn, 2);
      }
      return;
    case 4:
      if (read.flag[3] == 0) return;
      x.probe = static_cast<int32_t>(read.value[3]);
      read.flag[3] = read.request[3] = 0;
      Ask(write, 2, kProbeControlIdn, 2);
      write.value[2] = 0;
      q.probeState = 5;
      return;
    case 5:
      if (write.flag[2] == 0) return;
      Ask(write, 2, kProbeEnableIdn, 2);
      write.value[2] = 0;
      q.probeState = 6;
      return;
    case 6:
      if (write.flag[2] == 0) return;
      x.result = 2;
      x.requests &= ~SercosAxisExchange::kProbeRequest;
      q.probeState = 0;
      write.flag[2] = write.request[2] = 0;
      return;
    default:
      q.probeState = 0;
      return;
  }
}

// Commands 1 and 2 queue a write or read on entry 0, and 17 and 18 poll for its end; other command
// bytes leave the request untouched. The buffer must hold at least 19 bytes, since up to 4 value
// bytes start at offset 15.
void HandleSlaveParameterRequest(SercosDriveRecord* records, int recordCount, uint8_t* p) {
  int16_t node;
  uint16_t index, subindex, length;
  std::memcpy(&node, p, 2);
  uint8_t& status = p[8];
  std::memcpy(&index, p + 9, 2);
  std::memcpy(&subindex, p + 11, 2);
  std::memcpy(&length, p + 13, 2);
  uint8_t* data = p + 15;
  const uint8_t command = status;
  if (command != 1 && command != 2 && command != 17 && command != 18) return;
  // Nodes 0 and 1 both pick record 0; a negative node stays negative and is refused below.
  const int r = node > 0 ? node - 1 : node;
  const bool write = command == 1 || command == 17;
  if (r < 0 || r >= recordCount || length > 4) {
    status = write ? 0xF1 : 0xF2;
    return;
  }
  SercosDriveRecord& record = records[r];
  uint32_t value = 0;
  std::memcpy(&value, data, length);
  const auto idn = static_cast<uint16_t>(index | subindex);
  switch (command) {
    case 1: {
      SercosServiceList& w = record.write;
      // A request still queued, or an answer not yet collected by its poll, keeps the entry busy.
      if (w.request[0] != 0 || w.flag[0] != 0) {
        status = 241;
        return;
      }
      w.idn[0] = idn;
      w.length[0] = length;
      w.value[0] = value;
      w.request[0] = 1;  // last: the scheduler takes the entry from here on
      status = 1;
      return;
    }
    case 2: {
      SercosServiceList& rd = record.read;
      if (rd.request[0] != 0 || rd.flag[0] != 0) {
        status = 242;
        return;
      }
      rd.idn[0] = idn;
      rd.length[0] = length;
      rd.value[0] = value;
      rd.request[0] = 1;
      status = 2;
      return;
    }
    case 17:
      if (record.write.flag[0] != 0) {
        record.write.flag[0] = 0;
        status = 49;
      } else {
        status = 0;
      }
      return;
    default:  // 18
      if (record.read.flag[0] != 0) {
        const uint32_t answer = record.read.value[0];
        // The length comes from the poll itself, not from the request that queued the read.
        std::memcpy(data, &answer, length);
        record.read.flag[0] = 0;
        status = 50;
      } else {
        status = 0;
      }
      return;
  }
}
