/*
 * Runs a cyclic motion link through an ASIC's registers and its word memory, which is reached by
 * an address and a data register. SequentInit lays out the memory and starts the cycle; after
 * that, answers are read into station buffers, decoded into axis records and published to the
 * core's cells. In the other direction, core requests become edges and targets, the station state
 * picks a command, and SendCommands writes the buffers out. Receiving has to come before sending,
 * because it stores the bank and the saved address that sending uses. Each axis record remembers
 * its last command code, and the next answer is decoded by it.
 */
#include "driver/boards/mlink2_link.h"

#include <cstdlib>
#include <cstring>

#include "driver/kernel_device.h"
#include "platform/wdm/io_memory.h"
#include "platform/wdm/trace.h"

namespace {

constexpr int kCommandReg = 0;
constexpr int kStatusReg = 1;
constexpr int kEventReg = 2;
constexpr int kErrorReg = 4;
constexpr int kAddressReg = 9;
constexpr int kDataReg = 10;
constexpr uint16_t kCycleBank = 0x40;  // register 1: the bank; register 2: the bank is ready
constexpr uint16_t kTwoBanks = 0x100;
constexpr uint32_t kStatusReady = 1u << 2;
constexpr int kMemoryWords = 2048;

void Trace(const char* text) {
  if (!wdm::TraceEnabled()) return;
  DriverTrace().Printf("%s", text);
}

int32_t Le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return static_cast<int32_t>(v);
}

void PutLe32(uint8_t* p, int32_t v) { std::memcpy(p, &v, 4); }

// Monitor numbers past 11, and number 7, are dropped before they can index the monitors array.
bool Keeps(uint8_t code) { return code < 12 && code != 7; }

bool InList(uint8_t c, std::initializer_list<uint8_t> list) {
  for (uint8_t x : list) {
    if (x == c) return true;
  }
  return false;
}

// Answers to these commands carry monitor values and the I/O word; those in the next list give
// alarm and status alone. The latch command is tested before either list.
bool WithMonitors(uint8_t c) {
  return InList(c, {0x00, 0x25, 0x30, 0x31, 0x32, 0x34, 0x35, 0x36, 0x39, 0x3A, 0x3F});
}

bool WithoutMonitors(uint8_t c) {
  return (c >= 0x01 && c <= 0x06) || c == 0x0D || c == 0x0E || c == 0x0F ||
         (c >= 0x1B && c <= 0x1E) || (c >= 0x20 && c <= 0x24) || c == 0x26 || c == 0x27 ||
         c == 0x3E;
}

}  // namespace

// The result is copied to out at the very end, so a rejected parameter set leaves the caller's
// setup untouched.
int Mlink2DefaultParameters(const uint16_t (&p)[11], Mlink2Setup* out) {
  Mlink2Setup s;
  if ((p[1] & 6) != 0) return -2;
  if ((p[1] & 0x300) == 0x200) return -3;
  // Drops bits 10 and 13 of the mode word and forces bits 6 and 7 on: 0x0101 becomes 0x01C1.
  s.r[0] = static_cast<uint16_t>((p[1] & 0xDB00) | (p[1] & 0xFF) | 0xC0);
  s.r[1] = 0;
  for (int n = 0; n < 6; ++n) s.c[n] = p[n + 2];
  s.c[6] = 1;
  s.c[7] = 32;
  if ((p[1] & 1) != 0) {
    // Sizes one bank as a transmit and a receive half, with one slot for the master and one per
    // slave. With c[4] = 32 and p[3] = 2, a slot is 17 words and the bank 17 * 3 * 2 = 102. The
    // parameter block then starts at word 204 with two banks, or at 103 with one.
    s.r[3] = static_cast<uint16_t>((s.c[4] / 2 + 1) * (p[3] + 1) * 2);
    s.r[2] = (s.r[0] & 0x300) != 0 ? static_cast<uint16_t>(2 * s.r[3])
                                   : static_cast<uint16_t>(s.r[3] + 1);
    s.c[10] = s.r[3];
    s.c[11] = p[8];
    s.c[12] = p[9];
    s.c[13] = static_cast<uint16_t>(s.r[2] + 32);
  }
  // The 512 words from c[13] on must fit into the 2048-word memory, so 1536 is the largest start
  // that passes.
  if (s.c[13] + 512 > kMemoryWords) return -9;
  if ((s.r[0] & 0x4000) != 0 && (s.c[11] + s.c[1] + s.c[12] + 1) * s.c[3] + 44 > s.c[2]) {
    return -12;
  }
  s.c[14] = 128;
  s.c[15] = 128;
  s.c[16] = p[10];
  s.c[17] = 180;
  *out = s;
  return 0;
}

