/*
 * Plays the slave end of an EtherCAT mailbox for a master under test. Write takes a frame, trims
 * it to the bytes that arrived and hands it by its type nibble to Coe, Soe or Foe; these read or
 * change the dictionaries and queue replies through Answer, which Read then gives out one per
 * call, oldest first. Transfers that span frames keep their place between calls in transfer_ for
 * SDO segments, foe_ for file reads and foeWrite_ for file writes. The one-shot faults alter what
 * goes out, mostly leaving the slave's own bookkeeping correct, so that the master meets a
 * believable error.
 */
#include "sim/ethercat/ec_mailbox.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace sim::ethercat {
namespace {

std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t Le32(const std::uint8_t* p) {
  // The top byte is widened to unsigned before its shift, since a value of 0x80 or more would
  // otherwise land in an int's sign bit.
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
void Put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
  v.push_back(static_cast<std::uint8_t>(x));
  v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void Put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  Put16(v, static_cast<std::uint16_t>(x));
  Put16(v, static_cast<std::uint16_t>(x >> 16));
}

// SDO abort codes. Abort sends them little-endian after the index and subindex; Information puts
// two of them in its own error answer.
constexpr std::uint32_t kAbortToggle = 0x05030000;
constexpr std::uint32_t kAbortCommand = 0x05040001;
constexpr std::uint32_t kAbortReadOnly = 0x06010002;
constexpr std::uint32_t kAbortNoObject = 0x06020000;
constexpr std::uint32_t kAbortLength = 0x06070010;
constexpr std::uint32_t kAbortNoSubindex = 0x06090011;
constexpr std::uint32_t kAbortRange = 0x06090030;

// An SDO frame: the CoE header of a response, the command byte, index, subindex.
std::vector<std::uint8_t> Response(std::uint8_t command, std::uint16_t index, std::uint8_t sub) {
  std::vector<std::uint8_t> v;
  // The service sits in the top four bits, 3 for an SDO response. Stored little-endian it ends up
  // in v[1], the byte that Abort rewrites.
  Put16(v, 0x3000);
  v.push_back(command);
  Put16(v, index);
  v.push_back(sub);
  return v;
}

// An SDO frame carries its 4 data bytes, used or not.
std::vector<std::uint8_t> Padded(std::vector<std::uint8_t> v) {
  // Ten is the 6 bytes from Response plus the 4 data bytes; a longer frame keeps its length.
  v.resize(std::max<std::size_t>(v.size(), 10));
  return v;
}

}  // namespace

bool MailboxSlave::Write(std::uint16_t ado, const std::uint8_t* data, std::size_t n) {
  // False tells the caller that this is not a mailbox write, so it can go on to treat it as a
  // plain register write.
  if (ado != outStart_ || n < 6) return false;
  n = std::min<std::size_t>(n, outLength_);
  // The length field counts what follows the 6-byte mailbox header. It is capped by what arrived:
  // with n = 128 and a field of 200, length is 122. The subtraction relies on an SM0 size of at
  // least 6.
  const std::size_t length = std::min<std::size_t>(Le16(data), n - 6);
  // The minimum lengths cover the protocol headers: 2 bytes for CoE, 4 for SoE, 6 for FoE. A
  // shorter frame or another type gets no answer, yet the write still counts as taken.
  if ((data[5] & 0x0F) == 3 && length >= 2) Coe(data, length + 6);
  if ((data[5] & 0x0F) == 5 && length >= 4) Soe(data, length + 6);
  if ((data[5] & 0x0F) == 4 && length >= 6) Foe(data, length + 6);
  return true;
}

bool MailboxSlave::Read(std::uint16_t ado, std::uint8_t* data, std::size_t n, bool& full) {
  if (ado != inStart_) return false;
  // An empty SM1 still returns true, with full false and data untouched, so the caller knows the
  // address was the mailbox but must not count the read.
  full = !answers_.empty();
  if (!full) return true;
  const std::vector<std::uint8_t>& a = answers_.front();
  // The area is cleared first so that the bytes behind a short answer read as zero and not as what
  // the master sent. The copy must come before pop_front, which destroys the frame that a refers
  // to.
  std::memset(data, 0, n);
  std::memcpy(data, a.data(), std::min(n, a.size()));
  answers_.pop_front();
  return true;
}

