/*
 * Builds and tears down the heap records of one EtherCAT master. A device comes first, then its
 * process image and its master, then the slaves and cyclic frames, which register themselves in
 * the master's arrays and lookups. Init commands are kept as one copied byte block plus an array
 * of pointers into it, stepped through with the record size functions. Blocks come from both
 * malloc/calloc and new, so teardown must release each with its own counterpart. Only the queues
 * and lookups lock themselves; the records do not, so building and destroying must not overlap
 * with other use of the device.
 */
#include "modules/ethercat/records/ec_records.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace ethercat {
namespace {

// The buffer is zeroed first and at most 31 characters are copied, because strncpy adds no
// terminator to a name that fills its limit. A null name gives an empty one.
void CopyName(char (&to)[32], const char* from) {
  std::memset(to, 0, sizeof to);
  if (from) std::strncpy(to, from, sizeof to - 1);
}

// A copy of a block and the pointer array walked over it with the size rule; false (and
// nothing kept) when memory runs out or the block does not hold count records.
bool CopyBlock(const std::uint8_t* source, std::size_t size, std::size_t count,
               std::size_t (*recordSize)(const std::uint8_t*), std::uint8_t*& block,
               std::uint8_t**& records) {
  block = nullptr;
  records = nullptr;
  // No records wanted is a success with both pointers null; records wanted from an empty or null
  // block is a failure.
  if (count == 0 || size == 0 || !source) return count == 0;
  block = static_cast<std::uint8_t*>(std::malloc(size));
  records = static_cast<std::uint8_t**>(std::calloc(count, sizeof(std::uint8_t*)));
  if (!block || !records) {
    std::free(block);
    std::free(records);
    block = nullptr;
    records = nullptr;
    return false;
  }
  std::memcpy(block, source, size);
  std::size_t at = 0;
  for (std::size_t i = 0; i < count; ++i) {
    // Record sizes come from the data itself, so a count too high for the block shows up here as a
    // start at or past its end.
    if (at >= size) {
      std::free(block);
      std::free(records);
      block = nullptr;
      records = nullptr;
      return false;
    }
    // The entries point into block and are never freed singly; both arrays live and die together.
    records[i] = block + at;
    at += recordSize(block + at);
  }
  return true;
}

// An empty list is a head linked to itself, which lets PushBack work without null checks.
void InitList(EcListHead& head) {
  head.next = &head;
  head.previous = &head;
}

// Inserts before the head, which in a circular list is the tail, so nodes stay in the order they
// were pushed.
void PushBack(EcListHead& head, EcListHead& node) {
  node.previous = head.previous;
  node.next = &head;
  head.previous->next = &node;
  head.previous = &node;
}

// Needs destinationMac set beforehand, since it is copied into each frame here. calloc leaves each
// frame empty: no last datagram, no owners, no timer.
bool BuildAcyclicPool(EcMasterConf* master) {
  InitList(master->acyclicFree);
  InitList(master->acyclicPending);
  master->acyclicPool =
      static_cast<EcAcyclicFrame*>(std::calloc(kAcyclicFrames, sizeof(EcAcyclicFrame)));
  if (!master->acyclicPool) return false;
  for (std::size_t i = 0; i < kAcyclicFrames; ++i) {
    EcAcyclicFrame& frame = master->acyclicPool[i];
    std::memcpy(frame.frame, master->destinationMac, 6);
    std::memcpy(frame.frame + 6, master->sourceMac, 6);
    frame.frame[12] = 0x88;
    frame.frame[13] = 0xA4;
    frame.frame[14] = 0x00;  // EtherCAT header word 0x1000, little-endian
    frame.frame[15] = 0x10;
    // Indexes run from 0x80 to 0xA7 for the 40 frames, and the free list starts out in that order.
    frame.index = static_cast<std::uint8_t>(0x80 + i);
    PushBack(master->acyclicFree, frame.links);
  }
  return true;
}

// Does not touch the master's arrays or lookup, so the slave must not be reached through them
// afterwards. The coe, foe and soe values are not released here.
void FreeSlave(EcSlaveConf* slave) {
  if (!slave) return;
  if (EcMailboxConf* mailbox = slave->mailbox) {
    std::free(mailbox->initCmdBlock);
    std::free(mailbox->initCmds);
    delete mailbox->timer;
    delete mailbox;
  }
  std::free(slave->initCmdBlock);
  std::free(slave->initCmds);
  delete slave->initCmdTimer;
  delete slave;
}

// Serves both ring sizes. It frees buffer, not data, because data may point inside the allocated
// block.
template <class Queue>
void Drain(Queue& queue) {
  EcFrameEntry entry;
  while (queue.Pop(entry)) std::free(entry.buffer);
}

}  // namespace

