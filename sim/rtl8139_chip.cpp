/*
 * Simulates the network chip at register level: the driver accesses single bytes, and frames move
 * through its DMA buffers. WritePort8 stores a byte and runs its side effect; a completed transmit
 * status word makes Transmit copy the frame out to the sent list and the wire. In the other
 * direction Deliver puts a frame into the receive ring. Events set bits in isr_, and
 * RaiseIfPending raises the line for unmasked ones. The line, the wire and the access watch are
 * called with mutex_ released, since they can lead back into methods that lock it.
 */
#include "sim/rtl8139_chip.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/wdm/dma.h"
#include "platform/wdm/rtl8139_registers.h"
#include "platform/wdm/trace.h"

namespace sim {

namespace {

using namespace wdm::rtl8139;

// Ethernet's CRC-32, bit by bit from the low end; 0 - (crc & 1) is all ones or zero and so applies
// the polynomial without a branch. The text 123456789 gives 0xCBF43926.
uint32_t Crc32(const uint8_t* bytes, uint32_t length) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace

Rtl8139Chip::Rtl8139Chip(const uint8_t mac[6]) {
  std::memcpy(regs_.data(), mac, 6);
  Reset();
  wdm::KeInitializeTimer(&timer_);
  wdm::KeInitializeDpc(&dpc_, &TimerEntry, this);
  watch_ = wdm::WatchCommonBufferFrees(
      [this](uint64_t logical, uint32_t length) { OnBufferFreed(logical, length); });
}

Rtl8139Chip::~Rtl8139Chip() {
  // The packet thread is joined first because it calls Deliver on this object; then the buffer
  // watch goes, whose callback holds this.
  ClosePacketWire();
  wdm::UnwatchCommonBufferFrees(watch_);
  Detach();
}

std::string Rtl8139Chip::OpenPacketWire(const std::string& interface) {
  ClosePacketWire();
  const int index = static_cast<int>(::if_nametoindex(interface.c_str()));
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (index == 0 || fd < 0) {
    const std::string why = interface + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return why;
  }
  // Asks the kernel to leave out the interface's outgoing packets, so that only arriving frames
  // are fed to the chip.
  const int one = 1;
  ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = index;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    const std::string why = "bind " + interface + ": " + std::strerror(errno);
    ::close(fd);
    return why;
  }
  // Set only once bind has worked, so after a failure ClosePacketWire has nothing to close.
  packetSocket_ = fd;
  packetStop_ = ::eventfd(0, EFD_CLOEXEC);
  SetWire([fd](const std::vector<uint8_t>& frame) {
    if (::send(fd, frame.data(), frame.size(), 0) < 0) {
      wdm::HostTrace().Printf("RTL8139: a frame did not go out: %s", std::strerror(errno));
    }
  });
  packetThread_ = std::thread([this] { PacketLoop(); });
  return {};
}

void Rtl8139Chip::ClosePacketWire() {
  if (packetSocket_ < 0) return;
  SetWire(nullptr);
  // PacketLoop polls without a timeout, so without this wake-up the join below would not return.
  const uint64_t one = 1;
  if (::write(packetStop_, &one, sizeof one) < 0) {
  }
  if (packetThread_.joinable()) packetThread_.join();
  ::close(packetSocket_);
  ::close(packetStop_);
  packetSocket_ = packetStop_ = -1;
}

void Rtl8139Chip::PacketLoop() {
  std::vector<uint8_t> buffer(2048);
  for (;;) {
    pollfd fds[2] = {{packetStop_, POLLIN, 0}, {packetSocket_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) return;
    const ssize_t n = ::recv(packetSocket_, buffer.data(), buffer.size(), 0);
    // 14 bytes is an Ethernet header; shorter reads and errors (-1) are dropped.
    if (n >= 14) Deliver(buffer.data(), static_cast<uint32_t>(n));
  }
}

void Rtl8139Chip::Detach() {
  wdm::KeCancelTimer(&timer_);
  InterruptingBoard::Detach();
}

uint32_t Rtl8139Chip::Reg32(uint32_t offset) const {
  uint32_t value;
  std::memcpy(&value, regs_.data() + offset, 4);
  return value;
}

void Rtl8139Chip::SetReg32(uint32_t offset, uint32_t value) {
  std::memcpy(regs_.data() + offset, &value, 4);
}

uint32_t Rtl8139Chip::CountsNow() const {
  // Interrupt time runs in units of 100 ns, hence the division by 10 to reach microseconds; the
  // cast wraps the count at 32 bits.
  const int64_t units = wdm::KeQueryInterruptTime() - counterZero_;
  return static_cast<uint32_t>(units * kCountsPerUs / 10);
}

void Rtl8139Chip::Reset() {
  regs_[kCr] = 0;
  SetReg32(kImr, 0);  // IMR and ISR
  isr_ = 0;
  for (int d = 0; d < 4; ++d) SetReg32(kTsd + 4 * d, kTsdOwn);
  // CAPR trails the read position by 16: 0xFFF0 + 16 = 0x10000, which is 0 modulo a ring size that
  // divides 64 KB and matches rxWrite_ 0 as an empty ring.
  regs_[kCapr] = 0xF0;
  regs_[kCapr + 1] = 0xFF;
  SetReg32(kRbStart, 0);
  SetReg32(kTcr, 0);
  SetReg32(kRcr, 0);
  rxWrite_ = 0;
}

void Rtl8139Chip::ArmTimer() {
  const uint32_t interval = Reg32(kTimerInt);
  const uint32_t now = CountsNow();
  timerMatch_ = interval;
  // A TimerInt the counter has passed already would match only after its wrap (130 s).
  timerArmed_ = interval != 0 && now < interval;
  if (!timerArmed_) {
    wdm::KeCancelTimer(&timer_);
    return;
  }
  // Rounded up, so that the timer does not fire before the match and even one remaining count
  // waits a whole unit. A negative due time is relative.
  const int64_t units = (int64_t{interval - now} * 10 + kCountsPerUs - 1) / kCountsPerUs;
  wdm::KeSetTimer(&timer_, -units, &dpc_);
}

// Call with mutex_ held. Sets the time-out bit at most once per arming; with a match at 1000 it
// acts from count 999 on. Port accesses call it too, so a polling driver sees the bit even if the
// kernel timer is late.
bool Rtl8139Chip::CatchUpTimeOut() {
  if (!timerArmed_ || CountsNow() + 1 < timerMatch_) return false;
  timerArmed_ = false;
  isr_ |= kIsrTimeOut;
  timeOuts_.fetch_add(1);
  return true;
}

// The kernel timer only raises the line at the match; the bit may have been set already by
// an access that saw the time first.
void Rtl8139Chip::TimerEntry(wdm::KDpc*, void* context, void*, void*) {
  auto* chip = static_cast<Rtl8139Chip*>(context);
  {
    std::lock_guard<std::mutex> lk(chip->mutex_);
    chip->CatchUpTimeOut();
  }
  chip->RaiseIfPending();
}

bool Rtl8139Chip::RaiseIfPending() {
  uint16_t pending = 0;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    pending = static_cast<uint16_t>(isr_ & (regs_[kImr] | regs_[kImr + 1] << 8));
  }
  // Raised with the lock released: an interrupt routine may read this chip's ports, and they lock
  // mutex_.
  return pending != 0 && RaiseLine();
}

uint8_t Rtl8139Chip::ReadPort8(uint32_t offset) {
  if (offset >= kPorts) return 0xFF;
  uint8_t value = 0;
  bool timedOut = false;
  std::shared_ptr<const AccessWatch> watch;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    timedOut = CatchUpTimeOut();
    value = ReadLocked(offset);
    // The shared pointer keeps the watch alive for the call below even if WatchAccesses replaces
    // it meanwhile.
    watch = accessWatch_;
  }
  if (timedOut) RaiseIfPending();
  if (watch) (*watch)(offset, false);
  return value;
}