// Turns a request level into single edges: a level that stays the same raises its flag once. The
// rising and falling flags are not cleared here but by the code that acts on them, so an edge that
// is not handled yet stays pending.
void Mlink2Edge::Detect() {
  if (request == 1 && remembered == 0) {
    rising = 1;
    remembered = 1;
    idle = 0;
  }
  if (request == 0 && idle == 0) {
    falling = 1;
    idle = 1;
    remembered = 0;
  }
}

void Mlink2Link::Attach(uint8_t* asic, uint8_t* control) {
  asic_ = asic;
  control_ = control;
}

uint16_t Mlink2Link::Reg(int n) const {
  // Without a mapped window reads give 0 and writes do nothing, so waiting for a set bit fails and
  // SequentInit ends with -5 at the latest.
  if (asic_ == nullptr) return 0;
  return wdm::READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(asic_ + 2 * n));
}

void Mlink2Link::SetReg(int n, uint16_t value) const {
  if (asic_ == nullptr) return;
  wdm::WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(asic_ + 2 * n), value);
}

uint16_t Mlink2Link::ControlWord(int word) const {
  if (control_ == nullptr) return 0;
  return wdm::READ_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(control_ + 2 * word));
}

void Mlink2Link::SetControl(int word, uint16_t value) const {
  if (control_ == nullptr) return;
  wdm::WRITE_REGISTER_USHORT(reinterpret_cast<volatile uint16_t*>(control_ + 2 * word), value);
}

// Waits by counting register reads, not by time, for the bit to become set or, with set false,
// clear.
bool Mlink2Link::Poll(int reg, uint16_t bit, bool set, int reads) const {
  for (int n = 0; n < reads; ++n) {
    if (((Reg(reg) & bit) != 0) == set) return true;
  }
  return false;
}

void Mlink2Link::WriteMemory(uint16_t address, uint16_t value) const {
  SetReg(kAddressReg, address);
  SetReg(kDataReg, value);
}

int Mlink2Link::AxisCount() const {
  return cells_.axisCount > kMlink2Stations ? kMlink2Stations : static_cast<int>(cells_.axisCount);
}

// ---- start-up ----

int Mlink2Link::CheckAsicMemory(uint16_t pattern) {
  // The test overwrites the whole ASIC memory, so it has to run before SequentInit writes its
  // layout there. It sets the address once per pass and relies on the address moving on with each
  // data access.
  SetReg(kCommandReg, 0x8000);
  if (!Poll(kStatusReg, 0x2000, true, kMlink2PollReads)) return -5;
  SetReg(kAddressReg, 0);
  for (int n = 0; n < kMemoryWords; ++n) SetReg(kDataReg, pattern);
  SetReg(kAddressReg, 0);
  for (int n = 0; n < kMemoryWords; ++n) {
    if (Reg(kDataReg) != pattern) return -11;
  }
  return 0;
}

