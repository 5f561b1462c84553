#pragma once
// The EtherCAT configuration records both EtherCAT modules are built from: the configuration
// module reads a network description into them, the execution module copies them into its
// own device and runs the master on them, and the kernel area is written from them.
//
// One definition, fields in their documented order, native pointers and natural alignment
// (the record sizes of the 32-bit layout are not kept). The two init-command kinds are byte
// records that travel unchanged into blocks, copies and the kernel area: they are reached
// through the header structs below with memcpy, never as objects.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace ethercat {

// ---------------------------------------------------------------------------------------
// Byte records

// EcInitCmdConf: the 24-byte header, then data, validation data, validation mask, comment.
#pragma pack(push, 1)
struct EcInitCmdHeader {
  std::uint8_t command;
  std::uint8_t index;
  std::uint32_t address;  // logical address, or position/station (low) and offset (high)
  std::uint16_t lengthWord;
  std::uint16_t interruptWord;
  std::uint16_t transitions;
  std::uint16_t workingCounter;
  std::uint16_t commentLength;
  std::uint8_t flags;
  std::uint8_t zero17;
  std::uint16_t validateTimeout;
  std::uint16_t retries;
  std::uint16_t zero22;
};
#pragma pack(pop)
static_assert(sizeof(EcInitCmdHeader) == 24);
static_assert(offsetof(EcInitCmdHeader, command) == 0);
static_assert(offsetof(EcInitCmdHeader, index) == 1);
static_assert(offsetof(EcInitCmdHeader, address) == 2);
static_assert(offsetof(EcInitCmdHeader, lengthWord) == 6);
static_assert(offsetof(EcInitCmdHeader, interruptWord) == 8);
static_assert(offsetof(EcInitCmdHeader, transitions) == 10);
static_assert(offsetof(EcInitCmdHeader, workingCounter) == 12);
static_assert(offsetof(EcInitCmdHeader, commentLength) == 14);
static_assert(offsetof(EcInitCmdHeader, flags) == 16);
static_assert(offsetof(EcInitCmdHeader, zero17) == 17);
static_assert(offsetof(EcInitCmdHeader, validateTimeout) == 18);
static_assert(offsetof(EcInitCmdHeader, retries) == 20);
static_assert(offsetof(EcInitCmdHeader, zero22) == 22);

inline constexpr std::uint16_t kLengthMask = 0x07FF;
inline constexpr std::uint16_t kBeforeSlaves = 0x8000;
inline constexpr std::uint8_t kInitCmdNewCycle = 0x01;
inline constexpr std::uint8_t kInitCmdNewFrame = 0x02;
inline constexpr std::uint8_t kInitCmdValidateData = 0x04;
inline constexpr std::uint8_t kInitCmdValidateMask = 0x08;

// EcMailboxInitCmdConf: the 40-byte header, then data and a zero.
#pragma pack(push, 1)
struct EcMailboxInitCmdHeader {
  std::uint16_t transitions;
  std::uint16_t mailboxType;  // 3 CoE, 5 SoE
  std::uint32_t lengthPlus8;  // data length + 8
  std::uint16_t extraLength;
  std::uint16_t timeout;
  std::uint8_t zero12[20];
  std::uint8_t service;    // CoE: specifier in bits 5-7; SoE: opcode 0-2, drive 5-7
  std::uint16_t indexIdn;  // CoE: object index; SoE: byte 33 element flags, 34-35 the IDN
  std::uint8_t subIndex;
  std::uint32_t dataLength;
};
#pragma pack(pop)
static_assert(sizeof(EcMailboxInitCmdHeader) == 40);
static_assert(offsetof(EcMailboxInitCmdHeader, transitions) == 0);
static_assert(offsetof(EcMailboxInitCmdHeader, mailboxType) == 2);
static_assert(offsetof(EcMailboxInitCmdHeader, lengthPlus8) == 4);
static_assert(offsetof(EcMailboxInitCmdHeader, extraLength) == 8);
static_assert(offsetof(EcMailboxInitCmdHeader, timeout) == 10);
static_assert(offsetof(EcMailboxInitCmdHeader, zero12) == 12);
static_assert(offsetof(EcMailboxInitCmdHeader, service) == 32);
static_assert(offsetof(EcMailboxInitCmdHeader, indexIdn) == 33);
static_assert(offsetof(EcMailboxInitCmdHeader, subIndex) == 35);
static_assert(offsetof(EcMailboxInitCmdHeader, dataLength) == 36);

