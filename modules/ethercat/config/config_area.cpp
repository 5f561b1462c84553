/*
 * Flattens a device configuration into one packed byte stream in two passes over the same
 * structure. The first pass adds up the size so the caller can allocate the buffer, and the second
 * writes the fields through a cursor that moves on with each write. The stream holds a master
 * part, then the slaves, each with an optional mailbox part, then the cyclic frames with their
 * commands. It has no tags or padding, so a field's position follows only from the widths, counts
 * and block sizes before it. A field added, dropped or resized in the writing pass therefore needs
 * the same change in the sizing constants.
 */
#include "modules/ethercat/config/config_area.h"

#include <cstring>

namespace ethercat {
namespace {

// Appends at at_ and holds no end of buffer, so out must already have room for the whole area.
class AreaWriter {
 public:
  explicit AreaWriter(std::uint8_t* out) : out_(out) {}
  void Bytes(const void* data, std::size_t size) {
    // An empty command block may come with a null pointer, which memcpy must not be given even for
    // zero bytes.
    if (size) std::memcpy(out_ + at_, data, size);
    at_ += size;
  }
  void U16(std::uint16_t value) { Little(value, 2); }
  void U32(std::uint32_t value) { Little(value, 4); }
  std::size_t Written() const { return at_; }

 private:
  // Shifts the low byte out first, so the stream is the same on any host: 0x1234 as two bytes
  // becomes 34 12.
  void Little(std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out_[at_++] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::uint8_t* out_;
  std::size_t at_ = 0;
};

// Flags word bit as a word of 0 or 1.
std::uint16_t Bit(std::uint16_t flags, std::uint16_t bit) { return (flags & bit) ? 1 : 0; }

}  // namespace

std::size_t ConfigAreaSize(const EcDeviceConf& device) {
  const EcMasterConf* master = device.master;
  if (!master || !device.image) return 0;
  // 118 is the master part without its command block: 102 bytes up to and including the command
  // count, 16 after the block.
  std::size_t size = 118 + std::size_t{master->initCmdBlockSize};
  for (std::uint32_t i = 0; i < master->slaveCount; ++i) {
    const EcSlaveConf& slave = *master->slaves[i];
    size += 48 + std::size_t{slave.initCmdBlockSize};
    if (slave.kind == kSlaveMailbox && slave.mailbox) {
      // Added under the same condition that WriteConfigArea uses to write the mailbox part; the
      // two tests must stay alike.
      size += 44 + std::size_t{slave.mailbox->initCmdBlockSize};
    }
  }
  size += 4;
  for (std::uint32_t i = 0; i < master->cyclicFrameCount; ++i) {
    // One frame with two commands takes 20 + 34 * 2 = 88 bytes.
    size += 20 + 34 * std::size_t{master->cyclicFrames[i]->commandCount};
  }
  return size;
}

// Dereferences master and image unchecked, so a device for which ConfigAreaSize returns 0 must not
// be passed in.
std::size_t WriteConfigArea(const EcDeviceConf& device, std::uint8_t* out) {
  const EcMasterConf& master = *device.master;
  AreaWriter w(out);
  w.Bytes(device.mac, 6);
  // Pointers mean nothing to the kernel master, which reads past them: written as 0 rather
  // than as a truncated heap address.
  w.U32(0);
  w.U32(0);
  w.U32(device.image->firstSize);
  w.U32(device.image->secondSize);
  w.U16(master.mailboxClient);
  w.U16(master.reservedSlave);
  w.U32(0);  // synchronous client
  w.U32(master.slaveCapacity);
  w.U32(master.initCmdBlockSize);
  w.U32(master.slaveCount);
  w.U32(master.mailboxSlaveCount);
  w.Bytes(master.destinationMac, 6);
  w.Bytes(master.sourceMac, 6);
  w.U32(master.mailboxStateAddress);
  w.U32(master.mailboxStateSize);
  w.Bytes(master.name, 32);
  w.U32(master.initCmdCount);
  w.Bytes(master.initCmdBlock, master.initCmdBlockSize);
  w.U32(master.referenceClock ? 1 : 0);
  w.U32(master.dcMode);
  w.U32(master.dcCounter);
  w.U32(master.dcLimit);

  for (std::uint32_t i = 0; i < master.slaveCount; ++i) {
    const EcSlaveConf& slave = *master.slaves[i];
    w.U16(slave.kind);
    w.U16(slave.initCmdBlockSize);
    w.U16(slave.autoIncAddress);
    w.U16(slave.stationAddress);
    w.U16(slave.initCmdCount);
    w.Bytes(slave.name, 32);
    w.Bytes(slave.initCmdBlock, slave.initCmdBlockSize);
    w.U16(slave.previousPortAddress);
    w.U16(slave.previousPort);
    w.U16(slave.dcReference);
    // A slave without a mailbox ends here, after 48 bytes plus its command block.
    if (slave.kind != kSlaveMailbox || !slave.mailbox) continue;
    const EcMailboxConf& mailbox = *slave.mailbox;
    // The execution module keeps its protocol engines in these words: present or not.
    w.U32(mailbox.coe ? 1 : 0);
    w.U32(mailbox.foe ? 1 : 0);
    w.U32(mailbox.soe ? 1 : 0);
    w.U16(mailbox.writeStart);
    w.U16(mailbox.writeLength);
    w.U16(mailbox.readStart);
    w.U16(mailbox.readLength);
    w.U16(mailbox.bootWriteStart);
    w.U16(mailbox.bootWriteLength);
    w.U16(mailbox.bootReadStart);
    w.U16(mailbox.bootReadLength);
    w.U16(mailbox.pollPeriod);
    w.U16(Bit(mailbox.flags, 0x0001));
    w.U16(Bit(mailbox.flags, kMailboxPolled));
    w.U16(Bit(mailbox.flags, kMailboxStateBit));
    w.U16(mailbox.stateBitNumber);
    w.U32(mailbox.initCmdBlockSize);
    w.U16(mailbox.initCmdCount);
    w.Bytes(mailbox.initCmdBlock, mailbox.initCmdBlockSize);
  }

  w.U32(master.cyclicFrameCount);
  for (std::uint32_t i = 0; i < master.cyclicFrameCount; ++i) {
    const EcCyclicFrameConf& frame = *master.cyclicFrames[i];
    w.U16(frame.commandCount);
    w.Bytes(frame.destinationMac, 6);
    // The words go out in the order 3, 5, 4, 1, 2, and word3 alone is four bytes wide.
    w.U32(frame.word3);
    w.U16(frame.word5);
    w.U16(frame.word4);
    w.U16(frame.word1);
    w.U16(frame.word2);
    const EcCyclicCmdConf* commands = frame.Commands();
    for (std::uint16_t c = 0; c < frame.commandCount; ++c) {
      const EcCyclicCmdConf& command = commands[c];
      w.U16(command.inputOffset);
      w.U16(command.outputOffset);
      w.U16(command.inputLength);
      w.U16(command.outputLength);
      w.Bytes(&command.header.command, 1);
      w.Bytes(&command.header.index, 1);
      w.U32(command.header.address);
      w.U16(command.header.lengthWord);
      w.U16(command.header.interruptWord);
      w.U16(command.commandWord);
      w.U16(command.workingCounter);
      w.U16(command.datagramSize);
      w.U16(command.hasInput);
      w.U16(command.hasOutput);
      w.U16(command.mailboxState);
      w.U16(command.active);
      w.U16(command.stateMask);
    }
  }
  return w.Written();
}

}  // namespace ethercat
