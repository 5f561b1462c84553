/*
 * Holds the driver's timed service requests: each counts machine cycles up to its limit and is
 * then marked expired for the server to poll. HandleServiceRequest arms, polls and cancels entries
 * by identifier, and PumpServiceQueue advances the counts. Both share one queue under
 * ServiceQueueLock, which the public functions take and the helpers above them expect to be held.
 * InitRequestQueues must have succeeded before anything can be queued.
 */
#include "driver/service_queue.h"

#include <cstring>
#include <new>

#include "driver/driver_cells.h"
#include "driver/driver_locks.h"
#include "driver/driver_utilities.h"
#include "driver/pooled_list.h"

namespace {

struct ServiceQueueState {
  PooledListHeader* list = nullptr;  // the queue; none until InitRequestQueues
  PooledListHeader frameList;        // removed entries for reuse
};

ServiceQueueState queue;

static_assert(sizeof(ServiceRequest) == sizeof(PooledListEntry::payload));

// Returns a copy; a change reaches the queue only through Store.
ServiceRequest Load(const PooledListEntry& entry) {
  ServiceRequest request;
  std::memcpy(&request, entry.payload, sizeof request);
  return request;
}

void Store(PooledListEntry& entry, const ServiceRequest& request) {
  std::memcpy(entry.payload, &request, sizeof request);
}

// Needs an existing list: callers test queue.list first.
PooledListEntry* Find(uint16_t identifier) {
  for (PooledListEntry* entry = queue.list->head; entry != nullptr; entry = entry->next) {
    if (Load(*entry).identifier == identifier) return entry;
  }
  return nullptr;
}

// A new zeroed entry at the end, or none when the cap is reached or no memory is left.
PooledListEntry* AppendEntry() {
  const bool reuses = queue.frameList.count > 0;
  // The cap counts queued and spare entries together. Reusing a spare one leaves that sum
  // unchanged, so it is allowed even at the cap.
  if (!reuses && queue.list->count + queue.frameList.count >= kMaxServiceEntries) return nullptr;
  PooledListEntry* entry = nullptr;
  ListAppend(*queue.list, queue.frameList, &entry);
  return entry;
}

void RemoveAll() {
  PooledListEntry* entry = nullptr;
  while (ListSeek(*queue.list, &entry, 1) > 0)
    ListRemoveCurrent(*queue.list, queue.frameList, entry);
}

void Arm(ServiceRecordFields& record) {
  PooledListEntry* entry = Find(record.identifier);
  if (entry == nullptr) entry = AppendEntry();
  if (entry == nullptr) {
    record.result = 1;
    return;
  }
  // Arming an identifier already queued restarts its entry in place, clearing an expiry not yet
  // polled. With another flag value an existing entry keeps its count, and the result is still 0.
  if (record.armFlag == 1) {
    ServiceRequest request = Load(*entry);
    request.expired = 0;
    request.identifier = record.identifier;
    request.active = 1;
    request.count = 0;
    request.limit = record.limit;
    Store(*entry, request);
  }
  record.result = 0;
}

// An expiry is reported once, since the entry goes with it; a request still counting and an
// unknown identifier both give 0.
void Poll(ServiceRecordFields& record) {
  PooledListEntry* entry = Find(record.identifier);
  if (entry != nullptr && Load(*entry).expired != 0) {
    ListRemoveCurrent(*queue.list, queue.frameList, entry);
    record.pollResult = 1;
  } else {
    record.pollResult = 0;
  }
}

void Cancel(ServiceRecordFields& record) {
  PooledListEntry* entry = Find(record.identifier);
  if (entry == nullptr) {
    record.result = 1;
    return;
  }
  ListRemoveCurrent(*queue.list, queue.frameList, entry);
  record.result = 0;
}

}  // namespace

bool InitRequestQueues() {
  wdm::SpinLockGuard lock(ServiceQueueLock);
  if (queue.list != nullptr) return true;
  void* block = AllocPool(sizeof(PooledListHeader));
  // The list pointer stays null on failure, so a later call can try again.
  if (block == nullptr) return false;
  NullHook(nullptr);
  InitFrameList(queue.frameList);
  queue.list = new (block) PooledListHeader{};
  return true;
}

void FreeRequestQueues() {
  wdm::SpinLockGuard lock(ServiceQueueLock);
  if (queue.list == nullptr) return;
  NullHook(nullptr);
  // Removal moves the entries to the frame list, so draining has to follow it. The pointer is
  // cleared last, still under the lock, and later calls then find no queue.
  RemoveAll();
  DrainFrameList(queue.frameList);
  queue.list->~PooledListHeader();
  FreePool(queue.list);
  queue.list = nullptr;
}

bool ServiceQueueExists() {
  wdm::SpinLockGuard lock(ServiceQueueLock);
  return queue.list != nullptr;
}

void HandleServiceRequest(ServiceRecordFields& record) {
  wdm::SpinLockGuard lock(ServiceQueueLock);
  const auto operation = static_cast<ServiceOperationCode>(record.operation);
  if (queue.list == nullptr) {  // no cycle source: nothing can be queued or found
    if (operation == ServiceOperationCode::Arm || operation == ServiceOperationCode::Cancel)
      record.result = 1;
    if (operation == ServiceOperationCode::Poll) record.pollResult = 0;
    return;
  }
  switch (operation) {
    case ServiceOperationCode::Arm:
      Arm(record);
      break;
    case ServiceOperationCode::Poll:
      Poll(record);
      break;
    case ServiceOperationCode::Cancel:
      Cancel(record);
      break;
    case ServiceOperationCode::CancelAll:
      RemoveAll();
      break;
    default:
      break;
  }
}

void PumpServiceQueue() {
  wdm::SpinLockGuard lock(ServiceQueueLock);
  if (queue.list == nullptr) return;
  for (PooledListEntry* entry = queue.list->head; entry != nullptr; entry = entry->next) {
    ServiceRequest request = Load(*entry);
    // With a limit of 3 the third pump expires the entry and raises the signal flag once; later
    // pumps skip it. A limit of 0 or less never expires, as the count starts at 0.
    if (request.expired != 0 || request.active != 1 || request.count >= request.limit) continue;
    ++request.count;
    if (request.count >= request.limit) {
      request.expired = 1;
      ServiceSignalFlag.fetch_add(1);
    }
    Store(*entry, request);
  }
}

void FlushServiceQueue() {
  wdm::SpinLockGuard lock(ServiceQueueLock);
  if (queue.list != nullptr) RemoveAll();
}

int32_t ServiceQueueLength() {
  wdm::SpinLockGuard lock(ServiceQueueLock);
  return queue.list == nullptr ? 0 : queue.list->count;
}

// Valid without a queue too, because the frame list is a static object.
int32_t ServiceQueuePoolLength() {
  wdm::SpinLockGuard lock(ServiceQueueLock);
  return queue.frameList.count;
}