inline constexpr std::uint16_t kMailboxCoE = 3;
inline constexpr std::uint16_t kMailboxSoE = 5;

template <class Header>
Header ReadHeader(const std::uint8_t* record) {
  Header header;
  std::memcpy(&header, record, sizeof header);
  return header;
}

// The size rules the blocks are walked with.
std::size_t InitCmdRecordSize(const std::uint8_t* record);
std::size_t MailboxInitCmdRecordSize(const std::uint8_t* record);

// Logical read, write and read-write: the commands that carry a 32-bit logical address.
inline bool IsLogicalCommand(std::uint8_t command) {
  return command == 10 || command == 11 || command == 12;
}

// ---------------------------------------------------------------------------------------
// Queues and lookups (each a class with a virtual destructor and its own lock)

// A guarded ring of N entries.
template <class Entry, std::size_t N>
class EcRing {
 public:
  EcRing() = default;
  EcRing(const EcRing&) = delete;
  EcRing& operator=(const EcRing&) = delete;
  virtual ~EcRing() = default;

  bool Push(const Entry& entry) {
    std::lock_guard lock(mutex_);
    if (count_ == N) return false;
    entries_[write_] = entry;
    write_ = static_cast<std::uint32_t>((write_ + 1) % N);
    ++count_;
    return true;
  }
  bool Pop(Entry& entry) {
    std::lock_guard lock(mutex_);
    if (count_ == 0) return false;
    entry = entries_[read_];
    entries_[read_] = Entry{};
    read_ = static_cast<std::uint32_t>((read_ + 1) % N);
    --count_;
    return true;
  }
  std::uint32_t Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  Entry entries_[N]{};
  std::uint32_t read_ = 0;
  std::uint32_t write_ = 0;
  std::uint32_t count_ = 0;
  mutable std::mutex mutex_;
};

// A frame in a queue: buffer is the block to free (malloc'd; whoever pops the entry owns
// it), data the frame's first byte within it.
struct EcFrameEntry {
  std::uint8_t* buffer = nullptr;
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
};
// The received-frame queue of the master.
using EcFrameQueue = EcRing<EcFrameEntry, 100>;
// The device's send queue and raw mailbox queue.
using EcSendQueue = EcRing<EcFrameEntry, 1000>;
void DrainAndFree(EcFrameQueue& queue);
void DrainAndFree(EcSendQueue& queue);
using EcSlaveWorkQueue = EcRing<void*, 10>;
using EcMailboxReadyQueue = EcRing<void*, 100>;

inline constexpr std::uint32_t kLookupBuckets = 97;

// Bucket lookup over a fixed pool of nodes: a node is on the free list or on a bucket chain
// and the in-use list.
template <class Key, class Value>
class EcLookup {
 public:
  struct Node {
    Node* chain = nullptr;
    Node* nextFree = nullptr;
    Node* nextInUse = nullptr;
    Key key{};
    Value* value = nullptr;
  };

  explicit EcLookup(std::uint32_t capacity) : capacity_(capacity), pool_(new Node[capacity]) {
    for (std::uint32_t i = capacity; i-- > 0;) {
      pool_[i].nextFree = freeHead_;
      freeHead_ = &pool_[i];
    }
  }
  EcLookup(const EcLookup&) = delete;
  EcLookup& operator=(const EcLookup&) = delete;
  virtual ~EcLookup() { delete[] pool_; }