void DrainAndFree(EcFrameQueue& queue) { Drain(queue); }
void DrainAndFree(EcSendQueue& queue) { Drain(queue); }

// Counts the 24-byte header, one more byte, the comment, and the data once plus once for each
// validation flag. With 2 data bytes, both flags and a 5-byte comment: 25 + 5 + 2 * 3 = 36. The
// mask drops the upper bits of the length word.
std::size_t InitCmdRecordSize(const std::uint8_t* record) {
  const EcInitCmdHeader header = ReadHeader<EcInitCmdHeader>(record);
  const std::size_t n = header.lengthWord & kLengthMask;
  const std::size_t copies = 1 + ((header.flags & kInitCmdValidateData) ? 1 : 0) +
                             ((header.flags & kInitCmdValidateMask) ? 1 : 0);
  return 25 + header.commentLength + n * copies;
}

// lengthPlus8 already holds 8 more than the data length, so 33 + 8 covers the 40-byte header and
// the closing zero. For 4 data bytes and no extra: 33 + 12 = 45 = 40 + 4 + 1.
std::size_t MailboxInitCmdRecordSize(const std::uint8_t* record) {
  const EcMailboxInitCmdHeader header = ReadHeader<EcMailboxInitCmdHeader>(record);
  return 33 + std::size_t{header.lengthPlus8} + header.extraLength;
}

EcDeviceConf* NewDeviceConf() { return new (std::nothrow) EcDeviceConf{}; }

// Meant for a device that has no image yet, as the pointer is set without looking at an earlier
// one.
bool CreateProcessImage(EcDeviceConf* device, std::uint32_t inputSize, std::uint32_t outputSize) {
  auto* image = new (std::nothrow) EcProcessImage{};
  if (!image) return false;
  // calloc may return null for zero bytes, which would look like a failure, so an empty image
  // still gets one byte while its recorded size stays 0.
  image->first = static_cast<std::uint8_t*>(std::calloc(inputSize ? inputSize : 1, 1));
  image->second = static_cast<std::uint8_t*>(std::calloc(outputSize ? outputSize : 1, 1));
  if (!image->first || !image->second) {
    std::free(image->first);
    std::free(image->second);
    delete image;
    return false;
  }
  image->firstSize = inputSize;
  image->secondSize = outputSize;
  device->image = image;
  return true;
}

