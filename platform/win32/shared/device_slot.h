#pragma once
// The process's one device registry. The server program and every module it loads link
// their own copy of win32; this small shared library is where they meet, so that a driver
// handle the server hands a module names the server's device in the module as well.
namespace win32 {

// The registry every copy uses: the first copy's to claim the slot (mine), until that copy
// ends. A later claim returns the holder.
__attribute__((visibility("default"))) void* ClaimProcessDevices(void* mine);
// A copy that ends gives the slot back when it holds it.
__attribute__((visibility("default"))) void ReleaseProcessDevices(void* mine);

}  // namespace win32
