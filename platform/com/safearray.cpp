/*
 * Builds arrays over a variant of vectors, subject to a process-wide hook that can refuse them.
 * Create and the From functions all end in Make, which asks the hook before constructing; Clone
 * goes round it.
 */
#include "platform/com/safearray.h"

#include <mutex>
#include <utility>

namespace com {

namespace {

// A function-local static is built on first use, so arrays may be created even during static
// initialisation.
std::mutex& HookMutex() {
  static std::mutex mutex;
  return mutex;
}

SafeArrayFailureHook& Hook() {
  static SafeArrayFailureHook hook;
  return hook;
}

bool CreationRefused(VarType elementType, size_t count) {
  std::lock_guard lock(HookMutex());
  // The mutex is held while the hook runs, so a hook must not create arrays or replace itself:
  // std::mutex cannot be locked twice by one thread.
  return Hook() && Hook()(elementType, count);
}

}  // namespace

void SetSafeArrayFailureHook(SafeArrayFailureHook hook) {
  std::lock_guard lock(HookMutex());
  // Once this returns, no thread is still running the previous hook.
  Hook() = std::move(hook);
}

SafeArray::SafeArray(VarType elementType, Elements elements, int32_t lowerBound)
    : elementType_(elementType), elements_(std::move(elements)), lowerBound_(lowerBound) {}

std::unique_ptr<SafeArray> SafeArray::Make(VarType elementType, Elements elements,
                                           int32_t lowerBound) {
  const size_t count = std::visit([](const auto& v) { return v.size(); }, elements);
  if (CreationRefused(elementType, count)) return nullptr;
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<SafeArray>(new SafeArray(elementType, std::move(elements), lowerBound));
}

std::unique_ptr<SafeArray> SafeArray::Create(VarType elementType, size_t count,
                                             int32_t lowerBound) {
  switch (elementType) {
    case VarType::R8:
      return Make(elementType, std::vector<double>(count), lowerBound);
    case VarType::Bstr:
      return Make(elementType, std::vector<Bstr>(count, Bstr("")), lowerBound);
    case VarType::UI1:
      return Make(elementType, std::vector<uint8_t>(count), lowerBound);
    case VarType::I4:
      return Make(elementType, std::vector<int32_t>(count), lowerBound);
    case VarType::I2:
      return Make(elementType, std::vector<int16_t>(count), lowerBound);
    default:
      // Returned without asking the hook.
      return nullptr;
  }
}

// Null if the hook refuses, and the values moved in are then lost.
std::unique_ptr<SafeArray> SafeArray::FromDoubles(std::vector<double> values, int32_t lowerBound) {
  return Make(VarType::R8, std::move(values), lowerBound);
}
std::unique_ptr<SafeArray> SafeArray::FromTexts(std::vector<Bstr> values, int32_t lowerBound) {
  return Make(VarType::Bstr, std::move(values), lowerBound);
}
std::unique_ptr<SafeArray> SafeArray::FromBytes(std::vector<uint8_t> values, int32_t lowerBound) {
  return Make(VarType::UI1, std::move(values), lowerBound);
}

size_t SafeArray::Count() const {
  return std::visit([](const auto& v) { return v.size(); }, elements_);
}

std::unique_ptr<SafeArray> SafeArray::Clone() const {
  // A copy of an existing array is not a creation the hook governs.
  return std::unique_ptr<SafeArray>(new SafeArray(elementType_, elements_, lowerBound_));
}

}  // namespace com