// A device takes one master; a second call returns null and leaves the first in place.
EcMasterConf* CreateMasterConf(EcDeviceConf* device, const EcMasterValues& values) {
  if (!device || device->master) return nullptr;
  auto* master = new (std::nothrow) EcMasterConf{};
  if (!master) return nullptr;
  master->mailboxClient = 2;
  master->reservedSlave = 0xFFFF;
  master->self = master;
  master->syncClient = nullptr;
  // At least 1, so that the slave arrays and the lookup's node pool are never of zero size.
  master->slaveCapacity = std::max<std::uint32_t>(values.slaveCapacity, 1);
  master->initCmdBlockSize = values.initCmdBlockSize;
  master->device = device;
  std::memcpy(master->destinationMac, values.destinationMac, 6);
  master->mailboxStateAddress = values.mailboxStateAddress;
  master->mailboxStateSize = values.mailboxStateSize;

  master->slaveLookup = new (std::nothrow) EcSlaveLookup(master->slaveCapacity);
  master->slaves =
      static_cast<EcSlaveConf**>(std::calloc(master->slaveCapacity, sizeof(EcSlaveConf*)));
  master->mailboxSlaves =
      static_cast<EcMailboxConf**>(std::calloc(master->slaveCapacity, sizeof(EcMailboxConf*)));
  master->cyclicFrames =
      static_cast<EcCyclicFrameConf**>(std::calloc(10, sizeof(EcCyclicFrameConf*)));
  // Attached before the checks so that DestroyDeviceConf can find and free a half-built master.
  // That call also releases the device's image and queues.
  device->master = master;
  if (!master->slaveLookup || !master->slaves || !master->mailboxSlaves || !master->cyclicFrames ||
      !BuildAcyclicPool(master)) {
    DestroyDeviceConf(device);
    return nullptr;
  }
  CopyName(master->name, values.name);
  master->stateWord = 0x100;
  master->requestedState = 0x100;
  master->maximumFrameLength = 1514;
  // The table has one pointer per bit, rounded up to whole bytes: 10 bits make 2 bytes, hence 16
  // entries.
  if (master->mailboxStateSize != 0) {
    master->mailboxStateBits = static_cast<void**>(
        std::calloc(MailboxStateBytes(master->mailboxStateSize) * 8, sizeof(void*)));
  }
  master->initCmdCursor = 0xFFFF;
  master->initCmdCount = values.initCmdCount;
  // A block that cannot be copied does not fail the master; it goes on without init commands, and
  // the zero count keeps loops away from the null array.
  if (!CopyBlock(values.initCmdBlock, values.initCmdBlockSize, values.initCmdCount,
                 InitCmdRecordSize, master->initCmdBlock, master->initCmds)) {
    master->initCmdCount = 0;
    master->initCmdBlockSize = 0;
  }
  // Must match the length of the cyclicFrames array allocated above, since AddCyclicFrameConf
  // grows the array by this number.
  master->cyclicFrameCapacity = 10;
  master->cyclicFrameCount = 0;
  master->dcLimit = 400;
  master->dcMode = 0;
  master->dcCounter = 0;
  return master;
}

// Returns null for an unknown kind or a full master. The capacity check also covers mailboxSlaves,
// which has the same length as slaves.
EcSlaveConf* CreateSlaveConf(EcMasterConf* master, const EcSlaveValues& values) {
  if (!master || (values.kind != kSlavePlain && values.kind != kSlaveMailbox)) return nullptr;
  if (master->slaveCount >= master->slaveCapacity) return nullptr;
  auto* slave = new (std::nothrow) EcSlaveConf{};
  if (!slave) return nullptr;
  EcMailboxConf* mailbox = nullptr;
  if (values.kind == kSlaveMailbox) {
    mailbox = new (std::nothrow) EcMailboxConf{};
    if (!mailbox) {
      delete slave;
      return nullptr;
    }
  }
  slave->initCmdCursor = 0xFFFF;
  slave->currentState = 1;
  slave->requestedState = 1;
  slave->master = master;
  slave->kind = values.kind;
  slave->autoIncAddress = values.autoIncAddress;
  slave->stationAddress = values.stationAddress;
  CopyName(slave->name, values.name);
  slave->previousPortAddress = values.previousPortAddress;
  slave->previousPort = values.previousPort;
  slave->dcReference = values.dcReference;
  slave->initCmdCount = values.initCmdCount;
  slave->initCmdBlockSize = values.initCmdBlockSize;
  if (!CopyBlock(values.initCmdBlock, values.initCmdBlockSize, values.initCmdCount,
                 InitCmdRecordSize, slave->initCmdBlock, slave->initCmds)) {
    slave->initCmdCount = 0;
    slave->initCmdBlockSize = 0;
  }
  if (mailbox) {
    mailbox->coe = values.coe ? 1 : 0;
    mailbox->foe = values.foe ? 1 : 0;
    mailbox->soe = values.soe ? 1 : 0;
    mailbox->writeStart = values.writeStart;
    mailbox->writeLength = values.writeLength;
    mailbox->readStart = values.readStart;
    mailbox->readLength = values.readLength;
    // The period is pollTime / 5, at least 1: 12 gives 2, and 3 gives 1. Below 5 the polled flag
    // stays off even when polling was asked for.
    mailbox->pollPeriod =
        static_cast<std::uint16_t>(std::max<std::uint32_t>(values.pollTime / 5, 1));
    if (values.polled && values.pollTime / 5 >= 1) mailbox->flags |= kMailboxPolled;
    if (values.hasStateBit) mailbox->flags |= kMailboxStateBit;
    mailbox->stateBitNumber = values.stateBit;
    mailbox->initCmdCount = values.mailboxInitCmdCount;
    mailbox->initCmdBlockSize = values.mailboxInitCmdBlockSize;
    if (!CopyBlock(values.mailboxInitCmdBlock, values.mailboxInitCmdBlockSize,
                   values.mailboxInitCmdCount, MailboxInitCmdRecordSize, mailbox->initCmdBlock,
                   mailbox->initCmds)) {
      mailbox->initCmdCount = 0;
      mailbox->initCmdBlockSize = 0;
    }
    mailbox->slave = slave;
    slave->mailbox = mailbox;
  }
  // Entered before the arrays are touched, so a failure has only the slave itself to undo. A
  // repeated station address does not fail: the lookup then leads to the newer slave, while both
  // stay in slaves.
  if (!master->slaveLookup->Enter(slave->stationAddress, slave)) {
    FreeSlave(slave);
    return nullptr;
  }
  // With several reference slaves, the last one created wins.
  if (slave->dcReference) master->referenceClock = slave;
  master->slaves[master->slaveCount++] = slave;
  if (mailbox) master->mailboxSlaves[master->mailboxSlaveCount++] = mailbox;
  return slave;
}