void MailboxSlave::Answer(std::vector<std::uint8_t> payload, std::uint8_t type) {
  // The counter runs 1 to 7 and then back to 1, skipping 0. It advances before the lose check, so
  // a lost answer shows up to the master as a gap in the numbers.
  counter_ = static_cast<std::uint8_t>(counter_ % 7 + 1);
  std::vector<std::uint8_t> frame;
  Put16(frame, faults_.oversizedLength ? 0xFFF0 : static_cast<std::uint16_t>(payload.size()));
  faults_.oversizedLength = false;
  Put16(frame, 0);
  frame.push_back(0);
  // Type in the low nibble, counter in the high one: a CoE answer with counter 2 gives 0x23.
  frame.push_back(static_cast<std::uint8_t>(type | counter_ << 4));
  frame.insert(frame.end(), payload.begin(), payload.end());
  // The senders that split their data choose pieces that fit SM1 with the headers, so this cut
  // does not touch them.
  if (frame.size() > inLength_) frame.resize(inLength_);
  // Checked before repeat, so a lost answer leaves the repeat fault armed for the next one that is
  // queued.
  if (faults_.lose > 0) {
    --faults_.lose;
    return;
  }
  answers_.push_back(frame);
  if (faults_.repeat) {
    faults_.repeat = false;
    answers_.push_back(frame);
  }
}

void MailboxSlave::Abort(std::uint16_t index, std::uint8_t sub, std::uint32_t code) {
  // An abort ends the segmented transfer under way, whichever object it names. Further segments
  // are answered with kAbortCommand until a new initiate sets transfer_ again.
  transfer_.active = false;
  std::vector<std::uint8_t> v = Response(0x80, index, sub);
  v[1] = 0x20;  // an SDO request from the slave
  Put32(v, code);
  Answer(std::move(v));
}

void MailboxSlave::Coe(const std::uint8_t* frame, std::size_t n) {
  // Recorded before the checks below, so requests that go unanswered are kept too. Soe and Foe add
  // their frames to the same list.
  received_.emplace_back(frame, frame + n);
  // The service is in the top four bits of the CoE header at byte 6. Service 8 is SDO information,
  // whose own header starts at byte 8.
  if (Le16(frame + 6) >> 12 == 8 && n >= 12) return Information(frame + 8, n - 8);
  // 16 bytes are the mailbox header (6), the CoE header (2), and command, index, subindex and 4
  // data bytes (8). A shorter request is dropped without an abort.
  if (Le16(frame + 6) >> 12 != 2 || n < 16) return;  // SDO requests only
  Sdo(frame[8], Le16(frame + 9), frame[11], frame + 12, n - 12);
}

void MailboxSlave::Foe(const std::uint8_t* frame, std::size_t n) {
  received_.emplace_back(frame, frame + n);
  const std::uint8_t* p = frame + 6;
  const int opcode = p[0];
  if (opcode == 1) {  // read request: password, then the name
    // The 12 bytes taken off are the mailbox header and the 6-byte FoE header. Write has checked
    // that both are there, so the length cannot go below zero; it may be zero, for an empty name.
    const std::string name(reinterpret_cast<const char*>(p + 6), n - 12);
    std::vector<std::uint8_t> v = {5, 0};
    // Errors are looked up before files, so a name present in both answers its error.
    if (const auto e = foeErrors_.find(name); e != foeErrors_.end()) {
      Put32(v, e->second.first);
      v.insert(v.end(), e->second.second.begin(), e->second.second.end());
      return Answer(std::move(v), 4);
    }
    const auto file = files_.find(name);
    if (file == files_.end()) {
      Put32(v, 1);
      const std::string text = "not found";
      v.insert(v.end(), text.begin(), text.end());
      return Answer(std::move(v), 4);
    }
    // The file is copied, so changing Files() during a read does not alter what is sent. A read
    // request is answered with data packet 1 directly, without an acknowledge of its own.
    foe_ = {true, file->second, 0, 0};
    return FoePacket();
  }
  if (opcode == 2 || opcode == 3) return FoeWrite(p, n - 6);
  // An acknowledge counts only if it carries the number in foe_.packet; any other is ignored
  // without an answer. A packet sent under a false number is therefore not moved on by
  // acknowledging that number.
  if (opcode == 4 && foe_.active && Le32(p + 2) == foe_.packet) return FoePacket();
  // An error from the master ends both directions, and nothing is sent back.
  if (opcode == 5) foe_.active = foeWrite_.active = false;
}

