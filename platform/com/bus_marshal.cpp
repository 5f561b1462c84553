/*
 * Translates argument values between the C++ types and D-Bus messages, and parses the text that
 * describes a method's arguments. A VARIANT travels as a struct of VT code, lower bound and
 * payload. WriteVariant picks the payload from the value's own type, while ReadVariant trusts
 * neither code nor payload until PayloadSignature shows that they agree, and only then rebuilds
 * the value. Records of doubles travel as plain arrays whose length is checked on reading. Bad
 * wire data is refused as an sdbus::Error, a bad shape text as a std::logic_error.
 */
#include "platform/com/bus_marshal.h"

#include <vector>

namespace com::bus {

// Thrown inside a method handler, an sdbus::Error goes back to the caller as a D-Bus error reply
// with this name.
void ThrowInvalidArgs(const std::string& what) { throw sdbus::Error(kInvalidArgs, what); }

// Walks the text one argument at a time: an optional direction tag, then a name up to the next
// comma. "iKind, [out] piError" gives the names iKind and piError with kIn and kOut. An empty or
// blank text gives a shape without arguments.
MethodShape ParseMethodShape(const std::string& arguments) {
  MethodShape shape;
  size_t at = 0;
  const auto skipBlanks = [&] {
    while (at < arguments.size() && arguments[at] == ' ') ++at;
  };
  const auto fail = [&](const char* why) {
    throw std::logic_error("method shape \"" + arguments + "\": " + why);
  };
  skipBlanks();
  while (at < arguments.size()) {
    Direction direction = Direction::kIn;
    // The tag is consumed before the search for a comma, because "[in, out]" contains one itself.
    // Tags must match exactly: "[in,out]" without the blank is refused, and so is "[in]", since
    // kIn is what an untagged name gets.
    if (arguments[at] == '[') {
      const size_t close = arguments.find(']', at);
      if (close == std::string::npos) fail("no ]");
      const std::string tag = arguments.substr(at + 1, close - at - 1);
      if (tag == "out")
        direction = Direction::kOut;
      else if (tag == "in, out")
        direction = Direction::kInOut;
      else
        fail("unknown direction");
      at = close + 1;
      skipBlanks();
    }
    size_t end = arguments.find(',', at);
    if (end == std::string::npos) end = arguments.size();
    std::string name = arguments.substr(at, end - at);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    // Trailing blanks are already gone, so a blank or bracket left inside the name means a missing
    // comma or a misplaced tag, as in "iKind sName".
    if (name.empty() || name.find_first_of(" []") != std::string::npos) fail("bad name");
    shape.names.push_back(std::move(name));
    shape.directions.push_back(direction);
    if (end == arguments.size()) break;
    at = end + 1;
    skipBlanks();
    // Without this check the loop would simply end here, and "iKind," would pass as one argument.
    if (at == arguments.size()) fail("no name after the last comma");
  }
  return shape;
}

namespace {

// The D-Bus form of a VT code's value.
std::string PayloadSignature(uint16_t vt) {
  const uint16_t base = vt & kVtTypeMask;
  std::string element;
  switch (base) {
    // Returns at once, so an array bit on Empty does not make "ai".
    case Code(VarType::Empty):
      return "i";
    case Code(VarType::I2):
      element = "n";
      break;
    case Code(VarType::I4):
      element = "i";
      break;
    case Code(VarType::R8):
      element = "d";
      break;
    case Code(VarType::Bstr):
      element = "s";
      break;
    case Code(VarType::UI1):
      element = "y";
      break;
    default:
      return "";
  }
  // R8 with the array bit gives "ad". The by-ref bit changes nothing here, because the pointed-to
  // value itself travels.
  return (vt & VT_ARRAY) ? "a" + element : element;
}

// Each accessor yields a pointer only for its own element type, so the first hit decides the
// payload. Texts come last because they must be converted one by one to bus strings.
sdbus::Variant ArrayPayload(const SafeArray& array) {
  if (auto* d = array.Doubles()) return sdbus::Variant(*d);
  if (auto* b = array.Bytes()) return sdbus::Variant(*b);
  if (auto* i = array.Ints()) return sdbus::Variant(*i);
  if (auto* s = array.Shorts()) return sdbus::Variant(*s);
  std::vector<std::string> texts;
  if (auto* t = array.Texts())
    for (const auto& text : *t) texts.push_back(BusText(text));
  return sdbus::Variant(texts);
}

sdbus::Variant ScalarPayload(const Variant& value) {
  switch (value.BaseType()) {
    case VarType::I2:
      return sdbus::Variant(value.AsInt16());
    case VarType::I4:
      return sdbus::Variant(value.AsInt32());
    case VarType::R8:
      return sdbus::Variant(value.AsDouble());
    case VarType::Bstr:
      return sdbus::Variant(BusText(value.AsText()));
    case VarType::UI1:
      return sdbus::Variant(value.AsByte());
    // A D-Bus variant must hold some value, so an empty one carries int32 0, matching the "i" that
    // PayloadSignature expects.
    default:
      return sdbus::Variant(int32_t{0});
  }
}

// Relies on ReadVariant having compared the signatures: each get asks for exactly the type the
// payload holds.
std::unique_ptr<SafeArray> ArrayFromPayload(VarType element, const sdbus::Variant& payload,
                                            int32_t lb) {
  switch (element) {
    case VarType::R8:
      return SafeArray::FromDoubles(payload.get<std::vector<double>>(), lb);
    case VarType::UI1:
      return SafeArray::FromBytes(payload.get<std::vector<uint8_t>>(), lb);
    case VarType::Bstr: {
      std::vector<Bstr> texts;
      for (const auto& t : payload.get<std::vector<std::string>>()) texts.emplace_back(t);
      return SafeArray::FromTexts(std::move(texts), lb);
    }
    case VarType::I4: {
      auto values = payload.get<std::vector<int32_t>>();
      // Starts with no elements but the right lower bound; assigning through Ints() then sets
      // contents and length together. A null array is passed on for ReadVariant to refuse.
      auto array = SafeArray::Create(VarType::I4, 0, lb);
      if (array) *array->Ints() = std::move(values);
      return array;
    }
    case VarType::I2: {
      auto values = payload.get<std::vector<int16_t>>();
      auto array = SafeArray::Create(VarType::I2, 0, lb);
      if (array) *array->Shorts() = std::move(values);
      return array;
    }
    default:
      return nullptr;
  }
}

}  // namespace

bool VariantHoldsNul(const Variant& value) {
  if (const SafeArray* array = value.ArrayValue()) {
    if (auto* texts = array->Texts()) {
      for (const Bstr& text : *texts) {
        if (text.HoldsNul()) return true;
      }
    }
    // Arrays end here whatever their elements, so AsText below is reached only for a single value.
    return false;
  }
  return value.BaseType() == VarType::Bstr && value.AsText().HoldsNul();
}

void WriteVariant(sdbus::Message& message, const Variant& value) {
  const SafeArray* array = value.ArrayValue();
  const int32_t lowerBound = array ? array->LowerBound() : 0;
  sdbus::Variant payload = array ? ArrayPayload(*array) : ScalarPayload(value);
  message << sdbus::Struct<uint16_t, int32_t, sdbus::Variant>(value.Vt(), lowerBound, payload);
}

Variant ReadVariant(sdbus::Message& message) {
  sdbus::Struct<uint16_t, int32_t, sdbus::Variant> wire;
  message >> wire;
  const uint16_t vt = std::get<0>(wire);
  const int32_t lowerBound = std::get<1>(wire);
  const sdbus::Variant& payload = std::get<2>(wire);
  if (!IsKnownVariantCode(vt)) ThrowInvalidArgs("unknown VT code " + std::to_string(vt));
  // Must come before any get below, so that a mismatch is answered with InvalidArgs. An R8 array
  // code with an "ai" payload stops here, since "ad" was expected.
  if (payload.peekValueType() != PayloadSignature(vt))
    ThrowInvalidArgs("VARIANT value is not of its VT");
  const bool byRef = (vt & VT_BYREF) != 0;
  const auto base = static_cast<VarType>(vt & kVtTypeMask);
  if (vt & VT_ARRAY) {
    auto array = ArrayFromPayload(base, payload, lowerBound);
    // Null also stands for an element type that has no array form, such as Empty.
    if (!array) ThrowInvalidArgs("array could not be built");
    return Variant::Array(std::move(array), byRef);
  }
  switch (base) {
    case VarType::I2:
      return Variant::Int16(payload.get<int16_t>(), byRef);
    case VarType::I4:
      return Variant::Int32(payload.get<int32_t>(), byRef);
    case VarType::R8:
      return Variant::Double(payload.get<double>(), byRef);
    case VarType::Bstr:
      return Variant::Text(Bstr(payload.get<std::string>()), byRef);
    case VarType::UI1:
      return Variant::Byte(payload.get<uint8_t>(), byRef);
    // An empty variant ends here; its placeholder 0 and its by-ref bit are dropped.
    default:
      return Variant();
  }
}

void WriteDoubles(sdbus::Message& message, const double* values, size_t count) {
  message << (values ? std::vector<double>(values, values + count) : std::vector<double>());
}

bool ReadDoubles(sdbus::Message& message, double* values, size_t count) {
  std::vector<double> wire;
  message >> wire;
  // Tested before the length, or a null record would be refused as one of the wrong size. The
  // caller's values stay untouched.
  if (wire.empty()) return false;
  // Guards the copy below, as values has room for count doubles only. With a count of 32, both 31
  // and 33 are refused.
  if (wire.size() != count) {
    ThrowInvalidArgs("record of " + std::to_string(wire.size()) + " doubles, expected " +
                     std::to_string(count));
  }
  std::copy(wire.begin(), wire.end(), values);
  return true;
}

}  // namespace com::bus