  // An existing key now leads to value; otherwise a free node is taken. False when none is.
  bool Enter(Key key, Value* value) {
    std::lock_guard lock(mutex_);
    Node*& bucket = buckets_[key % kLookupBuckets];
    for (Node* node = bucket; node; node = node->chain) {
      if (node->key == key) {
        node->value = value;
        return true;
      }
    }
    Node* node = freeHead_;
    if (!node) return false;
    freeHead_ = node->nextFree;
    node->nextFree = nullptr;
    node->key = key;
    node->value = value;
    node->chain = bucket;
    bucket = node;
    node->nextInUse = inUseHead_;
    inUseHead_ = node;
    ++count_;
    return true;
  }
  // Takes the key's node back to the free list when it leads to value.
  void Remove(Key key, const Value* value) {
    std::lock_guard lock(mutex_);
    Node** link = &buckets_[key % kLookupBuckets];
    while (*link && !((*link)->key == key && (*link)->value == value)) link = &(*link)->chain;
    Node* node = *link;
    if (!node) return;
    *link = node->chain;
    for (Node** use = &inUseHead_; *use; use = &(*use)->nextInUse) {
      if (*use == node) {
        *use = node->nextInUse;
        break;
      }
    }
    *node = Node{};
    node->nextFree = freeHead_;
    freeHead_ = node;
    --count_;
  }
  Value* Find(Key key) const {
    std::lock_guard lock(mutex_);
    for (const Node* node = buckets_[key % kLookupBuckets]; node; node = node->chain) {
      if (node->key == key) return node->value;
    }
    return nullptr;
  }
  std::uint32_t Count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  std::uint32_t Capacity() const { return capacity_; }
  const Node* Pool() const { return pool_; }
  const Node* FreeHead() const { return freeHead_; }

 private:
  std::uint32_t capacity_;
  Node* pool_;
  Node* freeHead_ = nullptr;
  Node* inUseHead_ = nullptr;
  Node* buckets_[kLookupBuckets]{};
  std::uint32_t count_ = 0;
  mutable std::mutex mutex_;
};

struct EcSlaveConf;
struct EcCyclicCmdConf;
using EcSlaveLookup = EcLookup<std::uint16_t, EcSlaveConf>;
using EcCmdLookup = EcLookup<std::uint32_t, EcCyclicCmdConf>;
inline constexpr std::uint32_t kCmdLookupNodes = 1000;

// A 64-bit millisecond deadline on the execution module's clock.
struct EcTimer {
  std::uint64_t deadline = 0;
};

// ---------------------------------------------------------------------------------------
// Records

struct EcProcessImage {
  std::uint8_t* first = nullptr;   // the input image
  std::uint8_t* second = nullptr;  // the output image
  std::uint32_t firstSize = 0;
  std::uint32_t secondSize = 0;
};

struct EcMasterConf;

struct EcDeviceConf {
  std::uint8_t mac[6]{};
  EcProcessImage* image = nullptr;
  EcMasterConf* master = nullptr;
  // Run-time fields of the execution device.
  void* mailboxNotify = nullptr;
  std::uint8_t opened = 0;
  std::uint32_t tickCounter = 0;
  std::uint32_t wireRate = 0;
  std::uint32_t linkDown = 0;
  std::uint8_t* statusWord = nullptr;
  std::uint8_t* transmittedTail = nullptr;
  EcSendQueue* sendQueue = nullptr;
  EcSendQueue* rawMailboxQueue = nullptr;
  void* currentRawMailboxRequest = nullptr;  // malloc'd
  void* rawDevice = nullptr;                 // the execution module's own
};

struct EcListHead {
  EcListHead* next = nullptr;
  EcListHead* previous = nullptr;
};

inline constexpr std::size_t kAcyclicFrames = 40;
inline constexpr std::size_t kMaxFrameBytes = 1514;
inline constexpr std::size_t kAcyclicOwners = 50;
struct EcAcyclicOwner {
  struct EcSlaveConf* owner = nullptr;  // null: the master
  std::uint32_t tag = 0;
};
struct EcAcyclicFrame {
  EcListHead links;  // first: a list node is its frame
  std::uint8_t frame[kMaxFrameBytes];
  std::uint8_t* lastDatagram;  // null while empty
  EcAcyclicOwner owners[kAcyclicOwners];
  std::uint32_t count;
  std::uint32_t bytesLeft;
  EcTimer* timer;
  std::uint16_t retries;
  std::uint8_t index;  // 0x80 + its place in the pool
};

