/*
 * Implements the connection point side of the object, which is both the container and its only
 * point. Lookups and enumerators hand out shared pointers to this same object, so whoever holds
 * one keeps the object alive. The enumerators come from one template that walks a fixed list, and
 * refused lookups clear the caller's pointer before returning the error.
 */
#include "platform/com/velomarch_object.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace com {

namespace {

// An enumerator over a list fixed when it is made; its position is its own, under its lock.
template <class Interface, class Item>
class ListEnumerator final : public Interface {
 public:
  ListEnumerator(const IID& iid, std::vector<Item> items, size_t position = 0)
      : iid_(iid), items_(std::move(items)), position_(position) {}

  HRESULT QueryInterface(const IID& iid, std::shared_ptr<IUnknown>* object) override {
    if (iid == IID_IUnknown || iid == iid_) {
      *object = this->shared_from_this();
      return S_OK;
    }
    object->reset();
    return E_NOINTERFACE;
  }

  HRESULT Next(uint32_t count, Item* items, uint32_t* fetched) override {
    // The count is zeroed before the checks, so it is also 0 when E_POINTER is returned; the
    // position does not move in that case.
    if (fetched != nullptr) *fetched = 0;
    if ((items == nullptr && count != 0) || (fetched == nullptr && count != 1)) return E_POINTER;
    std::lock_guard lock(mutex_);
    uint32_t given = 0;
    // Stops at the count asked or the end of the list, whichever comes first. With one item and a
    // count of 3, it fills one slot, leaves the other two untouched and returns S_FALSE.
    for (; given < count && position_ < items_.size(); ++given) items[given] = items_[position_++];
    if (fetched != nullptr) *fetched = given;
    return given == count ? S_OK : S_FALSE;
  }

  HRESULT Skip(uint32_t count) override {
    std::lock_guard lock(mutex_);
    // The position never passes the end, so the subtraction cannot wrap. Skipping 5 with 2 left
    // moves by 2 and returns S_FALSE.
    const size_t skipped = std::min<size_t>(count, items_.size() - position_);
    position_ += skipped;
    return skipped == count ? S_OK : S_FALSE;
  }

  HRESULT Reset() override {
    std::lock_guard lock(mutex_);
    position_ = 0;
    return S_OK;
  }

  HRESULT Clone(std::shared_ptr<Interface>* copy) override {
    if (copy == nullptr) return E_POINTER;
    // The lock keeps the position steady while it is copied; the clone then has a list, a position
    // and a mutex of its own.
    std::lock_guard lock(mutex_);
    *copy = std::make_shared<ListEnumerator>(iid_, items_, position_);
    return S_OK;
  }

 private:
  const IID iid_;
  // Never changes after construction, so the mutex is needed only for position_.
  const std::vector<Item> items_;
  std::mutex mutex_;
  size_t position_;
};

using PointEnumerator = ListEnumerator<IEnumConnectionPoints, std::shared_ptr<IConnectionPoint>>;
using ConnectionEnumerator = ListEnumerator<IEnumConnections, CONNECTDATA>;

}  // namespace

// Casts across from one base of the object to another; the result shares ownership with the
// existing pointers.
std::shared_ptr<IConnectionPoint> VelomarchObject::SelfAsPoint() {
  return std::dynamic_pointer_cast<IConnectionPoint>(shared_from_this());
}

// All four interfaces are answered with the same IUnknown pointer, so the caller still has to cast
// to the interface it asked for.
HRESULT VelomarchObject::QueryInterface(const IID& iid, std::shared_ptr<IUnknown>* object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IVelomarch || iid == IID_IConnectionPointContainer ||
      iid == IID_IConnectionPoint) {
    *object = shared_from_this();
    return S_OK;
  }
  object->reset();
  return E_NOINTERFACE;
}

HRESULT VelomarchObject::FindConnectionPoint(const IID& iid,
                                             std::shared_ptr<IConnectionPoint>* point) {
  if (point == nullptr) return E_POINTER;
  if (iid != IID__IVelomarchEventi) {
    point->reset();
    return CONNECT_E_NOCONNECTION;
  }
  *point = SelfAsPoint();
  return S_OK;
}

HRESULT VelomarchObject::EnumConnectionPoints(std::shared_ptr<IEnumConnectionPoints>* points) {
  if (points == nullptr) return E_POINTER;
  *points = std::make_shared<PointEnumerator>(
      IID_IEnumConnectionPoints, std::vector<std::shared_ptr<IConnectionPoint>>{SelfAsPoint()});
  return S_OK;
}

HRESULT VelomarchObject::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = IID__IVelomarchEventi;
  return S_OK;
}

HRESULT VelomarchObject::GetConnectionPointContainer(
    std::shared_ptr<IConnectionPointContainer>* container) {
  if (container == nullptr) return E_POINTER;
  *container = std::dynamic_pointer_cast<IConnectionPointContainer>(shared_from_this());
  return S_OK;
}

// The list is empty by design of this call: it succeeds, and the first Next reports the end even
// while sinks are connected.
HRESULT VelomarchObject::EnumConnections(std::shared_ptr<IEnumConnections>* connections) {
  if (connections == nullptr) return E_POINTER;
  *connections =
      std::make_shared<ConnectionEnumerator>(IID_IEnumConnections, std::vector<CONNECTDATA>{});
  return S_OK;
}

}  // namespace com