// Brings the link up in a fixed order: reset, mode registers, communication parameters, start,
// slot headers, and last the cycle itself. A negative result tells which step failed, and 1 means
// that the error register reported the communication parameters.
int Mlink2Link::SequentInit(const uint16_t (&p)[11], const uint8_t (&table)[9]) {
  auto fail = [](const char* label, int result) {
    Trace(label);
    Trace("\n");
    return result;
  };
  handle_ = Mlink2Handle{};
  handle_.marker = kMlink2Marker;
  Mlink2Setup s;
  int result = Mlink2DefaultParameters(p, &s);
  if (result != 0) return fail("Set default parameter", result);

  SetReg(kCommandReg, 0x8000);
  if (!Poll(kStatusReg, 0x2000, true, kMlink2PollReads)) return fail("Reset CERF", -5);

  if ((s.r[0] & 6) != 0) return fail("Set Registers", -2);
  if ((s.r[0] & 0x300) == 0x200) return fail("Set Registers", -3);
  handle_.bankMode = static_cast<uint16_t>(s.r[0] & 0x300);
  handle_.parameters = s.r[2];
  SetReg(3, s.r[1]);
  SetReg(5, s.r[0]);
  SetReg(14, s.r[2]);
  SetReg(15, s.r[3]);
  SetReg(kCommandReg, 0x400);
  if (!Poll(kEventReg, 0x400, true, kMlink2PollReads)) return fail("Set Registers", -6);
  // Writing the bit back acknowledges the event, so that a later wait does not see the old one.
  SetReg(kEventReg, 0x400);

  // Capped because later loops use slave - 1 as an index into the station array.
  handle_.slaves = s.c[1] > kMlink2Stations ? kMlink2Stations : s.c[1];
  handle_.words = static_cast<uint16_t>(s.c[4] / 2 + 1);
  handle_.transmit[0] = 0;
  handle_.transmit[1] = s.c[10];
  // The receive half follows the transmit half inside each bank. With a bank of 102 words,
  // transmit starts at 0 and 102, receive at 51 and 153.
  handle_.receive[0] = static_cast<uint16_t>(s.c[10] / 2);
  handle_.receive[1] = static_cast<uint16_t>(s.c[10] / 2 + s.c[10]);
  SetReg(kAddressReg, handle_.parameters);
  for (uint16_t c : s.c) SetReg(kDataReg, c);
  SetReg(kCommandReg, 4);
  if (!Poll(kEventReg, 4, true, kMlink2PollReads)) {
    return fail("Set Communication Parameter", -7);
  }
  SetReg(kEventReg, 4);
  if ((Reg(kErrorReg) & 4) != 0) {
    SetReg(kErrorReg, 4);
    return fail("Set Communication Parameter", 1);
  }

  SetReg(kCommandReg, 0x100);
  if (!Poll(kCommandReg, 1, false, kMlink2PollReads)) return -8;

  const bool twoBanks = handle_.bankMode == kTwoBanks;
  const uint16_t w = handle_.words;
  const uint16_t bank = handle_.transmit[1];
  for (uint16_t slave = 1; slave <= handle_.slaves; ++slave) {
    // The header is the first word of a slave's slot. It is written here once per bank, and
    // SendCommands starts one word later so as not to overwrite it.
    const auto header = static_cast<uint16_t>(table[slave] | 0x0300);
    WriteMemory(static_cast<uint16_t>(w * slave), header);
    if (twoBanks) WriteMemory(static_cast<uint16_t>(bank + w * slave), header);
  }
  // Slot 0 belongs to the master. These four words sit at its start, and the cycle counter follows
  // at word 4.
  const uint16_t master[4] = {static_cast<uint16_t>(table[0] | ((s.r[0] & 1) != 0 ? 0x0800 : 0)),
                              s.c[2], s.c[3], s.c[12]};
  for (int b = 0; b < (twoBanks ? 2 : 1); ++b) {
    for (int n = 0; n < 4; ++n) WriteMemory(static_cast<uint16_t>(b * bank + n), master[n]);
  }
  SetReg(kCommandReg, 0x40);
  SetControl(1, 1);
  SetControl(3, 0);
  SetControl(3, 2);
  SetControl(2, 1);
  Trace("yns_sequent_init OK");
  Trace("\n");
  return 0;
}

// ---- open and close ----

void Mlink2Link::ClearAxisRecords() {
  for (Mlink2AxisRecord& r : axes_) r = Mlink2AxisRecord{};
}

void Mlink2Link::ClearAxisCommands() {
  if (cells_.axisCount == 0) return;
  for (Mlink2AxisRecord& r : axes_) r.code = kMlink2None;
}

void Mlink2Link::ClearLatches() {
  for (uint32_t& l : latchState_) l = 0;
}

// On a first open the stations connect at once. Otherwise they wait with a disconnect command in
// the buffer, and AdvanceCommands moves them to connect when a station has echoed it and reports
// ready.
void Mlink2Link::InitStationBuffers(bool firstOpen) {
  for (Mlink2Station& s : stations_) {
    std::memset(s.transmit, 0, sizeof s.transmit);
    s.transmit[0] = kMlink2Disconnect;
    s.watchdog = 0;
    s.current = firstOpen ? kMlink2Connect : kMlink2Waiting;
  }
}