struct EcCyclicFrameConf;

// The mailbox-state area's size counts bits, as the ENI's Count, the kernel master and the
// area's LRD of (size + 7) / 8 bytes have it; the bit table holds 8 entries per byte of that.
inline std::size_t MailboxStateBytes(std::uint32_t bits) { return (std::size_t{bits} + 7) / 8; }

struct EcMasterConf {
  std::uint32_t cyclicFrameCapacity = 0;
  std::uint32_t cyclicFrameCount = 0;
  std::uint32_t slaveCount = 0;
  std::uint32_t mailboxSlaveCount = 0;
  std::uint32_t maximumFrameLength = 0;
  std::uint32_t mailboxStateAddress = 0;
  std::uint32_t requestedState = 0;
  std::uint32_t initHold = 0;       // run-time
  std::uint32_t initCmdCursor = 0;  // run-time
  std::uint32_t initCmdCount = 0;
  std::uint32_t mailboxStateSize = 0;  // bits, see MailboxStateBytes
  std::uint32_t slaveCapacity = 0;
  std::uint32_t initCmdBlockSize = 0;
  EcSlaveConf* referenceClock = nullptr;
  std::uint32_t dcMode = 0;
  std::uint32_t dcCounter = 0;  // run-time
  std::uint32_t dcLimit = 0;
  std::uint32_t subState = 0;    // run-time
  std::uint32_t repeatFlag = 0;  // run-time
  char name[32]{};
  std::uint8_t destinationMac[6]{};
  std::uint8_t sourceMac[6]{};
  EcDeviceConf* device = nullptr;
  EcTimer* cyclicWatchdog = nullptr;  // run-time
  EcTimer* initCmdTimer = nullptr;    // run-time
  EcFrameQueue receivedFrames;        // run-time
  EcCmdLookup cmdLookup{kCmdLookupNodes};
  EcListHead acyclicFree;     // run-time
  EcListHead acyclicPending;  // run-time
  EcAcyclicFrame* acyclicPool = nullptr;
  EcAcyclicFrame* acyclicFilling = nullptr;  // run-time
  EcSlaveLookup* slaveLookup = nullptr;
  EcSlaveConf** slaves = nullptr;
  struct EcMailboxConf** mailboxSlaves = nullptr;
  std::uint32_t stateWord = 0;
  std::uint8_t* initCmdBlock = nullptr;
  std::uint8_t** initCmds = nullptr;
  void** mailboxStateBits = nullptr;  // run-time
  EcSlaveWorkQueue slaveWork;         // run-time
  EcMailboxReadyQueue mailboxReady;   // run-time
  EcCyclicFrameConf** cyclicFrames = nullptr;
  std::uint16_t mailboxClient = 0;
  std::uint16_t reservedSlave = 0;
  EcMasterConf* self = nullptr;
  void* syncClient = nullptr;
};

struct EcMailboxConf;

struct EcSlaveConf {
  std::uint32_t zero0 = 0;
  EcMasterConf* master = nullptr;
  std::uint16_t stationAddress = 0;
  std::uint16_t autoIncAddress = 0;
  std::uint16_t currentState = 0;
  std::uint16_t requestedState = 0;
  char name[32]{};
  EcTimer* initCmdTimer = nullptr;  // run-time
  std::uint16_t retriesLeft = 0;    // run-time
  std::uint16_t initCmdCursor = 0;  // run-time
  std::uint16_t initCmdCount = 0;
  std::uint8_t* initCmdBlock = nullptr;
  std::uint8_t** initCmds = nullptr;
  std::uint32_t runTime[3]{};
  std::uint16_t initCmdBlockSize = 0;
  std::uint16_t previousPortAddress = 0;
  std::uint16_t previousPort = 0;
  std::uint16_t dcReference = 0;
  std::uint8_t runTimeBytes[100]{};
  std::uint16_t kind = 0;
  EcMailboxConf* mailbox = nullptr;
};

