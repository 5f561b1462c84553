#pragma once
// Narrow text helpers: the server's text is Windows-1252, bounded copies into fixed fields.
#include <cstddef>
#include <string>
#include <string_view>

namespace win32 {

// Copies at most capacity - 1 bytes of src and a terminator; returns the bytes copied.
size_t CopyText(char* dst, size_t capacity, std::string_view src);

// The text of a fixed zero-terminated field, never reading past capacity.
std::string_view FieldText(const char* field, size_t capacity);

std::string Cp1252ToUtf8(std::string_view text);
// Characters without a Windows-1252 form become '?'.
std::string Utf8ToCp1252(std::string_view text);

// ASCII case rules of the profile functions and the registry.
bool EqualsNoCase(std::string_view a, std::string_view b);
std::string ToUpperAscii(std::string_view s);

}  // namespace win32