uint8_t Rtl8139Chip::ReadLocked(uint32_t offset) {
  switch (offset) {
    case kCr: {
      // Buffer-empty is worked out at each read from the two ring positions; it is not kept in
      // regs_.
      const uint32_t read = (uint32_t{regs_[kCapr]} | uint32_t{regs_[kCapr + 1]} << 8) + 16;
      const bool empty = rxWrite_ == read % kRingBytes;
      return static_cast<uint8_t>((regs_[kCr] & 0x1C) | (empty ? kCrBufferEmpty : 0));
    }
    case kIsr:
      return static_cast<uint8_t>(isr_);
    case kIsr + 1:
      return static_cast<uint8_t>(isr_ >> 8);
    case kTctr:
      // Reading the low byte freezes the count for the other three, so it must be read first or
      // the bytes may come from different moments.
      latchedCount_ = CountsNow();
      return static_cast<uint8_t>(latchedCount_);
    case kTctr + 1:
    case kTctr + 2:
    case kTctr + 3:
      return static_cast<uint8_t>(latchedCount_ >> (8 * (offset - kTctr)));
    default:
      return regs_[offset];
  }
}

void Rtl8139Chip::WritePort8(uint32_t offset, uint8_t value) {
  if (offset >= kPorts) return;
  int transmit = -1;
  std::shared_ptr<const AccessWatch> watch;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    CatchUpTimeOut();  // a time-out due before the write is the chip's before the write acts
    watch = accessWatch_;
    if (offset == kCr) {
      if ((value & kCrReset) != 0) {
        Reset();
        resets_.fetch_add(1);
        regs_[kCr] = stickReset_.load() ? kCrReset : 0;
      } else {
        regs_[kCr] = static_cast<uint8_t>(value & (kCrReceive | kCrTransmit));
      }
    } else if (offset == kIsr || offset == kIsr + 1) {
      // Writing ones clears: ISR 0x0005 with 0x01 written becomes 0x0004, and the other byte is
      // untouched.
      isr_ &= static_cast<uint16_t>(~(value << (offset == kIsr ? 0 : 8)));
    } else if (offset >= kTctr && offset < kTctr + 4) {
      counterZero_ = wdm::KeQueryInterruptTime();
      ArmTimer();
    } else if (offset == k9346Cr) {
      regs_[offset] = value;
      if ((value & kEepromLoad) != 0 && !stickEeprom_.load()) {
        regs_[offset] = static_cast<uint8_t>(value & ~kEepromLoad);
      }
    } else {
      regs_[offset] = value;
      // A 32-bit write arrives as four bytes; acting at the highest one means the whole value is
      // in regs_, given low-to-high order. The transmit status words below follow the same rule.
      if (offset == kTimerInt + 3) ArmTimer();
      if (offset >= kTsd && offset < kTsd + 16 && offset % 4 == 3) {
        transmit = static_cast<int>((offset - kTsd) / 4);
      }
    }
  }
  // Transmit takes the lock itself, so it runs after the block. The raise follows every write
  // within range, so unmasking a bit that is already pending also interrupts.
  if (transmit >= 0) Transmit(transmit);
  RaiseIfPending();
  if (watch) (*watch)(offset, true);
}