inline constexpr std::uint16_t kSlavePlain = 1;
inline constexpr std::uint16_t kSlaveMailbox = 2;

inline constexpr std::uint16_t kMailboxBoot = 0x0002;
inline constexpr std::uint16_t kMailboxPolled = 0x0004;
inline constexpr std::uint16_t kMailboxStateBit = 0x0008;

struct EcMailboxConf {
  EcSlaveConf* slave = nullptr;
  // 0 or 1 here; the execution module keeps its protocol engines in them.
  std::uintptr_t coe = 0;
  std::uintptr_t foe = 0;
  std::uintptr_t soe = 0;
  std::uint16_t zero = 0;
  std::uint16_t writeStart = 0;
  std::uint16_t bootWriteStart = 0;
  std::uint16_t writeLength = 0;
  std::uint16_t bootWriteLength = 0;
  std::uint16_t readStart = 0;
  std::uint16_t bootReadStart = 0;
  std::uint16_t readLength = 0;
  std::uint16_t bootReadLength = 0;
  std::uint16_t flags = 0;
  EcTimer* timer = nullptr;   // run-time
  std::uint16_t retries = 0;  // run-time
  std::uint16_t cursor = 0;   // run-time
  std::uint16_t initCmdCount = 0;
  std::uint16_t bytesSent = 0;  // run-time
  std::uint8_t* initCmdBlock = nullptr;
  std::uint8_t** initCmds = nullptr;
  std::uint32_t initCmdBlockSize = 0;
  std::uint16_t stateBitNumber = 0;
  std::uint16_t pollPeriod = 0;
};

#pragma pack(push, 1)
struct EcDatagramHeader {
  std::uint8_t command;
  std::uint8_t index;
  std::uint32_t address;
  std::uint16_t lengthWord;  // bits 0-10 the data length, bit 15 more datagrams follow
  std::uint16_t interruptWord;
};
#pragma pack(pop)
static_assert(sizeof(EcDatagramHeader) == 10);
inline constexpr std::uint16_t kMoreDatagrams = 0x8000;

struct EcCyclicCmdConf {
  EcDatagramHeader header{};
  EcCyclicFrameConf* frame = nullptr;
  std::uint16_t commandWord = 0;
  std::uint16_t workingCounter = 0;
  std::uint16_t datagramSize = 0;
  void* inputPointer = nullptr;   // run-time
  void* outputPointer = nullptr;  // run-time
  std::uint16_t inputOffset = 0;
  std::uint16_t outputOffset = 0;
  std::uint16_t inputLength = 0;
  std::uint16_t outputLength = 0;
  std::uint16_t hasInput = 0;
  std::uint16_t hasOutput = 0;
  std::uint16_t mailboxState = 0;
  std::uint16_t zero = 0;
  std::uint16_t active = 0;
  std::uint16_t stateMask = 0;
};

// Followed in memory by its commands (Commands()).
struct alignas(EcCyclicCmdConf) EcCyclicFrameConf {
  std::uint32_t zero0 = 0;
  std::uint8_t destinationMac[6]{};
  std::uint8_t sourceMac[6]{};
  std::uint8_t etherType[2]{};
  std::uint16_t headerWord = 0;  // bits 0-10 the frame length, bit 12 type 1
  std::uint8_t zero8[8]{};
  std::uint16_t word1 = 0;
  std::uint16_t word2 = 0;
  std::uint16_t commandCount = 0;
  std::uint32_t word3 = 0;
  std::uint16_t word4 = 0;
  std::uint16_t word5 = 0;

  EcCyclicCmdConf* Commands() { return reinterpret_cast<EcCyclicCmdConf*>(this + 1); }
  const EcCyclicCmdConf* Commands() const {
    return reinterpret_cast<const EcCyclicCmdConf*>(this + 1);
  }
};
static_assert(sizeof(EcCyclicFrameConf) % alignof(EcCyclicCmdConf) == 0);