// Returns 0 or one of the kErr numbers. The frame joins the master's array only as the last step,
// so a failed call leaves no half-built frame there.
int AddCyclicFrameConf(EcMasterConf* master, const EcCyclicFrameValues& values) {
  if (master->cyclicFrameCount == master->cyclicFrameCapacity) {
    // Grows threefold, 10 to 30 to 90; the old array is freed only once its pointers have been
    // copied.
    const std::uint32_t capacity = master->cyclicFrameCapacity * 3;
    auto* frames =
        static_cast<EcCyclicFrameConf**>(std::calloc(capacity, sizeof(EcCyclicFrameConf*)));
    if (!frames) return kErrNoMemory;
    std::copy_n(master->cyclicFrames, master->cyclicFrameCount, frames);
    std::free(master->cyclicFrames);
    master->cyclicFrames = frames;
    master->cyclicFrameCapacity = capacity;
  }
  if (master->cyclicFrameCount >= master->cyclicFrameCapacity) return kErrFrameArrayFull;

  // The 11-bit length fields cannot hold more, and the execution module could send no
  // longer frame: refused before anything is built.
  std::uint32_t frameLength = 0;
  for (std::uint16_t i = 0; i < values.commandCount; ++i) {
    const std::uint32_t n = values.commands[i].header.lengthWord & kLengthMask;
    // Each datagram costs its data plus 12 bytes, so two commands of 737 bytes just fit (2 * 749 =
    // 1498) and two of 738 do not. Bounding each command here also keeps the sum far from
    // overflowing.
    if (n > kCommandDataBytes) return kErrFrameTooLong;
    frameLength += n + 12;
  }
  if (frameLength > kFrameDatagramBytes) return kErrFrameTooLong;

  // Frame and commands share one block because Commands() looks for them directly behind the
  // frame; a single free releases both.
  const std::size_t bytes =
      sizeof(EcCyclicFrameConf) + std::size_t{values.commandCount} * sizeof(EcCyclicCmdConf);
  void* memory = std::calloc(1, bytes);
  if (!memory) return kErrNoMemory;
  auto* frame = new (memory) EcCyclicFrameConf{};
  std::memcpy(frame->destinationMac, values.destinationMac, 6);
  std::memcpy(frame->sourceMac, master->sourceMac, 6);
  frame->etherType[0] = 0x88;
  frame->etherType[1] = 0xA4;
  // Two commands with 6 and 2 data bytes give 18 + 14 = 32, so the word is 0x1020.
  frame->headerWord = static_cast<std::uint16_t>(0x1000 | (frameLength & kLengthMask));
  frame->word1 = values.word1;
  frame->word2 = values.word2;
  frame->word3 = values.word3;
  frame->word4 = values.word4;
  frame->word5 = values.word5;
  frame->commandCount = values.commandCount;
  EcCyclicCmdConf* commands = frame->Commands();
  for (std::uint16_t i = 0; i < values.commandCount; ++i) {
    const EcCyclicCmdValues& from = values.commands[i];
    EcCyclicCmdConf* command = new (&commands[i]) EcCyclicCmdConf{};
    command->frame = frame;
    command->header = from.header;
    command->workingCounter = from.workingCounter;
    const std::uint16_t n = from.header.lengthWord & kLengthMask;
    command->datagramSize = static_cast<std::uint16_t>(n + 12);
    command->inputOffset = from.inputOffset;
    command->outputOffset = from.outputOffset;
    command->inputLength = from.inputLength;
    command->outputLength = from.outputLength;
    command->hasInput = from.hasInput;
    command->hasOutput = from.hasOutput;
    command->mailboxState = from.mailboxState;
    command->active = 1;
    command->stateMask = from.stateMask;
    // The key joins command, index and data length: command 12, index 1, 6 bytes gives 0x0006010C.
    // On failure the commands already entered must leave the lookup before the block is freed, or
    // it would keep pointers into freed memory.
    if (!master->cmdLookup.Enter(CommandKey(command->header), command)) {
      for (std::uint16_t j = 0; j < i; ++j) {
        master->cmdLookup.Remove(CommandKey(commands[j].header), &commands[j]);
      }
      std::free(memory);
      return kErrLookupFull;
    }
  }
  master->cyclicFrames[master->cyclicFrameCount++] = frame;
  return 0;
}

