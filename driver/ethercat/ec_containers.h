#pragma once
// The kernel master's three small containers, each behind its own spin lock (they are used
// from the master's threads, the timer DPC and a network card's interrupt path):
//   PointerQueue   a fixed ring of pointers (the receive ring, the device's frame queues,
//                  the master's queues);
//   CommandLookup  the cyclic commands by datagram key (GetDatagramKey), 1000 nodes;
//   EcatSlaveLookup the slaves by station address, as many nodes as the configured slaves.
// The lookups hash into 97 buckets and never allocate after construction: a full pool
// refuses the new key, an existing key is replaced without taking a node.
#include <cstdint>
#include <vector>

#include "platform/wdm/locks.h"

template <class T, uint32_t N>
class PointerQueue {
 public:
  PointerQueue() { wdm::KeInitializeSpinLock(&lock_, wdm::SpinLockRank::Leaf, "ecat queue"); }
  PointerQueue(const PointerQueue&) = delete;
  PointerQueue& operator=(const PointerQueue&) = delete;

  static constexpr uint32_t Capacity() { return N; }

  bool Push(T* item) {
    wdm::SpinLockGuard guard(lock_);
    if (count_ == N) return false;
    slots_[write_] = item;
    write_ = (write_ + 1) % N;
    ++count_;
    return true;
  }
  bool Pop(T*& item) {
    wdm::SpinLockGuard guard(lock_);
    if (count_ == 0) return false;
    item = slots_[read_];
    slots_[read_] = nullptr;
    read_ = (read_ + 1) % N;
    --count_;
    return true;
  }
  uint32_t Count() {
    wdm::SpinLockGuard guard(lock_);
    return count_;
  }
  // Indexes, for the tests of the wrap.
  uint32_t ReadIndex() const { return read_; }
  uint32_t WriteIndex() const { return write_; }

 private:
  T* slots_[N] = {};
  uint32_t read_ = 0;
  uint32_t write_ = 0;
  uint32_t count_ = 0;
  wdm::KSpinLock lock_;
};

// The hashed lookup both lookups are: key mod 97 picks the bucket; nodes come from a pool
// fixed at construction.
template <class Key, class Value>
class KeyedLookup {
 public:
  static constexpr uint32_t kBuckets = 97;

  explicit KeyedLookup(uint32_t nodes) : nodes_(nodes) {
    wdm::KeInitializeSpinLock(&lock_, wdm::SpinLockRank::Leaf, "ecat lookup");
    ResetNodes();
  }
  KeyedLookup(const KeyedLookup&) = delete;
  KeyedLookup& operator=(const KeyedLookup&) = delete;

  // True when entered or replaced; false when the pool has no node left.
  bool Insert(Key key, Value* value) {
    wdm::SpinLockGuard guard(lock_);
    const uint32_t bucket = static_cast<uint32_t>(key) % kBuckets;
    for (Node* n = buckets_[bucket]; n != nullptr; n = n->next) {
      if (n->key == key) {
        n->value = value;
        return true;
      }
    }
    Node* node = free_;
    if (node == nullptr) return false;
    free_ = node->nextFree;
    node->key = key;
    node->value = value;
    node->next = buckets_[bucket];
    buckets_[bucket] = node;
    node->nextInserted = inserted_;
    inserted_ = node;
    ++count_;
    return true;
  }
  Value* Find(Key key) {
    wdm::SpinLockGuard guard(lock_);
    for (Node* n = buckets_[static_cast<uint32_t>(key) % kBuckets]; n != nullptr; n = n->next) {
      if (n->key == key) return n->value;
    }
    return nullptr;
  }
  // Empties the lookup (teardown: no other user then).
  void Reset() { ResetNodes(); }
  uint32_t Count() const { return count_; }
  uint32_t Capacity() const { return static_cast<uint32_t>(nodes_.size()); }

 private:
  struct Node {
    Node* next = nullptr;
    Node* nextFree = nullptr;
    Node* nextInserted = nullptr;
    Key key{};
    Value* value = nullptr;
  };

  void ResetNodes() {
    for (Node*& b : buckets_) b = nullptr;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      nodes_[i] = Node{};
      nodes_[i].nextFree = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
    }
    free_ = nodes_.empty() ? nullptr : nodes_.data();
    inserted_ = nullptr;
    count_ = 0;
  }

  std::vector<Node> nodes_;
  Node* buckets_[kBuckets] = {};
  Node* free_ = nullptr;
  Node* inserted_ = nullptr;
  uint32_t count_ = 0;
  wdm::KSpinLock lock_;
};

struct EcatCyclicCommand;
struct EcatSlave;

inline constexpr uint32_t kCommandLookupNodes = 1000;

class CommandLookup : public KeyedLookup<uint32_t, EcatCyclicCommand> {
 public:
  CommandLookup() : KeyedLookup(kCommandLookupNodes) {}
};

class EcatSlaveLookup : public KeyedLookup<uint16_t, EcatSlave> {
 public:
  explicit EcatSlaveLookup(uint32_t slaves) : KeyedLookup(slaves) {}
};

// The key of a datagram header (10 bytes: command, index, address, length word, IRQ):
// (length & 0x7FF) << 16 | command | index << 8.
uint32_t GetDatagramKey(const uint8_t* header);
