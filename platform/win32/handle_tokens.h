#pragma once
// The process's handle values. Device handles and event handles are 32-bit tokens from one
// counter, so a handle of one kind is never also a handle of another and a handle passed as
// the wrong kind can be told apart from a made-up one.
#include <cstdint>
#include <functional>

namespace win32 {

// The next token that is neither 0, 0xFFFFFFFF nor one for which inUse answers true (a table
// passes its own check; the counter goes round all 32 bits before a value comes back).
// 0 when every try was in use.
uint32_t NewHandleToken(const std::function<bool(uint32_t)>& inUse);

}  // namespace win32
