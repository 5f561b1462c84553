#pragma once
// How the interface's values travel in D-Bus messages, and the generic marshalling of a
// call from the C++ signature of the member it calls.
//
//   int, short, unsigned, double   i, n, u, d
//   BSTR                           s (a null BSTR travels as ""; a NUL cannot travel: the
//                                  client library refuses such a call, E_INVALIDARG)
//   VARIANT                        (qiv): VT code with its by-ref bit, the array's lower
//                                  bound (0 when not an array), the value (an empty
//                                  variant carries i 0)
//   tagELEMENTS / tagLOCALI        ad of 32 / 64 doubles; an empty array is a null pointer
//   SAFEARRAY                      as a VARIANT holding it
//
// A method's shape (its line of the method table) names its arguments and says which way
// each pointer travels. A call sends its in arguments in order, the values an [in, out]
// pointer points to among them; an [out] pointer is not sent: the method writes into a
// value of the server's, zero or empty until then. The reply carries the HRESULT first,
// then every [out] and [in, out] pointer after the call, in order. Events send every
// argument. A value that breaks these rules (unknown VT code, payload not of its VT, a
// record of the wrong length) is refused as org.freedesktop.DBus.Error.InvalidArgs.
#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/com/bstr.h"
#include "platform/com/elements.h"
#include "platform/com/hresult.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

