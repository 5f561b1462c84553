#pragma once
// What every Tavix header shares: the Windows names of the types the pages use, on the
// class-library layer (platform/mfc) and the automation interface (platform/com).
#include <cstdint>

#include "platform/com/bstr.h"
#include "platform/com/elements.h"
#include "platform/com/ivelomarch.h"
#include "platform/com/variant.h"
#include "platform/mfc/cstring.h"
#include "platform/mfc/resources.h"

using mfc::COLORREF;
using mfc::CString;
using mfc::RGB;

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = unsigned int;
using HINSTANCE = mfc::ResourceModule*;
using HWND = class QObject*;
using HHOOK = uintptr_t;  // 0: none
using BSTR = com::Bstr;
using VARIANT = com::Variant;
using tagELEMENTS = com::tagELEMENTS;
using IVelomarch = com::IVelomarch;

// The virtual-key codes of the function keys.
inline constexpr int VK_F1 = 0x70;
inline constexpr int VK_F12 = 0x7B;
