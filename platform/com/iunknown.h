#pragma once
// COM-lite identity: interface ids and IUnknown. Lifetime is shared ownership (the holder
// of a std::shared_ptr holds a reference), so AddRef/Release are not needed in process;
// QueryInterface answers by IID, as a client of the system expects.
#include <cstdint>
#include <memory>

#include "platform/com/hresult.h"

namespace com {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
  bool operator==(const Guid&) const = default;
};
static_assert(sizeof(Guid) == 16);

using IID = Guid;

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnectionPoints = {
    0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnections = {
    0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

class IUnknown : public std::enable_shared_from_this<IUnknown> {
 public:
  virtual ~IUnknown() = default;
  // S_OK and the object for an interface it implements; E_NOINTERFACE and null otherwise.
  virtual HRESULT QueryInterface(const IID& iid, std::shared_ptr<IUnknown>* object) = 0;
};

// The interface T of an object when it answers T's IID, null otherwise.
template <typename T>
std::shared_ptr<T> QueryAs(IUnknown& object, const IID& iid) {
  std::shared_ptr<IUnknown> answer;
  if (object.QueryInterface(iid, &answer) != S_OK || !answer) return nullptr;
  return std::dynamic_pointer_cast<T>(answer);
}

}  // namespace com
