/*
 * Builds the running device from a loaded configuration, and keeps the clock its timers use.
 * CopyDeviceConfToExecute empties the target, then copies the images, the master, its slaves and
 * its cyclic frames, using the same Create and Add functions as the description reader. The master
 * has to come before the slaves, because a slave's mailbox is entered in the master's table of
 * mailbox state bits. Values those functions do not take are set on the new objects afterwards.
 */
#include "modules/ethercat/execute/ec_device.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

namespace ethercat {

// Widens a 32-bit tick count to 64 bits by adding differences. The unsigned subtraction survives
// one wrap: from 0xFFFFFFF0 to 0x10 adds 0x20. It has to be called at least once per wrap, or a
// whole round of the counter is lost. The first call gives 0.
std::uint64_t EcClock::Now() {
  const std::uint32_t reading = clock_.TickCount();
  if (!started_) {
    started_ = true;
    last_ = reading;
  }
  total_ += static_cast<std::uint32_t>(reading - last_);
  last_ = reading;
  return total_;
}

// Null is accepted because NewTimer passes on a timer whose allocation may have failed.
void EcClock::Arm(EcTimer* timer, std::uint32_t ms) {
  if (timer) timer->deadline = Now() + ms;
}

// Strictly later than the deadline: a timer armed with 0 ms expires at the next tick, not at once.
// A null timer never expires.
bool EcClock::Expired(const EcTimer* timer) { return timer && Now() > timer->deadline; }

namespace {

EcTimer* NewTimer(EcClock& clock) {
  auto* timer = new (std::nothrow) EcTimer{};
  clock.Arm(timer, 0);
  return timer;
}

// The images: the transmitted one sized by the description's output image, the received
// one by its input image and followed by the status word.
bool CopyImages(const EcDeviceConf& config, EcDeviceExecute* device) {
  auto* image = new (std::nothrow) EcProcessImage{};
  if (!image) return false;
  device->image = image;
  // The two sides swap places: the configuration's first image is the input and its second the
  // output, while here the first is transmitted. With 100 input and 40 output bytes, first gets 40
  // and second 100 plus the status word.
  const std::uint32_t received = config.image ? config.image->firstSize : 0;
  const std::uint32_t transmitted = config.image ? config.image->secondSize : 0;
  // At least one byte is requested, so a null result can only mean that the allocation failed.
  image->first = static_cast<std::uint8_t*>(std::calloc(transmitted ? transmitted : 1, 1));
  image->second = static_cast<std::uint8_t*>(std::calloc(received + kStatusWordBytes, 1));
  if (!image->first || !image->second) return false;
  image->firstSize = transmitted;
  image->secondSize = received + kStatusWordBytes;  // the whole image, its status word last
  device->statusWord = image->second + received;
  // The last two bytes of the transmitted image, or its start when it is shorter than that.
  device->transmittedTail = transmitted >= 2 ? image->first + transmitted - 2 : image->first;
  return true;
}

// A slave of another kind, or one that cannot be built, is left out without an error.
void CopySlave(const EcSlaveConf& from, EcMasterExecute* master, EcClock& clock) {
  if (from.kind != kSlavePlain && from.kind != kSlaveMailbox) return;
  EcSlaveValues values;
  values.kind = from.kind;
  values.autoIncAddress = from.autoIncAddress;
  values.stationAddress = from.stationAddress;
  values.name = from.name;
  values.initCmdBlock = from.initCmdBlock;
  values.initCmdCount = from.initCmdCount;
  values.initCmdBlockSize = from.initCmdBlockSize;
  values.previousPortAddress = from.previousPortAddress;
  values.previousPort = from.previousPort;
  values.dcReference = from.dcReference;
  const EcMailboxConf* mailbox = from.mailbox;
  // Poll time and state bit are not passed through the values; they are set on the finished
  // mailbox below, together with the flags.
  if (from.kind == kSlaveMailbox && mailbox) {
    values.coe = mailbox->coe != 0;
    values.foe = mailbox->foe != 0;
    values.soe = mailbox->soe != 0;
    values.writeStart = mailbox->writeStart;
    values.writeLength = mailbox->writeLength;
    values.readStart = mailbox->readStart;
    values.readLength = mailbox->readLength;
    values.mailboxInitCmdBlock = mailbox->initCmdBlock;
    values.mailboxInitCmdCount = mailbox->initCmdCount;
    values.mailboxInitCmdBlockSize = mailbox->initCmdBlockSize;
  }
  EcSlaveExecute* slave = CreateSlaveConf(master, values);
  if (!slave) return;
  slave->initCmdTimer = NewTimer(clock);
  if (EcMailboxExecute* copy = slave->mailbox; copy && mailbox) {
    copy->bootWriteStart = mailbox->bootWriteStart;
    copy->bootWriteLength = mailbox->bootWriteLength;
    copy->bootReadStart = mailbox->bootReadStart;
    copy->bootReadLength = mailbox->bootReadLength;
    // Only these three flags carry over; any other bit of the configuration starts cleared.
    copy->flags = mailbox->flags & (0x0001 | kMailboxPolled | kMailboxStateBit);
    copy->pollPeriod = mailbox->pollPeriod;
    copy->stateBitNumber = mailbox->stateBitNumber;
    copy->cursor = 0xFFFF;
    copy->timer = NewTimer(clock);
    // Its mailbox-state bit: the area counts bits; a bit past it gets no entry.
    if ((copy->flags & kMailboxStateBit) && master->mailboxStateBits &&
        copy->stateBitNumber < master->mailboxStateSize) {
      master->mailboxStateBits[copy->stateBitNumber] = copy;
    }
  }
}

void CopyFrame(const EcCyclicFrameConf& from, EcMasterExecute* master) {
  // The values point into this vector, so it has to outlive the call that adds the frame.
  std::vector<EcCyclicCmdValues> commands(from.commandCount);
  for (std::uint16_t i = 0; i < from.commandCount; ++i) {
    const EcCyclicCmdConf& c = from.Commands()[i];
    EcCyclicCmdValues& v = commands[i];
    v.header = c.header;
    v.workingCounter = c.workingCounter;
    v.inputOffset = c.inputOffset;
    v.outputOffset = c.outputOffset;
    v.inputLength = c.inputLength;
    v.outputLength = c.outputLength;
    v.hasInput = c.hasInput;
    v.hasOutput = c.hasOutput;
    v.mailboxState = c.mailboxState;
    v.stateMask = c.stateMask;
  }
  EcCyclicFrameValues values;
  std::memcpy(values.destinationMac, from.destinationMac, 6);
  values.word1 = from.word1;
  values.word2 = from.word2;
  values.word3 = from.word3;
  values.word4 = from.word4;
  values.word5 = from.word5;
  values.commands = commands.data();
  values.commandCount = from.commandCount;
  if (AddCyclicFrameConf(master, values) != 0) return;
  // A frame just added is the last one, which is why a failed add must return before this line.
  EcCyclicFrameExecute* frame = master->cyclicFrames[master->cyclicFrameCount - 1];
  for (std::uint16_t i = 0; i < from.commandCount; ++i) {
    // These two fields have no place in EcCyclicCmdValues, so they are copied by index; both
    // frames hold the commands in the same order.
    frame->Commands()[i].commandWord = from.Commands()[i].commandWord;
    frame->Commands()[i].active = from.Commands()[i].active;
  }
}

}  // namespace

EcDeviceExecute* CreateDeviceExecute() {
  EcDeviceExecute* device = NewDeviceConf();
  if (!device) return nullptr;
  // A queue may be null when memory runs out; the device is returned all the same.
  device->sendQueue = new (std::nothrow) EcSendQueue;
  device->rawMailboxQueue = new (std::nothrow) EcSendQueue;
  return device;
}

// Returns 0 only for a null device. A copy that stops early, for want of memory or of a master in
// the configuration, also returns 1, so callers have to look at image and master.
int CopyDeviceConfToExecute(const EcDeviceConf& config, EcDeviceExecute* device, EcClock& clock) {
  if (!device) return 0;
  void* rawDevice = device->rawDevice;  // the adapter's object stays the device's
  // Taken out before the old contents are destroyed and put back after the reset, so the adapter's
  // object outlives the copy.
  device->rawDevice = nullptr;
  DestroyDeviceConf(device);
  *device = EcDeviceExecute{};
  std::memcpy(device->mac, config.mac, 6);
  device->rawDevice = rawDevice;
  device->wireRate = 100;
  device->sendQueue = new (std::nothrow) EcSendQueue;
  device->rawMailboxQueue = new (std::nothrow) EcSendQueue;
  if (!CopyImages(config, device)) return 1;

  const EcMasterConf* from = config.master;
  if (!from) return 1;
  EcMasterValues values;
  std::memcpy(values.destinationMac, from->destinationMac, 6);
  values.slaveCapacity = from->slaveCapacity;
  values.initCmdBlock = from->initCmdBlock;
  values.initCmdCount = from->initCmdCount;
  values.initCmdBlockSize = from->initCmdBlockSize;
  values.mailboxStateAddress = from->mailboxStateAddress;
  values.mailboxStateSize = from->mailboxStateSize;
  values.name = from->name;
  EcMasterExecute* master = CreateMasterConf(device, values);
  if (!master) return 1;
  // From here come the fields that EcMasterValues was not given. syncClient is set to null instead
  // of being copied.
  master->mailboxClient = from->mailboxClient;
  master->reservedSlave = from->reservedSlave;
  master->syncClient = nullptr;
  std::memcpy(master->sourceMac, from->sourceMac, 6);
  master->dcMode = from->dcMode;
  master->cyclicWatchdog = NewTimer(clock);
  master->initCmdTimer = NewTimer(clock);
  for (std::uint32_t i = 0; i < from->slaveCount; ++i) {
    // Empty places in the configuration's slave list are passed over.
    if (from->slaves[i]) CopySlave(*from->slaves[i], master, clock);
  }
  for (std::uint32_t i = 0; i < from->cyclicFrameCount; ++i)
    CopyFrame(*from->cyclicFrames[i], master);
  return 1;
}

int DeleteDeviceExecute(EcDeviceExecute* device) {
  if (device && device->master && device->master->mailboxStateBits) {
    // The table holds bare pointers to the slaves' mailboxes, one entry per bit, so its length is
    // the byte count times 8. It is emptied before the device is freed.
    std::fill_n(device->master->mailboxStateBits,
                MailboxStateBytes(device->master->mailboxStateSize) * 8, nullptr);
  }
  FreeDeviceConf(device);
  return 1;
}

}  // namespace ethercat