void MailboxSlave::FoeWrite(const std::uint8_t* p, std::size_t n) {
  const auto answer = [this](std::uint8_t opcode, std::uint32_t word, const std::string& text) {
    std::vector<std::uint8_t> v = {opcode, 0};
    Put32(v, word);
    v.insert(v.end(), text.begin(), text.end());
    Answer(std::move(v), 4);
  };
  if (p[0] == 2) {  // write request: password, then the name
    const std::string name(reinterpret_cast<const char*>(p + 6), n - 6);
    if (const auto e = foeErrors_.find(name); e != foeErrors_.end())
      return answer(5, e->second.first, e->second.second);
    // A new request discards a write in progress. Packet 0 means that no data has been taken, so
    // the first data packet must be number 1.
    foeWrite_ = {true, name, {}, 0};
    return answer(4, 0, "");
  }
  if (!foeWrite_.active) return answer(5, 5, "no write");
  const std::uint32_t number = Le32(p + 2);
  // The data is not appended again. The master repeats a packet when the acknowledge got lost, and
  // needs that acknowledge once more to go on.
  if (number == foeWrite_.packet) return answer(4, number, "");  // sent twice
  // With packet 3 taken, 3 is acknowledged again, 4 is taken, and 5 ends the write with an error.
  if (number != foeWrite_.packet + 1) {
    foeWrite_.active = false;
    return answer(5, 5, "packet number");
  }
  // Neither the bytes nor the number are kept, so the master has to send the same packet again.
  // The answer carries the count of bytes stored so far.
  if (faults_.foeBusy > 0) {
    --faults_.foeBusy;
    return answer(6, static_cast<std::uint32_t>(foeWrite_.bytes.size()), "flash busy");
  }
  foeWrite_.bytes.insert(foeWrite_.bytes.end(), p + 6, p + n);
  foeWrite_.packet = number;
  // A full packet holds SM0 size - 12 bytes. With an SM0 of 128, 116 bytes mean more to come,
  // while 40 or 0 end the file. The file is stored only here, so a write broken off earlier leaves
  // the previous one in place.
  if (n - 6 < outLength_ - 12u) {
    files_[foeWrite_.name] = foeWrite_.bytes;
    foeWrite_.active = false;
  }
  answer(4, number, "");
}

void MailboxSlave::FoePacket() {
  const std::size_t room = inLength_ - 12u;
  // Nothing is left to send once a short packet has gone out, or after the empty one that moved
  // sent past the end. With room 116, a 300-byte file goes as 116, 116, 68 and stops at the next
  // acknowledge; 232 bytes go as 116, 116, 0. An empty file still gets one empty packet.
  if (foe_.sent > foe_.bytes.size() ||
      (foe_.sent == foe_.bytes.size() && foe_.packet > 0 && (foe_.bytes.size() % room) != 0)) {
    foe_.active = false;  // the last, shorter packet is acknowledged
    return;
  }
  const std::size_t n = std::min(room, foe_.bytes.size() - foe_.sent);
  ++foe_.packet;
  std::vector<std::uint8_t> v = {3, 0};
  // The faults change the number on the wire, while foe_.packet keeps the true one that Foe
  // compares with the acknowledge.
  Put32(v, (faults_.skipPacket ? foe_.packet + 1 : foe_.packet) +
               static_cast<std::uint32_t>(faults_.packetOffset));
  faults_.skipPacket = false;
  faults_.packetOffset = 0;
  v.insert(v.end(), foe_.bytes.begin() + static_cast<std::ptrdiff_t>(foe_.sent),
           foe_.bytes.begin() + static_cast<std::ptrdiff_t>(foe_.sent + n));
  foe_.sent += n;
  if (n == 0) foe_.sent = foe_.bytes.size() + 1;  // the empty packet ends it
  Answer(std::move(v), 4);
}