namespace com::bus {

inline constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";

[[noreturn]] void ThrowInvalidArgs(const std::string& what);

void WriteVariant(sdbus::Message& message, const Variant& value);
// True when the variant holds a text, or an array of texts, with a NUL in it.
bool VariantHoldsNul(const Variant& value);
Variant ReadVariant(sdbus::Message& message);
void WriteDoubles(sdbus::Message& message, const double* values, size_t count);
// The record's doubles; false for an empty array (null pointer). Another length throws.
bool ReadDoubles(sdbus::Message& message, double* values, size_t count);

// Which way one argument travels.
enum class Direction : uint8_t { kIn, kOut, kInOut };

// The names and directions of one method's arguments, in order.
struct MethodShape {
  std::vector<std::string> names;
  std::vector<Direction> directions;
  bool Sent(size_t i) const { return directions[i] != Direction::kOut; }
  bool Returned(size_t i) const { return directions[i] != Direction::kIn; }
};
// Reads "iKind, sName, [out] piError, [in, out] pElements"; std::logic_error when a name is
// missing or a direction is unknown.
MethodShape ParseMethodShape(const std::string& arguments);

// What one argument type of a member is stored as while a call is decoded, how it is
// passed to the member, and how it travels.
template <typename T>
struct Wire;

template <typename Scalar>
struct ScalarWire {
  using Storage = Scalar;
  static constexpr bool kOut = false;
  static std::string Signature() { return sdbus::signature_of<Scalar>::str(); }
  static void Write(sdbus::Message& m, const Scalar& v) { m << v; }
  static void Read(sdbus::Message& m, Storage& v) { m >> v; }
  static Scalar Pass(Storage& v) { return v; }
};

template <>
struct Wire<int> : ScalarWire<int32_t> {};
template <>
struct Wire<short> : ScalarWire<int16_t> {};
template <>
struct Wire<unsigned int> : ScalarWire<uint32_t> {};
template <>
struct Wire<double> : ScalarWire<double> {};

template <>
struct Wire<const Bstr&> {
  using Storage = Bstr;
  static constexpr bool kOut = false;
  static std::string Signature() { return "s"; }
  static void Write(sdbus::Message& m, const Bstr& v) { m << BusText(v); }
  static void Read(sdbus::Message& m, Storage& v) {
    std::string text;
    m >> text;
    v = Bstr(text);
  }
  static const Bstr& Pass(Storage& v) { return v; }
};

// Pointers to scalars and texts: in and out.
template <typename T>
struct PointerWire {
  using Storage = std::remove_const_t<T>;
  static constexpr bool kOut = true;
  using Inner = Wire<std::conditional_t<std::is_same_v<Storage, Bstr>, const Bstr&, Storage>>;
  static std::string Signature() { return Inner::Signature(); }
  static void Write(sdbus::Message& m, const T* v) { Inner::Write(m, v ? *v : Storage{}); }
  static void Read(sdbus::Message& m, Storage& v) { Inner::Read(m, v); }
  static T* Pass(Storage& v) { return &v; }
  static void PrepareOut(Storage& v) { v = Storage{}; }
  static void WriteOut(sdbus::Message& m, const Storage& v) { Inner::Write(m, v); }
  static void ReadOut(sdbus::Message& m, T* target) {
    Storage v{};
    Inner::Read(m, v);
    if (target) *target = std::move(v);
  }
};

template <>
struct Wire<int*> : PointerWire<int> {};
template <>
struct Wire<unsigned int*> : PointerWire<unsigned int> {};
template <>
struct Wire<double*> : PointerWire<double> {};
template <>
struct Wire<Bstr*> : PointerWire<Bstr> {};

template <>
struct Wire<Variant*> {
  using Storage = Variant;
  static constexpr bool kOut = true;
  static std::string Signature() { return "(qiv)"; }
  static void Write(sdbus::Message& m, const Variant* v) { WriteVariant(m, v ? *v : Variant()); }
  static void Read(sdbus::Message& m, Storage& v) { v = ReadVariant(m); }
  static Variant* Pass(Storage& v) { return &v; }
  static void PrepareOut(Storage& v) { v = Variant(); }
  static void WriteOut(sdbus::Message& m, const Storage& v) { WriteVariant(m, v); }
  static void ReadOut(sdbus::Message& m, Variant* target) {
    Variant v = ReadVariant(m);
    if (target) *target = std::move(v);
  }
};

template <>
struct Wire<SafeArray*> {
  using Storage = std::unique_ptr<SafeArray>;
  static constexpr bool kOut = false;  // only events carry arrays by themselves
  static std::string Signature() { return "(qiv)"; }
  static void Write(sdbus::Message& m, const SafeArray* v) {
    WriteVariant(m, v ? Variant::Array(v->Clone()) : Variant());
  }
  static void Read(sdbus::Message& m, Storage& v) { v = ReadVariant(m).TakeArray(); }
  static SafeArray* Pass(Storage& v) { return v.get(); }
};

template <typename Record, double (Record::*Values)[sizeof(Record) / sizeof(double)]>
struct RecordWire {
  static constexpr size_t kCount = sizeof(Record) / sizeof(double);
  using Storage = std::optional<Record>;
  static constexpr bool kOut = true;
  static std::string Signature() { return "ad"; }
  static void Write(sdbus::Message& m, const Record* v) {
    WriteDoubles(m, v ? (v->*Values) : nullptr, v ? kCount : 0);
  }
  static void Read(sdbus::Message& m, Storage& v) {
    Record record;
    if (ReadDoubles(m, record.*Values, kCount))
      v = record;
    else
      v.reset();
  }
  static Record* Pass(Storage& v) { return v ? &*v : nullptr; }
  static void PrepareOut(Storage& v) { v.emplace(); }  // a zeroed record to write into
  static void WriteOut(sdbus::Message& m, const Storage& v) { Write(m, v ? &*v : nullptr); }
  static void ReadOut(sdbus::Message& m, Record* target) {
    Record record;
    if (ReadDoubles(m, record.*Values, kCount) && target) *target = record;
  }
};

template <>
struct Wire<tagELEMENTS*> : RecordWire<tagELEMENTS, &tagELEMENTS::dElements> {};
template <>
struct Wire<tagLOCALI*> : RecordWire<tagLOCALI, &tagLOCALI::dLocali> {};

// --- whole calls --------------------------------------------------------------------

// True for an argument holding a text the bus cannot carry (a NUL inside it).
template <typename T>
bool HoldsNulText(const T& value) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, Bstr>) {
    return value.HoldsNul();
  } else if constexpr (std::is_same_v<D, Bstr*> || std::is_same_v<D, const Bstr*>) {
    return value && value->HoldsNul();
  } else if constexpr (std::is_same_v<D, Variant*> || std::is_same_v<D, const Variant*>) {
    return value && VariantHoldsNul(*value);
  } else {
    return false;
  }
}

// True when an argument the call sends holds such a text.
template <typename... Actual>
bool SentTextHoldsNul(const MethodShape& shape, const Actual&... actual) {
  size_t i = 0;
  return ((shape.Sent(i++) && HoldsNulText(actual)) || ...);
}

template <typename... Args>
std::string InSignature() {
  return (std::string() + ... + Wire<Args>::Signature());
}

template <typename... Args>
using StorageTuple = std::tuple<typename Wire<Args>::Storage...>;

