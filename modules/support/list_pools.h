#pragma once
// The modules' linked lists: a module-wide pool of list nodes (ListNodePool) and pools of
// record lists that recycle their records (RecordListPool; the command groups live in one).
// Positions are 1-based. Each list keeps a cursor, so that a scan of positions 1, 2, 3 ...
// costs one step per call. Records are freed only with their list: a recycled record goes
// to the tail of the pool's free-record list and the next new record is taken from its head.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace modules {

struct ListHeader;

// The first fields of every node and record.
struct ListLink {
  ListLink* previous = nullptr;
  ListLink* next = nullptr;
  void* owner = nullptr;  // the header (or record list) it is linked into
};

struct ListHeader {
  int32_t count = 0;
  ListLink* first = nullptr;
  ListLink* last = nullptr;
  int32_t cursorIndex = 0;  // 1-based; 0 = no cursor
  ListLink* cursor = nullptr;
};

// A node that heads a list of records.
struct RecordList {
  ListLink link;
  ListHeader records;
};

// One per module.
class ListNodePool {
 public:
  ListNodePool() = default;
  ListNodePool(const ListNodePool&) = delete;
  ListNodePool& operator=(const ListNodePool&) = delete;
  ~ListNodePool() { Destroy(); }

  void Init();
  void Destroy();  // frees every free node

  void ResetListHeader(ListHeader& header);
  // Takes a free node (or a new zeroed one), appends it; the header's new count.
  int32_t AppendNewNode(ListHeader& header, RecordList*& node);
  // Unlinks node (dropping the header's cursor) into the free nodes; the header's new count.
  int32_t ReleaseNode(ListHeader& header, RecordList* node);
  int32_t DeleteFirstNode(ListHeader& header);  // frees it; 0 on an empty list
  // The node at position (null and 0 past the end), and the cursor index.
  int32_t NodeAt(ListHeader& header, RecordList*& node, int32_t position);

  int32_t FreeCount();

 private:
  std::mutex lock_;
  ListHeader free_;
};

// The module's node pool.
ListNodePool& ModuleNodePool();

class RecordListPool {
 public:
  // payloadBytes: what follows each record's link (zeroed when the record is handed out).
  explicit RecordListPool(size_t payloadBytes, ListNodePool& nodes = ModuleNodePool())
      : payloadBytes_(payloadBytes), nodes_(nodes) {}
  RecordListPool(const RecordListPool&) = delete;
  RecordListPool& operator=(const RecordListPool&) = delete;
  ~RecordListPool() { Destroy(); }

  void Init();     // makes the free-record list, list 1
  void Destroy();  // deletes every list with its records

  RecordList* NewRecordList();
  RecordList* RecordListAt(int32_t position);
  void DeleteRecordList(RecordList* list);
  // The payload of the record at position, or null.
  void* RecordAt(RecordList* list, int32_t position);
  void* NewRecord(RecordList* list);
  // list's new count; nothing on an empty list.
  int32_t RecycleRecord(RecordList* list, void* payload);
  int32_t DeleteFirstRecord(RecordList* list);

  RecordList* FreeRecords() { return freeRecords_; }
  // The list a record is linked into.
  static RecordList* OwnerOf(void* payload);

 private:
  size_t payloadBytes_;
  ListNodePool& nodes_;
  std::mutex lock_;
  ListHeader lists_;
  RecordList* freeRecords_ = nullptr;
  bool initialised_ = false;
};

}  // namespace modules