// Returns 1 in every case, null included. Released pointers are reset, so a repeated call finds
// nothing left to free. rawDevice is not released here.
int DestroyDeviceConf(EcDeviceConf* device) {
  if (!device) return 1;
  if (EcMasterConf* master = device->master) master->stateWord = 0x100;
  device->opened = 0;
  // The queues' destructors do not free the frame buffers, so they are drained before the delete.
  if (device->sendQueue) DrainAndFree(*device->sendQueue);
  if (device->rawMailboxQueue) DrainAndFree(*device->rawMailboxQueue);
  delete device->sendQueue;
  delete device->rawMailboxQueue;
  std::free(device->currentRawMailboxRequest);
  device->sendQueue = nullptr;
  device->rawMailboxQueue = nullptr;
  device->currentRawMailboxRequest = nullptr;

  if (EcMasterConf* master = device->master) {
    for (std::uint32_t i = 0; i < master->cyclicFrameCount; ++i) std::free(master->cyclicFrames[i]);
    std::free(master->cyclicFrames);
    std::free(master->initCmds);
    std::free(master->initCmdBlock);
    if (master->acyclicPool) {
      // The timers are separate objects made with new, while the pool is plain calloc memory whose
      // free runs no destructors.
      for (std::size_t i = 0; i < kAcyclicFrames; ++i) delete master->acyclicPool[i].timer;
    }
    std::free(master->acyclicPool);
    delete master->cyclicWatchdog;
    delete master->initCmdTimer;
    // Slaves go before the array that lists them. The lookup deletes only its nodes, and
    // mailboxSlaves is freed as a bare array because FreeSlave has already released the mailboxes.
    for (std::uint32_t i = 0; i < master->slaveCount; ++i) FreeSlave(master->slaves[i]);
    delete master->slaveLookup;
    std::free(master->slaves);
    std::free(master->mailboxSlaves);
    std::free(master->mailboxStateBits);
    // This queue is a member of the master, so its buffers must be freed before the master is
    // deleted.
    DrainAndFree(master->receivedFrames);
    delete master;
    device->master = nullptr;
  }
  if (EcProcessImage* image = device->image) {
    std::free(image->first);
    std::free(image->second);
    delete image;
    device->image = nullptr;
  }
  return 1;
}

// The record must come from new, as NewDeviceConf makes it. Null is accepted by both steps.
void FreeDeviceConf(EcDeviceConf* device) {
  DestroyDeviceConf(device);
  delete device;
}

}  // namespace ethercat