void Mlink2Link::ResetStationCommands() {
  for (int i = 0, n = AxisCount(); i < n; ++i) {
    if (cells_.active[i] == 0) continue;
    Mlink2AxisRecord& r = axes_[i];
    // An axis that has had an answer is told to disconnect. One with a command but no answer yet
    // has its buffer and record wiped instead.
    if (r.processed != 0) {
      stations_[i].current = kMlink2Disconnect;
      r.code = kMlink2Disconnect;
    } else if (r.code != kMlink2None) {
      std::memset(stations_[i].transmit, 0, 18);
      r = Mlink2AxisRecord{};
    }
  }
}

// ---- the cycle ----

void Mlink2Link::AdvanceCounter() {
  // Takes the bank found by the latest receive; after a timeout that is still the bank of an
  // earlier cycle.
  SetReg(kAddressReg, static_cast<uint16_t>(handle_.transmit[handle_.bank] + 4));
  handle_.counter = static_cast<uint16_t>(handle_.counter + 1);
  SetReg(kDataReg, handle_.counter);
}

void Mlink2Link::Rearm() {
  // Puts back the address that ReceiveResponses saved, so it must follow the last memory access of
  // the cycle.
  SetReg(kAddressReg, handle_.savedAddress);
  SetReg(kEventReg, kCycleBank);
  const bool twoBanks = handle_.bankMode == kTwoBanks;
  // With two banks the status bit selects which of the two start commands is given; with one bank
  // it is 0x40.
  SetReg(kCommandReg, twoBanks && (Reg(kStatusReg) & kCycleBank) != 0 ? 0x80 : 0x40);
}

int Mlink2Link::ReceiveResponses() {
  SetReg(kCommandReg, 0x20);
  handle_.savedAddress = Reg(kAddressReg);
  if (handle_.bankMode == kTwoBanks) {
    // On a timeout the counter still moves and the cycle is armed again, but no station buffer is
    // touched.
    if (!Poll(kEventReg, kCycleBank, true, kMlink2BankPollReads)) {
      AdvanceCounter();
      Rearm();
      return -21;
    }
    handle_.bank = (Reg(kStatusReg) & kCycleBank) != 0 ? 1 : 0;
  } else {
    handle_.bank = 0;
  }
  const uint16_t errors = Reg(kErrorReg);
  // Writing back what was read clears exactly the errors seen. Bits outside 0xDE0C do not stop the
  // cycle; of those inside, 0xD800 gives -27 and the remaining 0x060C gives -28.
  SetReg(kErrorReg, errors);
  if ((errors & 0xDE0C) != 0) {
    Rearm();
    return (errors & 0xD800) != 0 ? -27 : -28;
  }
  int result = 0;
  for (uint16_t slave = 1; slave <= handle_.slaves; ++slave) {
    const auto address =
        static_cast<uint16_t>(handle_.receive[handle_.bank] + handle_.words * slave);
    SetReg(kAddressReg, address);
    // 0x00FF is the mark written below after a slot has been read, so finding it again means that
    // no new answer has arrived. The loop goes on, so -24 says that at least one station was
    // silent while others may have been updated.
    if (Reg(kDataReg) == 0x00FF) {
      result = -24;  // nothing new: the last answer stays
      continue;
    }
    uint8_t* receive = stations_[slave - 1].receive;
    for (int n = 0; n < 16; ++n) {
      // The header read above has moved the address on, so these 16 words are the answer itself,
      // unpacked low byte first.
      const uint16_t word = Reg(kDataReg);
      receive[2 * n] = static_cast<uint8_t>(word);
      receive[2 * n + 1] = static_cast<uint8_t>(word >> 8);
    }
    WriteMemory(address, 0x00FF);
  }
  return result;
}