void Rtl8139Chip::WatchAccesses(AccessWatch watch) {
  auto shared = watch ? std::make_shared<const AccessWatch>(std::move(watch)) : nullptr;
  std::lock_guard<std::mutex> lk(mutex_);
  accessWatch_ = std::move(shared);
}

void Rtl8139Chip::Transmit(int descriptor) {
  std::vector<uint8_t> frame;
  Wire wire;
  {
    std::lock_guard<std::mutex> lk(mutex_);
    const uint32_t status = Reg32(kTsd + 4 * descriptor);
    if ((status & kTsdOwn) != 0 || (regs_[kCr] & kCrTransmit) == 0) return;
    const uint32_t size = status & 0x1FFF;
    const uint8_t* bytes = wdm::TranslateDmaAddress(Reg32(kTsad + 4 * descriptor), size);
    if (bytes == nullptr) {
      dmaFaults_.fetch_add(1);
      wdm::HostTrace().Printf("RTL8139: transmit descriptor %d reads no buffer", descriptor);
      return;
    }
    frame.assign(bytes, bytes + size);
    // With transmits held the frame is still recorded and goes out, but the descriptor stays
    // unfinished and no interrupt bit is set.
    if (!holdTransmits_.load()) {
      SetReg32(kTsd + 4 * descriptor, status | kTsdOwn | kTsdOk);
      isr_ |= kIsrTransmitOk;
    }
    sent_.push_back({descriptor, frame});
    sentCount_.fetch_add(1);
    wire = wire_;
  }
  if (wire) wire(frame);
}

void Rtl8139Chip::SetWire(Wire wire) {
  std::lock_guard<std::mutex> lk(mutex_);
  wire_ = std::move(wire);
}

bool Rtl8139Chip::Deliver(const uint8_t* frame, uint32_t length) {
  // The ring entry includes the checksum, low byte first: a 60-byte frame becomes 64 bytes.
  std::vector<uint8_t> bytes(frame, frame + length);
  const uint32_t crc = Crc32(frame, length);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  return DeliverEntry(kIsrReceiveOk, static_cast<uint16_t>(bytes.size()), bytes);
}

