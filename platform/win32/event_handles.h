#pragma once
// The process's event objects as the driver host reaches them: by a handle the server
// passed in a request (ObReferenceObjectByHandle), or by name (IoCreateNotificationEvent).
// User-mode handles are made by CreateEvent and OpenEvent (win32_api.h); an event lives as
// long as a handle or a reference holds it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/win32/event.h"
#include "platform/win32/ntstatus.h"

namespace win32 {

// A new handle to event with the given access (win32_api.h's rights); 0 when none is left.
uint32_t AddEventHandle(std::shared_ptr<Event> event, uint32_t access);
bool CloseEventHandle(uint32_t handle);  // false when it is no event handle

// The event a handle names, when the handle grants every right in desiredAccess. Status:
// Success; InvalidHandle for a handle that names nothing; ObjectTypeMismatch for a handle of
// another kind (a device); AccessDenied for missing rights. Null on failure.
std::shared_ptr<Event> ReferenceEventByHandle(uint32_t handle, uint32_t desiredAccess,
                                              NtStatus* status);

// The event of a name, made (with manualReset and initialState) when no live event has it.
// existed (may be null) tells which. A kernel name may carry the "\BaseNamedObjects\"
// prefix; it names the same event as the bare name in user mode. Null for an empty name.
std::shared_ptr<Event> OpenOrCreateNamedEvent(const std::string& name, bool manualReset,
                                              bool initialState, bool* existed);
// The live event of a name, or null.
std::shared_ptr<Event> FindNamedEvent(const std::string& name);

size_t EventHandleCount();  // open event handles (for tests)

}  // namespace win32