void Mlink2Link::SendCommands() {
  const uint16_t bank = handle_.bankMode == kTwoBanks ? handle_.transmit[handle_.bank] : 0;
  for (uint16_t slave = 1; slave <= handle_.slaves; ++slave) {
    SetReg(kAddressReg, static_cast<uint16_t>(bank + handle_.words * slave + 1));
    const uint8_t* transmit = stations_[slave - 1].transmit;
    for (int n = 0; n < 16; ++n) {
      SetReg(kDataReg, static_cast<uint16_t>(transmit[2 * n] | (transmit[2 * n + 1] << 8)));
    }
  }
  // The counter has to be written before the rearm, because both set the address register and the
  // saved address must be the one that remains.
  AdvanceCounter();
  Rearm();
}

void Mlink2Link::StoreResponse(Mlink2AxisRecord& r, const uint8_t* b, bool monitors, uint8_t code) {
  r.processed = 1;
  r.echo = b[0];
  r.alarm = b[1];
  r.status = static_cast<uint16_t>(b[2] | (b[3] << 8));
  // An echo of a different command still updates alarm and status, but the monitor values and the
  // I/O word keep their earlier contents.
  if (!monitors || r.echo != code) return;
  r.selection = b[12];
  r.ioMonitor = static_cast<uint16_t>(b[13] | (b[14] << 8));
  // Each half of the selection byte names the monitor that one value belongs to. For 0x23, bytes 4
  // to 7 go to monitor 3 and bytes 8 to 11 to monitor 2.
  const uint8_t first = r.selection & 0x0F;
  const uint8_t second = r.selection >> 4;
  if (Keeps(first)) r.monitors[first] = Le32(b + 4);
  if (Keeps(second)) r.monitors[second] = Le32(b + 8);
}

void Mlink2Link::ProcessResponses() {
  for (int i = 0, n = AxisCount(); i < n; ++i) {
    if (cells_.active[i] == 0) continue;
    Mlink2AxisRecord& r = axes_[i];
    std::memcpy(r.response, stations_[i].receive, sizeof r.response);
    const uint8_t c = r.code;
    // With no command outstanding the monitors are zeroed, so the core sees position 0 for this
    // axis instead of an old value.
    if (c == kMlink2None) {
      r.processed = 1;
      std::memset(r.monitors, 0, sizeof r.monitors);
      r.ioMonitor = 0;
    } else if (c == kMlink2Latch) {
      StoreResponse(r, r.response, true, c);
      // The I/O bit counts only while a latch is armed, so a bit seen without a request does not
      // complete one.
      if (r.latchArmed != 0 && (r.ioMonitor & 0x20) != 0) r.latchDone = 1;
    } else if (WithMonitors(c)) {
      StoreResponse(r, r.response, true, c);
    } else if (WithoutMonitors(c)) {
      StoreResponse(r, r.response, false, c);
    }
  }
}

void Mlink2Link::PublishAxisFeedback() {
  for (int i = 0, n = AxisCount(); i < n; ++i) {
    if (cells_.active[i] == 0) continue;
    Mlink2AxisRecord& r = axes_[i];
    Mlink2CoreAxis& core = cells_.axes[i];
    core.actual = r.monitors[3];
    core.monitor2 = r.monitors[2];
    // A latch request takes several cycles: the first arms it, later ones wait, and the one that
    // finds latchDone hands over the position and withdraws the request bit.
    if ((core.control & Mlink2CoreAxis::kLatchRequest) != 0) {
      if (latchState_[i] == 0) {
        latchState_[i] = 1;
        r.latchDone = 0;
        r.latchArmed = 1;
      } else if (r.latchDone != 0) {
        core.latchDone = 1;
        // Monitor 4 is the one that the latch command asks for through selection 0x40.
        core.actual = core.latched = r.monitors[4];
        core.control &= ~Mlink2CoreAxis::kLatchRequest;
        latchState_[i] = 0;
        r.latchArmed = 0;
        r.latchDone = 0;
      } else {
        // The latch command selects 0x40 in place of 0x23, so monitor 3 is not requested meanwhile
        // and the target stands in for the position.
        core.actual = core.target;  // armed, not taken yet
      }
    }
    const uint16_t s = r.status;
    uint16_t low = r.ioMonitor;
    auto put = [&low](int bit, bool on) {
      low = static_cast<uint16_t>(on ? low | (1u << bit) : low & ~(1u << bit));
    };
    // Bits 11 to 15 of the I/O word are replaced by station status bits, and the upper half of the
    // core's status is kept. Status 0x0009 with I/O word 0x0020 gives a low half of 0xA020.
    put(15, (s & (1u << 3)) != 0);
    put(14, (s & (1u << 4)) != 0);
    put(13, (s & (1u << 0)) != 0);
    put(12, (s & (1u << 1)) != 0);
    put(11, (s & (1u << 9)) != 0);
    core.status = (core.status & 0xFFFF0000u) | low;
  }
}