bool Rtl8139Chip::DeliverEntry(uint16_t status, uint16_t lengthField,
                               const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    if ((regs_[kCr] & kCrReceive) == 0) return false;
    uint8_t* ring = wdm::TranslateDmaAddress(Reg32(kRbStart), kRingBytes);
    if (ring == nullptr) {
      dmaFaults_.fetch_add(1);
      wdm::HostTrace().Write("RTL8139: the receive ring is no buffer");
      return false;
    }
    const uint32_t read =
        ((uint32_t{regs_[kCapr]} | uint32_t{regs_[kCapr + 1]} << 8) + 16) % kRingBytes;
    const uint32_t used = (rxWrite_ + kRingBytes - read) % kRingBytes;
    // Four header bytes plus the data, rounded up to a multiple of 4: length 65 takes 72 bytes.
    const uint32_t span = (uint32_t{lengthField} + 4 + 3) & ~3u;
    // Equality is refused as well, since a completely full ring would have equal positions and
    // look empty.
    if (used + span >= kRingBytes) {
      isr_ |= kIsrOverflow;
      return false;
    }
    const auto put = [&](uint32_t at, uint8_t b) { ring[(rxWrite_ + at) % kRingBytes] = b; };
    put(0, static_cast<uint8_t>(status));
    put(1, static_cast<uint8_t>(status >> 8));
    put(2, static_cast<uint8_t>(lengthField));
    put(3, static_cast<uint8_t>(lengthField >> 8));
    // lengthField may disagree with bytes: extra bytes are cut off, missing ones written as 0.
    for (uint32_t i = 0; i < lengthField; ++i) put(4 + i, i < bytes.size() ? bytes[i] : 0);
    rxWrite_ = (rxWrite_ + span) % kRingBytes;
    isr_ |= kIsrReceiveOk;
    received_.fetch_add(1);
  }
  RaiseIfPending();
  return true;
}

void Rtl8139Chip::OnBufferFreed(uint64_t logical, uint32_t length) {
  std::lock_guard<std::mutex> lk(mutex_);
  const auto inside = [&](uint32_t address) {
    return address >= logical && address < logical + length;
  };
  // An address counts as in use only while its direction is enabled, so a driver has to switch off
  // receive and transmit before it frees the buffers.
  bool used = (regs_[kCr] & kCrReceive) != 0 && inside(Reg32(kRbStart));
  for (int d = 0; d < 4; ++d) {
    used = used || ((regs_[kCr] & kCrTransmit) != 0 && inside(Reg32(kTsad + 4 * d)));
  }
  if (!used) return;
  dmaFaults_.fetch_add(1);
  wdm::HostTrace().Printf("RTL8139: a buffer the chip still uses was freed (0x%llx)",
                          static_cast<unsigned long long>(logical));
}

bool Rtl8139Chip::RaiseWith(uint16_t isrBits) {
  {
    std::lock_guard<std::mutex> lk(mutex_);
    // The line is raised even if the mask hides these bits, unlike in RaiseIfPending.
    isr_ |= isrBits;
  }
  return RaiseLine();
}

std::vector<Rtl8139Chip::Sent> Rtl8139Chip::TakeSent() {
  std::lock_guard<std::mutex> lk(mutex_);
  std::vector<Sent> sent;
  sent.swap(sent_);
  return sent;
}

uint8_t Rtl8139Chip::Command() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return regs_[kCr];
}

uint16_t Rtl8139Chip::InterruptMask() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return static_cast<uint16_t>(regs_[kImr] | regs_[kImr + 1] << 8);
}

uint16_t Rtl8139Chip::InterruptStatus() const {
  std::lock_guard<std::mutex> lk(mutex_);
  // Does not look at the clock, so a time-out that is due may be missing until the next port
  // access or timer tick.
  return isr_;
}

uint32_t Rtl8139Chip::TimerInterval() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return Reg32(kTimerInt);
}

uint32_t Rtl8139Chip::TransmitStatus(int descriptor) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return Reg32(kTsd + 4 * descriptor);
}

uint32_t Rtl8139Chip::TransmitAddress(int descriptor) const {
  std::lock_guard<std::mutex> lk(mutex_);
  return Reg32(kTsad + 4 * descriptor);
}

uint32_t Rtl8139Chip::RingAddress() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return Reg32(kRbStart);
}

uint32_t Rtl8139Chip::ReceiveConfig() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return Reg32(kRcr);
}

uint32_t Rtl8139Chip::TransmitConfig() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return Reg32(kTcr);
}

uint32_t Rtl8139Chip::TimerCount() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return CountsNow();
}

uint32_t Rtl8139Chip::RingWritePointer() const {
  std::lock_guard<std::mutex> lk(mutex_);
  return rxWrite_;
}

uint32_t Rtl8139Chip::RingReadPointer() const {
  std::lock_guard<std::mutex> lk(mutex_);
  // Same + 16 offset as in ReadLocked; equal to RingWritePointer when the ring is empty.
  return ((uint32_t{regs_[kCapr]} | uint32_t{regs_[kCapr + 1]} << 8) + 16) % kRingBytes;
}

}  // namespace sim