// Reads and whole writes of one IDN; fragments are not taken.
void MailboxSlave::Soe(const std::uint8_t* frame, std::size_t n) {
  received_.emplace_back(frame, frame + n);
  const std::uint8_t* p = frame + 6;
  const int opcode = p[0] & 0x07;
  const std::uint16_t idn = Le16(p + 2);
  std::vector<std::uint8_t> v(p, p + 4);
  // The top three bits are echoed, the flags are cleared, and the opcode becomes that of the
  // response: read 1 to 2, write 3 to 4. The rest of the header in v stays as the master sent it.
  v[0] = static_cast<std::uint8_t>((p[0] & 0xE0) | (opcode == 1 ? 2 : 4));
  const auto found = idns_.find(idn);
  // The fault comes before the request is looked at, so a write that meets it is not stored.
  if (faults_.soeError != 0) {
    v[0] |= 0x10;
    Put16(v, faults_.soeError);
    faults_.soeError = 0;
  } else if ((opcode != 1 && opcode != 3) || found == idns_.end() || (p[0] & 0x08)) {
    // An opcode other than read or write, an unknown IDN, or a request marked as incomplete: the
    // error flag is set and the code follows the header.
    v[0] |= 0x10;
    Put16(v, 0x1001);
  } else if (opcode == 1) {
    const std::vector<std::uint8_t>& value = found->second;
    const std::size_t room = inLength_ - 10u;
    // Rounds up, and gives an empty value one answer with just the header. With an SM1 of 128,
    // room is 118, so 300 bytes go as 118, 118 and 64, with 2 and 1 fragments left in the first
    // two and the real IDN in the last.
    const std::size_t parts = value.empty() ? 1 : (value.size() + room - 1) / room;
    for (std::size_t i = 0; i < parts; ++i) {
      std::vector<std::uint8_t> part = v;
      const std::size_t from = i * room, to = std::min(value.size(), from + room);
      if (i + 1 < parts) {
        part[0] |= 0x08;  // incomplete: the IDN field counts the fragments left
        part[2] = static_cast<std::uint8_t>(parts - 1 - i);
        part[3] = static_cast<std::uint8_t>((parts - 1 - i) >> 8);
      }
      part.insert(part.end(), value.begin() + static_cast<std::ptrdiff_t>(from),
                  value.begin() + static_cast<std::ptrdiff_t>(to));
      Answer(std::move(part), 5);
    }
    return;
  } else {
    found->second.assign(p + 4, frame + n);
    if (notifyKind_) {
      // The response is queued before the notification, so the master reads them in that order.
      Answer(std::move(v), 5);
      std::vector<std::uint8_t> note(p, p + 4);
      note[0] = static_cast<std::uint8_t>((p[0] & 0xE0) | 5);
      if (notifyDataState_) note[1] |= 0x01;
      note.push_back(notifyKind_);
      note.push_back(0);
      return Answer(std::move(note), 5);
    }
  }
  Answer(std::move(v), 5);
}

// SDO information: the object list (every index once), an object's description (its
// highest subindex), an entry's (its bit length); fragments where SM1 is too small.
void MailboxSlave::Information(const std::uint8_t* p, std::size_t n) {
  const int opcode = p[0] & 0x7F;
  const std::uint16_t index = Le16(p + 4);
  std::vector<std::uint8_t> data;
  // A response opcode is the request's plus one; 7 replaces it where the answer is an error.
  int answer = opcode + 1;
  if (opcode == 1) {
    Put16(data, index);  // the list type
    std::uint16_t last = 0;
    bool any = false;
    for (const auto& [key, object] : objects_) {
      // The map is sorted by index and then subindex, so entries of one index are neighbours and
      // comparing with the last one is enough. The any flag lets index 0 through as the first
      // entry, although last starts at 0.
      if (any && key.first == last) continue;
      Put16(data, key.first);
      last = key.first;
      any = true;
    }
  } else if ((opcode == 3 || (opcode == 5 && n >= 7)) &&
             objects_.lower_bound({index, 0}) != objects_.end() &&
             objects_.lower_bound({index, 0})->first.first == index) {
    Put16(data, index);
    if (opcode == 3) {
      // The entry before the first one of a later index is this index's highest subindex. The
      // branch condition has made sure that the index has an entry, so the step back stays within
      // it.
      data.push_back(
          static_cast<std::uint8_t>(std::prev(objects_.upper_bound({index, 0xFF}))->first.second));
    } else {
      const auto entry = objects_.find({index, p[6]});
      if (entry == objects_.end()) {
        answer = 7;
        // The index was already put in; an error answer carries the abort code alone.
        data.clear();
        Put32(data, kAbortNoSubindex);
      } else {
        data.push_back(p[6]);
        data.push_back(p[7]);
        Put16(data, static_cast<std::uint16_t>(entry->second.value.size() * 8));
      }
    }
  } else {
    answer = 7;
    Put32(data, kAbortNoObject);
  }
  // 12 is the mailbox header (6), the CoE header (2) and the information header (4). With an SM1
  // of 128, a list of 100 indices is 202 bytes: one fragment of 116 marked incomplete with 1 left,
  // then one of 86.
  const std::size_t room = inLength_ - 12u;
  const std::size_t parts = data.empty() ? 1 : (data.size() + room - 1) / room;
  for (std::size_t i = 0; i < parts; ++i) {
    std::vector<std::uint8_t> v;
    Put16(v, 0x8000);
    v.push_back(static_cast<std::uint8_t>(answer | (i + 1 < parts ? 0x80 : 0)));
    v.push_back(0);
    Put16(v, static_cast<std::uint16_t>(parts - 1 - i));
    const std::size_t from = i * room, to = std::min(data.size(), from + room);
    v.insert(v.end(), data.begin() + static_cast<std::ptrdiff_t>(from),
             data.begin() + static_cast<std::ptrdiff_t>(to));
    Answer(std::move(v));
  }
}