void Mlink2Link::TakeCoreRequests() {
  for (int i = 0, n = AxisCount(); i < n; ++i) {
    if (cells_.active[i] == 0) continue;
    Mlink2AxisRecord& r = axes_[i];
    const Mlink2CoreAxis& core = cells_.axes[i];
    // The servo request is taken over only while no motion is requested, so a change during motion
    // has to wait until the motion request ends.
    if ((core.control & Mlink2CoreAxis::kMotionRequest) == 0) {
      r.motion.request = 0;
      r.servo.request = (core.control & Mlink2CoreAxis::kServoRequest) != 0 ? 1 : 0;
    } else {
      r.motion.request = 1;
    }
    r.target = core.target;
  }
}

void Mlink2Link::StoreStationCommand(int station, uint8_t code) {
  uint8_t* t = stations_[station].transmit;
  // Byte 0 of the axis record's command is skipped, since the code comes from the argument. Bytes
  // from 16 on keep what an earlier command left there.
  t[0] = code;
  std::memcpy(t + 1, axes_[station].bytes + 1, 15);
}

void Mlink2Link::SelectCommands() {
  for (int i = 0; i < kMlink2Stations; ++i) {
    Mlink2Station& s = stations_[i];
    Mlink2AxisRecord& r = axes_[i];
    const uint8_t alarm = s.receive[1];
    // An alarm takes the station out of its running state: 0xC9 returns it to monitoring, while
    // other codes except 0x00 and 0x99 send it through the whole connect sequence again. The test
    // compares command codes by size, so it depends on their numeric order.
    if (s.current >= kMlink2Monitor && alarm != 0x00 && alarm != 0x99) {
      s.current = alarm == 0xC9 ? kMlink2Monitor : kMlink2Connect;
    }
    if (s.current == kMlink2Interpolate ||
        (s.current == kMlink2Latch && (r.status & kStatusReady) != 0)) {
      r.motion.Detect();
      std::memset(r.bytes, 0, sizeof r.bytes);
      uint8_t code;
      if (r.motion.rising != 0) {
        r.motion.rising = 0;
        // With the previous target equal to the new one, the motion starts from a zero difference,
        // and bytes 8 to 11 stay 0.
        r.previousTarget = r.target;
        PutLe32(r.bytes + 4, r.target);
        r.bytes[12] = 0x23;
        code = kMlink2Interpolate;
      } else if (r.motion.falling != 0) {
        r.motion.falling = 0;
        r.bytes[12] = 0x23;
        // The end of the request takes the station back to monitoring, so the next motion has to
        // begin with a new rising edge.
        code = kMlink2Monitor;
      } else {
        code = r.latchArmed != 0 ? kMlink2Latch : kMlink2Interpolate;
        r.bytes[12] = r.latchArmed != 0 ? 0x40 : 0x23;
        PutLe32(r.bytes + 4, r.target);
        PutLe32(r.bytes + 8,
                static_cast<int32_t>(std::llabs(int64_t{r.target} - int64_t{r.previousTarget})));
        r.previousTarget = r.target;
      }
      s.current = code;
      r.code = code;
      StoreStationCommand(i, code);
    }
    // Counts in the upper byte and sends its low four bits, next to the high half of the station's
    // own byte 15. A counter of 0x1200 and a received 0x5A give 0x52.
    s.watchdog = static_cast<uint16_t>(s.watchdog + 0x100);
    s.transmit[15] = static_cast<uint8_t>((s.receive[15] & 0xF0) | ((s.watchdog >> 8) & 0x0F));
  }
}