// Writes every argument as the member's types say (events).
template <typename... Args, typename... Actual>
void WriteArguments(sdbus::Message& m, Actual&&... actual) {
  (Wire<Args>::Write(m, actual), ...);
}

template <typename... Args>
void ReadArguments(sdbus::Message& m, StorageTuple<Args...>& values) {
  std::apply([&](auto&... v) { (Wire<Args>::Read(m, v), ...); }, values);
}

template <typename C, typename... Args>
HRESULT InvokeMember(C& object, HRESULT (C::*member)(Args...), StorageTuple<Args...>& values) {
  return std::apply([&](auto&... v) { return (object.*member)(Wire<Args>::Pass(v)...); }, values);
}

// --- calls of a method, as its shape says ---------------------------------------------

// std::logic_error unless the shape names every argument of the member and gives a
// direction other than in exactly to its pointers (records and texts by pointer, VARIANTs).
template <typename... Args>
void CheckShape(const MethodShape& shape, const std::string& method) {
  const bool pointers[] = {Wire<Args>::kOut..., false};
  if (shape.names.size() != sizeof...(Args)) {
    throw std::logic_error(method + ": " + std::to_string(shape.names.size()) +
                           " argument names for " + std::to_string(sizeof...(Args)) + " arguments");
  }
  for (size_t i = 0; i < sizeof...(Args); ++i) {
    if (pointers[i] != (shape.directions[i] != Direction::kIn))
      throw std::logic_error(method + ": direction of " + shape.names[i]);
  }
}

template <typename... Args>
std::string SentSignature(const MethodShape& shape) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (std::string() + ... + (shape.Sent(I) ? Wire<Args>::Signature() : std::string()));
  }
  (std::index_sequence_for<Args...>{});
}

template <typename... Args>
std::string ReturnedSignature(const MethodShape& shape) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return (std::string("i") + ... + (shape.Returned(I) ? Wire<Args>::Signature() : std::string()));
  }
  (std::index_sequence_for<Args...>{});
}

template <typename Arg, typename Actual>
void WriteIfSent(sdbus::Message& m, bool sent, Actual&& actual) {
  if (sent) Wire<Arg>::Write(m, actual);
}

// The client's side: writes the arguments the method reads.
template <typename... Args, typename... Actual>
void WriteCall(sdbus::Message& m, const MethodShape& shape, Actual&&... actual) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (WriteIfSent<Args>(m, shape.Sent(I), actual), ...);
  }
  (std::index_sequence_for<Args...>{});
}

template <typename Arg>
void ReadIfSent(sdbus::Message& m, bool sent, typename Wire<Arg>::Storage& v) {
  if (sent) {
    Wire<Arg>::Read(m, v);
  } else if constexpr (Wire<Arg>::kOut) {
    Wire<Arg>::PrepareOut(v);
  }
}

// The server's side: the values the method is called with.
template <typename... Args>
void ReadCall(sdbus::Message& m, const MethodShape& shape, StorageTuple<Args...>& values) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (ReadIfSent<Args>(m, shape.Sent(I), std::get<I>(values)), ...);
  }
  (std::index_sequence_for<Args...>{});
}

template <typename Arg>
void WriteIfReturned(sdbus::Message& m, bool returned, typename Wire<Arg>::Storage& v) {
  if constexpr (Wire<Arg>::kOut) {
    if (returned) Wire<Arg>::WriteOut(m, v);
  }
}

template <typename... Args>
void WriteReply(sdbus::Message& m, HRESULT hr, const MethodShape& shape,
                StorageTuple<Args...>& values) {
  m << ToInt(hr);
  [&]<size_t... I>(std::index_sequence<I...>) {
    (WriteIfReturned<Args>(m, shape.Returned(I), std::get<I>(values)), ...);
  }
  (std::index_sequence_for<Args...>{});
}

template <typename Arg, typename Actual>
void ReadIfReturned(sdbus::Message& m, bool returned, Actual&& actual) {
  if constexpr (Wire<Arg>::kOut) {
    if (returned) Wire<Arg>::ReadOut(m, actual);
  }
}

template <typename... Args, typename... Actual>
HRESULT ReadReply(sdbus::Message& m, const MethodShape& shape, Actual&&... actual) {
  int32_t hr = 0;
  m >> hr;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (ReadIfReturned<Args>(m, shape.Returned(I), actual), ...);
  }
  (std::index_sequence_for<Args...>{});
  return FromInt(hr);
}

}  // namespace com::bus