// The lookup key of a cyclic command.
inline std::uint32_t CommandKey(const EcDatagramHeader& header) {
  return header.command + (std::uint32_t{header.index} << 8) +
         (std::uint32_t{static_cast<std::uint16_t>(header.lengthWord & kLengthMask)} << 16);
}

// ---------------------------------------------------------------------------------------
// Operations

// What a master is built from. The block holds the init commands back to back.
struct EcMasterValues {
  std::uint8_t destinationMac[6]{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint32_t slaveCapacity = 1;
  const std::uint8_t* initCmdBlock = nullptr;
  std::uint32_t initCmdCount = 0;
  std::uint32_t initCmdBlockSize = 0;
  std::uint32_t mailboxStateAddress = 0;
  std::uint32_t mailboxStateSize = 0;
  const char* name = "";
};

struct EcSlaveValues {
  std::uint16_t kind = kSlavePlain;
  std::uint16_t autoIncAddress = 0;
  std::uint16_t stationAddress = 0;
  const char* name = "";
  const std::uint8_t* initCmdBlock = nullptr;
  std::uint16_t initCmdCount = 0;
  std::uint16_t initCmdBlockSize = 0;
  std::uint16_t previousPortAddress = 0;
  std::uint16_t previousPort = 0;
  std::uint16_t dcReference = 0;
  // Kind 2 only.
  bool coe = false, foe = false, soe = false;
  std::uint16_t writeStart = 0, writeLength = 0, readStart = 0, readLength = 0;
  bool polled = false;
  std::uint32_t pollTime = 0;
  bool hasStateBit = false;
  std::uint16_t stateBit = 0;
  const std::uint8_t* mailboxInitCmdBlock = nullptr;
  std::uint16_t mailboxInitCmdCount = 0;
  std::uint32_t mailboxInitCmdBlockSize = 0;
};

// One command of a frame to add: the fields the frame's command takes from its values.
struct EcCyclicCmdValues {
  EcDatagramHeader header{};
  std::uint16_t workingCounter = 0;
  std::uint16_t inputOffset = 0, outputOffset = 0, inputLength = 0, outputLength = 0;
  std::uint16_t hasInput = 0, hasOutput = 0, mailboxState = 0;
  std::uint16_t stateMask = 0;
};

struct EcCyclicFrameValues {
  std::uint8_t destinationMac[6]{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::uint16_t word1 = 0, word2 = 0;
  std::uint32_t word3 = 0;
  std::uint16_t word4 = 0, word5 = 14;
  const EcCyclicCmdValues* commands = nullptr;
  std::uint16_t commandCount = 0;
};

// Error numbers of the configuration family.
inline constexpr int kErrFrameTooLong = 1797;
inline constexpr int kErrNoMemory = 1802;
inline constexpr int kErrFrameArrayFull = 1803;
inline constexpr int kErrLookupFull = 1814;

// What one Ethernet frame holds of EtherCAT datagrams (data + 12 each), and what one
// command's data may be within it.
inline constexpr std::uint32_t kFrameDatagramBytes = 1498;
inline constexpr std::uint32_t kCommandDataBytes = kFrameDatagramBytes - 12;

EcDeviceConf* NewDeviceConf();
EcMasterConf* CreateMasterConf(EcDeviceConf* device, const EcMasterValues& values);
EcSlaveConf* CreateSlaveConf(EcMasterConf* master, const EcSlaveValues& values);
int AddCyclicFrameConf(EcMasterConf* master, const EcCyclicFrameValues& values);
// Releases everything the device owns; the device record itself is the caller's.
int DestroyDeviceConf(EcDeviceConf* device);
// DestroyDeviceConf and the record.
void FreeDeviceConf(EcDeviceConf* device);
// Zero-filled images of the two sizes; false when memory runs out.
bool CreateProcessImage(EcDeviceConf* device, std::uint32_t inputSize, std::uint32_t outputSize);

}  // namespace ethercat