void Mlink2Link::AdvanceCommands() {
  for (Mlink2Station& s : stations_) {
    const bool ready = (s.receive[2] & kStatusReady) != 0;
    // A station moves on after it has echoed the command in its buffer and reports ready. Until
    // then the same command is repeated.
    if (s.receive[0] != s.transmit[0] || !(ready || s.current == kMlink2Disconnect)) continue;
    switch (s.current) {
      // Start-up runs connect, alarm clear, sensor on, sync set and then monitor, one step per
      // confirmed answer. Servo on and off also return to monitor.
      case kMlink2Connect:
        s.current = kMlink2AlarmClear;
        break;
      case kMlink2AlarmClear:
        s.current = kMlink2SensorOn;
        break;
      case kMlink2SensorOn:
        s.current = kMlink2SyncSet;
        break;
      case kMlink2SyncSet:
      case kMlink2ServoOn:
      case kMlink2ServoOff:
        s.current = kMlink2Monitor;
        break;
      case kMlink2Waiting:
        s.current = kMlink2Connect;
        break;
      default:
        break;
    }
  }
}

void Mlink2Link::BuildSimple(Mlink2Station& s, uint8_t code, bool subCommand) {
  s.transmit[0] = code;
  // Bytes 2, 3 and 8 to 15 are left alone, so byte 15 keeps the watchdog value that SelectCommands
  // put there.
  s.transmit[1] = 0;
  std::memset(s.transmit + 4, 0, 4);
  if (!subCommand) return;
  const uint8_t sub[4] = {0x30, 0, 0x35, 0};
  std::memcpy(s.transmit + 16, sub, sizeof sub);
}

void Mlink2Link::BuildCommands() {
  for (int i = 0; i < kMlink2Stations; ++i) {
    Mlink2Station& s = stations_[i];
    Mlink2AxisRecord& r = axes_[i];
    switch (s.current) {
      case kMlink2AlarmClear:
      case kMlink2SyncSet:
      case kMlink2Disconnect:
      case kMlink2SensorOn:
        BuildSimple(s, static_cast<uint8_t>(s.current), false);
        break;
      case kMlink2Connect: {
        // The array is filled before the copy, so bytes 2 and 3 of the buffer survive unchanged.
        const uint8_t connect[8] = {
            kMlink2Connect, 0, s.transmit[2], s.transmit[3], 0x21, 0x80, 1, 0};
        std::memcpy(s.transmit, connect, sizeof connect);
        break;
      }
      case kMlink2ServoOn:
      case kMlink2ServoOff:
        BuildSimple(s, static_cast<uint8_t>(s.current), true);
        break;
      case kMlink2Monitor:
        // Both edges are sampled, but one is served per call, servo before motion. The others keep
        // their flags and are served when the station is back in this state.
        r.servo.Detect();
        r.motion.Detect();
        if (r.servo.rising != 0) {
          r.servo.rising = 0;
          s.current = kMlink2ServoOn;
          BuildSimple(s, kMlink2ServoOn, true);
        } else if (r.servo.falling != 0) {
          r.servo.falling = 0;
          s.current = kMlink2ServoOff;
          BuildSimple(s, kMlink2ServoOff, true);
        } else if (r.motion.rising != 0) {
          r.motion.rising = 0;
          r.previousTarget = r.target;
          // From the next cycle on SelectCommands builds the interpolation commands; this one
          // carries the first target.
          s.current = kMlink2Interpolate;
          std::memset(r.bytes, 0, sizeof r.bytes);
          PutLe32(r.bytes + 4, r.target);
          r.bytes[12] = 0x23;
          StoreStationCommand(i, kMlink2Interpolate);
        } else if (r.motion.falling != 0) {
          r.motion.falling = 0;
          std::memset(r.bytes, 0, sizeof r.bytes);
          r.bytes[12] = 0x23;
          StoreStationCommand(i, kMlink2Monitor);
        } else {
          BuildSimple(s, kMlink2Monitor, false);
          // Requests monitors 3 and 2, which PublishAxisFeedback passes on as the actual position
          // and monitor2.
          s.transmit[12] = 0x23;
          s.transmit[13] = 0;
        }
        break;
      default:  // INTERPOLATE and LATCH are built by the selection; a waiting station keeps
        break;  // its buffer
    }
    // Recorded after the switch because the monitor case may have changed the state.
    // ProcessResponses compares this code with the echo in the next answer.
    r.code = static_cast<uint8_t>(s.current);
  }
}
