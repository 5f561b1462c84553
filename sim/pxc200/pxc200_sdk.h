#pragma once
// The PXC200 frame-grabber SDK as its callers see it: two libraries, the grabber library
// "pxc2_NT" and the frame library "frame_32", each exporting "OpenLibrary", which fills a
// table of function pointers, and "CloseLibrary", which releases it. A table is an array of
// pointer-sized slots; slot 0 holds the library's module handle (the caller's). Sizes are
// given as the SDK counts them: four bytes a slot.
#include <cstdint>

namespace pxc200 {

using Grabber = void*;
using Frame = void*;
using GrabHandle = intptr_t;  // 0: none

constexpr int kGrabberTableBytes = 312;
constexpr int kFrameTableBytes = 104;
constexpr int SlotOf(int byteOffset) { return byteOffset / 4; }
constexpr int kGrabberSlots = SlotOf(kGrabberTableBytes);
constexpr int kFrameSlots = SlotOf(kFrameTableBytes);

using OpenLibraryFn = int (*)(void** table, int bytes);  // 0: failed
using CloseLibraryFn = void (*)(void** table);

// The grabber table's slots used.
constexpr int kAllocateGrabber = SlotOf(8);  // Grabber (int which), -1: any
constexpr int kFreeGrabber = SlotOf(12);     // void (Grabber)
constexpr int kGrabStatus = SlotOf(24);      // int (Grabber): bit value 2 = the last grab failed
constexpr int kGrab = SlotOf(52);            // GrabHandle (Grabber, Frame, int flags)
constexpr int kWaitGrab = SlotOf(64);        // void (Grabber, GrabHandle)
constexpr int kAllocateFrame = SlotOf(76);   // Frame (int width, int height, int bits)
constexpr int kVideoType = SlotOf(96);       // int (Grabber): 0, 2 768 x 575; 1 640 x 485
constexpr int kSetWidthA = SlotOf(100);      // void (Grabber, int) for the geometry, in pairs
constexpr int kSetHeightA = SlotOf(104);
constexpr int kSetWidthB = SlotOf(108);
constexpr int kSetHeightB = SlotOf(112);
constexpr int kSetLeft = SlotOf(116);
constexpr int kSetTop = SlotOf(120);
constexpr int kSetCamera = SlotOf(168);      // void (Grabber, int input, int)
constexpr int kSetContrast = SlotOf(176);    // void (Grabber, int, int)
constexpr int kSetBrightness = SlotOf(180);  // void (Grabber, int, int)
constexpr int kSetVideoLevel = SlotOf(212);  // double (Grabber, int)
// The frame table's.
constexpr int kFreeFrame = SlotOf(24);  // void (Frame)
constexpr int kCopyRow = SlotOf(44);    // void (Frame, uint8_t* to, int row), row 0 the top

constexpr int kGrabAtOnce = 0;
constexpr int kGrabQueued = 8;
constexpr int kGrabFailedBit = 2;

using AllocateGrabberFn = Grabber (*)(int);
using GrabberFn = void (*)(Grabber);
using GrabberIntFn = int (*)(Grabber);
using GrabFn = GrabHandle (*)(Grabber, Frame, int);
using WaitGrabFn = void (*)(Grabber, GrabHandle);
using AllocateFrameFn = Frame (*)(int, int, int);
using SetValueFn = void (*)(Grabber, int);
using SetValue2Fn = void (*)(Grabber, int, int);
using SetLevelFn = double (*)(Grabber, int);
using FreeFrameFn = void (*)(Frame);
using CopyRowFn = void (*)(Frame, uint8_t*, int);

}  // namespace pxc200