void MailboxSlave::Store(std::uint16_t index, std::uint8_t sub,
                         const std::vector<std::uint8_t>& value) {
  // The callers have found the object already; at throws if it is not there.
  CoeObject& o = objects_.at({index, sub});
  if (o.range) {
    std::uint32_t x = 0;
    for (std::size_t i = 0; i < value.size() && i < 4; ++i) x |= std::uint32_t{value[i]} << 8 * i;
    // Both limits are allowed values. The check comes before the assignment, so a refused write
    // keeps the old value.
    if (x < o.range->first || x > o.range->second) return Abort(index, sub, kAbortRange);
  }
  o.value = value;
  Answer(Padded(Response(0x60, index, sub)));
}

// data points at the 4 data bytes of the SDO header; length counts them and what follows.
void MailboxSlave::Sdo(std::uint8_t command, std::uint16_t index, std::uint8_t sub,
                       const std::uint8_t* data, std::size_t length) {
  const int specifier = command >> 5;
  // In a segment command these index and subindex bytes are data or padding, so cases 0 and 3 use
  // the ones saved in transfer_ and leave this lookup alone.
  const auto object = objects_.find({index, sub});
  const auto missing = [&] {
    const auto any = objects_.lower_bound({index, 0});
    Abort(index, sub,
          any != objects_.end() && any->first.first == index ? kAbortNoSubindex : kAbortNoObject);
  };
  switch (specifier) {
    case 1: {  // initiate download
      if (object == objects_.end()) return missing();
      if (object->second.readOnly) return Abort(index, sub, kAbortReadOnly);
      const bool expedited = command & 0x02, sized = command & 0x01;
      const std::size_t size = object->second.value.size();
      if (expedited) {
        // Bits 2 and 3 count the unused bytes of the four: command 0x2B gives 2 data bytes, 0x2F
        // gives 1. Without a stated size the object's own is assumed, and an object over 4 bytes
        // then fails the length check.
        const std::size_t bytes =
            sized ? 4u - ((command >> 2) & 3) : std::min<std::size_t>(size, 4);
        if (bytes != size) return Abort(index, sub, kAbortLength);
        return Store(index, sub, std::vector<std::uint8_t>(data, data + bytes));
      }
      // In a normal download the 4 data bytes hold the total size, and the first part of the value
      // follows them.
      const std::uint32_t total = Le32(data);
      if (total != size) return Abort(index, sub, kAbortLength);
      const std::size_t here = std::min<std::size_t>(length - 4, total);
      if (here == total)
        return Store(index, sub, std::vector<std::uint8_t>(data + 4, data + 4 + here));
      // The value does not fit this frame, so what came is kept and segments must bring the rest.
      // The toggle starts at 0, which the first segment has to match.
      transfer_ = {true, false, index, sub, 0, total, {data + 4, data + 4 + here}, here};
      return Answer(Padded(Response(0x60, index, sub)));
    }
    case 0: {  // download segment; its data follow the command byte
      if (!transfer_.active || transfer_.upload)
        return Abort(transfer_.index, transfer_.sub, kAbortCommand);
      if ((command & 0x10) != transfer_.toggle)
        return Abort(transfer_.index, transfer_.sub, kAbortToggle);
      // A segment has no index or subindex, so its data begin right after the command byte, 3
      // bytes before data.
      const std::uint8_t* bytes = data - 3;
      const std::size_t carried = length + 3;  // mailbox length - 3
      // The smallest segment carries 7 bytes, and bits 1 to 3 say how many are unused: command
      // 0x09 leaves 3. In a longer one they all count.
      const std::size_t n = carried == 7 ? 7u - ((command >> 1) & 7) : carried;
      transfer_.bytes.insert(transfer_.bytes.end(), bytes, bytes + n);
      transfer_.toggle ^= 0x10;
      if (!(command & 0x01)) {
        std::vector<std::uint8_t> v =
            Response(static_cast<std::uint8_t>(0x20 | (command & 0x10)), 0, 0);
        v.resize(10);
        return Answer(std::move(v));
      }
      transfer_.active = false;
      // The size is compared before the object is touched, so a transfer with too few or too many
      // bytes leaves the old value.
      if (transfer_.bytes.size() != transfer_.size)
        return Abort(transfer_.index, transfer_.sub, kAbortLength);
      CoeObject& o = objects_.at({transfer_.index, transfer_.sub});
      o.value = transfer_.bytes;
      std::vector<std::uint8_t> v =
          Response(static_cast<std::uint8_t>(0x20 | (command & 0x10)), 0, 0);
      v.resize(10);
      return Answer(std::move(v));
    }
    case 2: {  // initiate upload
      if (object == objects_.end()) return missing();
      const std::vector<std::uint8_t>& value = object->second.value;
      std::vector<std::uint8_t> v;
      if (value.size() <= 4) {
        // Up to 4 bytes travel in the header itself, with the unused count in bits 2 and 3: a
        // 2-byte value gives 0x4B.
        v = Response(static_cast<std::uint8_t>(0x43 | (4 - value.size()) << 2), index, sub);
        v.insert(v.end(), value.begin(), value.end());
        v.resize(10);
      } else if (value.size() + 16 <= inLength_) {
        v = Response(0x41, index, sub);
        Put32(v, static_cast<std::uint32_t>(value.size()));
        v.insert(v.end(), value.begin(), value.end());
      } else {
        v = Response(0x41, index, sub);
        // The fault changes just the announced size; transfer_ keeps the true one, so the segments
        // still deliver the whole value. No data goes with this answer, and the value is copied so
        // that later writes do not mix into the upload.
        Put32(v, static_cast<std::uint32_t>(static_cast<int>(value.size()) + faults_.sizeDelta));
        faults_.sizeDelta = 0;
        transfer_ = {true, true, index, sub, 0, static_cast<std::uint32_t>(value.size()), value, 0};
      }
      return Answer(std::move(v));
    }
    case 3: {  // upload segment
      if (!transfer_.active || !transfer_.upload)
        return Abort(transfer_.index, transfer_.sub, kAbortCommand);
      if ((command & 0x10) != transfer_.toggle)
        return Abort(transfer_.index, transfer_.sub, kAbortToggle);
      // 9 is the mailbox header (6), the CoE header (2) and the command byte.
      const std::size_t n = std::min<std::size_t>(transfer_.size - transfer_.done, inLength_ - 9u);
      const bool last = transfer_.done + n == transfer_.size;
      // The fault flips this copy, so the slave's own toggle stays in step with the master's
      // requests.
      std::uint8_t toggle = transfer_.toggle;
      if (faults_.wrongToggle) {
        faults_.wrongToggle = false;
        toggle ^= 0x10;
      }
      std::vector<std::uint8_t> v;
      Put16(v, 0x3000);
      // Fewer than 7 bytes are padded to 7, with the unused count in bits 1 to 3: a last segment
      // of 3 bytes at toggle 0 gives 0x09.
      v.push_back(static_cast<std::uint8_t>(toggle | (n < 7 ? (7 - n) << 1 : 0) | (last ? 1 : 0)));
      v.insert(v.end(), transfer_.bytes.begin() + static_cast<std::ptrdiff_t>(transfer_.done),
               transfer_.bytes.begin() + static_cast<std::ptrdiff_t>(transfer_.done + n));
      v.resize(std::max<std::size_t>(v.size(), 10));
      transfer_.done += n;
      transfer_.toggle ^= 0x10;
      if (last) transfer_.active = false;
      return Answer(std::move(v));
    }
    case 4:  // the master aborts
      transfer_.active = false;
      return;
    default:
      return Abort(index, sub, kAbortCommand);
  }
}

}  // namespace sim::ethercat
