// The blob list's storage: the point arena, records and the one list of the library.
#include <new>

#include "vision/library/blobs.h"

namespace pixora {
namespace {

std::unique_ptr<BlobList>& ListSlot() {
  static std::unique_ptr<BlobList> list;
  return list;
}

}  // namespace

BlobPoint* PointArena::New(int x, int y) noexcept {
  if (blocks_ == 0 || used_ == size_[static_cast<size_t>(blocks_ - 1)]) {
    if (blocks_ == kMaxBlocks) return nullptr;
    const size_t size = blocks_ == 0 ? kFirstBlock : size_[static_cast<size_t>(blocks_ - 1)] * 2;
    auto* nodes = new (std::nothrow) BlobPoint[size];
    if (!nodes) return nullptr;
    block_[static_cast<size_t>(blocks_)].reset(nodes);
    size_[static_cast<size_t>(blocks_)] = size;
    ++blocks_;
    used_ = 0;
  }
  BlobPoint* node = &block_[static_cast<size_t>(blocks_ - 1)][used_++];
  node->x = static_cast<int16_t>(x);
  node->y = static_cast<int16_t>(y);
  node->grey = 0;
  node->next = nullptr;
  return node;
}

void PointArena::Clear() noexcept {
  for (int i = 0; i < blocks_; ++i) block_[static_cast<size_t>(i)].reset();
  blocks_ = 0;
  used_ = 0;
}

void BlobList::ClearForExtraction() {
  for (auto& blob : blobs) blob.reset();
  for (auto& region : regions) region.reset();
  count = 0;
  regionCount = 0;
  previousLabels.fill(0);
  currentLabels.fill(0);
  workBuffer.reset();
  arena.Clear();
}

std::unique_ptr<BlobRecord> NewBlobRecord() noexcept {
  return std::unique_ptr<BlobRecord>(new (std::nothrow) BlobRecord{});
}

BlobList* CurrentBlobList() { return ListSlot().get(); }

void FreeBlobList() { ListSlot().reset(); }

// Replaces the list by a new, empty one for the slot; null (no list) when memory is short.
BlobList* NewBlobList(int slot) {
  FreeBlobList();
  ListSlot().reset(new (std::nothrow) BlobList{});
  if (ListSlot()) ListSlot()->slot = slot;
  return ListSlot().get();
}

}  // namespace pixora
