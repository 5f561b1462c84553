#pragma once
// SAFEARRAY: a one-dimensional array of one element type with its lower bound, as the
// methods hand arrays to clients (doubles, texts, bytes, 16- and 32-bit integers).
//
// Creation can be made to fail by a hook, so that tests reach the "could not build the
// result array" paths of the methods.
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/var_type.h"

namespace com {

class SafeArray {
 public:
  using Elements = std::variant<std::vector<double>, std::vector<Bstr>, std::vector<uint8_t>,
                                std::vector<int32_t>, std::vector<int16_t>>;

  // A zeroed array of count elements of the given type (VT_R8, VT_BSTR, VT_UI1, VT_I4,
  // VT_I2); null when the type is not one of these or the failure hook refuses.
  static std::unique_ptr<SafeArray> Create(VarType elementType, size_t count,
                                           int32_t lowerBound = 0);
  static std::unique_ptr<SafeArray> FromDoubles(std::vector<double> values, int32_t lowerBound = 0);
  static std::unique_ptr<SafeArray> FromTexts(std::vector<Bstr> values, int32_t lowerBound = 0);
  static std::unique_ptr<SafeArray> FromBytes(std::vector<uint8_t> values, int32_t lowerBound = 0);

  VarType ElementType() const { return elementType_; }
  int32_t LowerBound() const { return lowerBound_; }
  size_t Count() const;

  // The elements when they are of that type; null otherwise.
  std::vector<double>* Doubles() { return std::get_if<std::vector<double>>(&elements_); }
  const std::vector<double>* Doubles() const {
    return std::get_if<std::vector<double>>(&elements_);
  }
  std::vector<Bstr>* Texts() { return std::get_if<std::vector<Bstr>>(&elements_); }
  const std::vector<Bstr>* Texts() const { return std::get_if<std::vector<Bstr>>(&elements_); }
  std::vector<uint8_t>* Bytes() { return std::get_if<std::vector<uint8_t>>(&elements_); }
  const std::vector<uint8_t>* Bytes() const {
    return std::get_if<std::vector<uint8_t>>(&elements_);
  }
  std::vector<int32_t>* Ints() { return std::get_if<std::vector<int32_t>>(&elements_); }
  const std::vector<int32_t>* Ints() const { return std::get_if<std::vector<int32_t>>(&elements_); }
  std::vector<int16_t>* Shorts() { return std::get_if<std::vector<int16_t>>(&elements_); }
  const std::vector<int16_t>* Shorts() const {
    return std::get_if<std::vector<int16_t>>(&elements_);
  }

  std::unique_ptr<SafeArray> Clone() const;
  bool operator==(const SafeArray&) const = default;

 private:
  SafeArray(VarType elementType, Elements elements, int32_t lowerBound);
  static std::unique_ptr<SafeArray> Make(VarType elementType, Elements elements,
                                         int32_t lowerBound);

  VarType elementType_;
  Elements elements_;
  int32_t lowerBound_;  // index of the first element
};

// While set, every creation asks the hook first; true refuses it (the array is not made).
using SafeArrayFailureHook = std::function<bool(VarType elementType, size_t count)>;
void SetSafeArrayFailureHook(SafeArrayFailureHook hook);  // empty: never fail

// Installs a hook for one test scope.
class ScopedSafeArrayFailure {
 public:
  explicit ScopedSafeArrayFailure(SafeArrayFailureHook hook) {
    SetSafeArrayFailureHook(std::move(hook));
  }
  ~ScopedSafeArrayFailure() { SetSafeArrayFailureHook({}); }
  ScopedSafeArrayFailure(const ScopedSafeArrayFailure&) = delete;
  ScopedSafeArrayFailure& operator=(const ScopedSafeArrayFailure&) = delete;
};

}  // namespace com
