/*
 * Turns calls on the automation object into calls of free functions, and sends the server's events
 * to the connected clients. On the way in, texts become Windows-1252 and a result of 0 becomes
 * S_OK, other results S_FALSE, with the reason usually in *piError. On the way out, static firing
 * routines build the BSTR and VARIANT arguments separately for each sink of one process-wide
 * table. An object also remembers the axis handles and drill lists it opened, guarded by
 * handlesMutex_, and checks them before it acts on one. Its destructor stops its jogs and closes
 * its remaining lists.
 */
#include "server/com/cvelomarch.h"

#include <atomic>
#include <string>
#include <vector>

#include "server/com/axis_command_methods.h"
#include "server/com/axis_register_methods.h"
#include "server/com/configuration_methods.h"
#include "server/com/debug_methods.h"
#include "server/com/drill_list_methods.h"
#include "server/com/event_signal_methods.h"
#include "server/com/io_methods.h"
#include "server/com/iso_program_methods.h"
#include "server/com/plc_sample_method.h"
#include "server/com/process_methods.h"
#include "server/com/process_record_method.h"
#include "server/com/server_module.h"
#include "server/com/subsystem_registry_methods.h"
#include "server/com/system_status_methods.h"
#include "server/com/task_register_methods.h"
#include "server/com/wait_io_method.h"
#include "server/executive/manual_axis_commands.h"
#include "server/iso/channel/iso_channel_control.h"
#include "server/iso/channel/iso_event_wait.h"
#include "server/records/server_globals.h"

namespace {

// Set by the first constructor and never reset, so the sink table is cleared once in the life of
// the process.
std::atomic<bool> g_firstObjectConstructed{false};
// One switch for the whole process, off until SetArrayEventsOn turns it on; it governs
// FireEventoArray alone.
std::atomic<bool> g_arrayEventsOn{false};

// The server's own texts are Windows-1252, so they must be converted from that code page and not
// taken as UTF-8.
com::Bstr ToBstr(std::string_view narrow) { return com::Bstr::FromCp1252(narrow); }

// Makes a fresh client VARIANT from the server's own variant. A null pointer and an Empty variant
// both give an empty VARIANT, so callers can pass on an event without a value. A new VariantType
// needs its own case here, or clients will receive an empty VARIANT for it.
com::Variant ToComVariant(const Variant* variant) {
  if (variant == nullptr) return {};
  switch (variant->Type()) {
    case VariantType::Int16:
      return com::Variant::Int16(variant->AsInt16());
    case VariantType::DoubleArray:
      return com::Variant::Array(com::SafeArray::FromDoubles(variant->AsDoubles()));
    case VariantType::Empty:
      break;
  }
  return {};
}

com::tagELEMENTS ToComElements(const tagELEMENTS& elements) {
  com::tagELEMENTS out;
  // The client struct sets the bound, so the server's value array must have at least
  // kElementsCount entries.
  for (size_t i = 0; i < com::kElementsCount; ++i) out.dElements[i] = elements.value[i];
  return out;
}

// Result 1 and piError 1: what this server does not offer yet. Before it, each such method
// clears the out values its own algorithm clears first, so a client sees what it would see
// from a refusal of the finished method.
com::HRESULT RefuseWithError(int* piError) {
  // A null piError is allowed; the client then learns of the refusal from the result alone.
  if (piError != nullptr) *piError = 1;
  return com::S_FALSE;
}

template <typename T>
void ClearOut(T* out) {
  if (out != nullptr) *out = T{};
}

// Sub-systems of the CNC, lathe and drilling heads, by number or addressed by number.
bool IsHeadSubSystem(int number) {
  // Numbers and their negatives count alike: 4 and -4 both give true, while 3 and 0 give false.
  // GetSubSystemProcessRecord uses this to decide whether it writes the client's elements.
  switch (number) {
    case 2:
    case 4:
    case 5:
    case -2:
    case -4:
    case -5:
      return true;
    default:
      return false;
  }
}

// The dispatcher's view of the firing routines.
class CVelomarchFiring final : public EventFiring {
 public:
  // The overrides only forward. The routines behind them are static, so this adapter holds no
  // state and events can be fired while no CVelomarch object exists.
  void FireEvento(int16_t kind, std::string_view text, double value, int32_t target) override {
    CVelomarch::FireEvento(kind, text, value, target);
  }
  void FireEventoDoppio(int16_t kind, std::string_view text, double v1, double v2,
                        int32_t target) override {
    CVelomarch::FireEventoDoppio(kind, text, v1, v2, target);
  }
  void FireEventoArray(int16_t kind, std::span<const uint8_t> bytes) override {
    CVelomarch::FireEventoArray(kind, bytes);
  }
  void FireOnSystemEvent(std::string_view m, int32_t p1, int32_t p2, int32_t n,
                         const Variant* v) override {
    CVelomarch::FireOnSystemEvent(m, p1, p2, n, v);
  }
  void FireOnCompleteCommand(std::string_view m, int32_t p1, int32_t p2, int32_t n,
                             const Variant* v, int32_t target) override {
    CVelomarch::FireOnCompleteCommand(m, p1, p2, n, v, target);
  }
  void FireOnCompleteElement(std::string_view m, int32_t p1, int32_t p2, int32_t n,
                             const tagELEMENTS& e, int32_t target) override {
    CVelomarch::FireOnCompleteElement(m, p1, p2, n, e, target);
  }
  void FireOnRequestServiceEvent(std::string_view m, std::string_view f, int32_t p1, int32_t p2,
                                 int32_t n, const Variant* v) override {
    CVelomarch::FireOnRequestServiceEvent(m, f, p1, p2, n, v);
  }
  void FireOnRequestServiceEventElement(std::string_view m, std::string_view f, int32_t p1,
                                        int32_t p2, int32_t n, const tagELEMENTS& e) override {
    CVelomarch::FireOnRequestServiceEventElement(m, f, p1, p2, n, e);
  }
  void FireEventError(int16_t code, std::span<const double> values,
                      std::span<const std::string> texts) override {
    CVelomarch::FireEventError(code, values, texts);
  }
};

}  // namespace

// The table is built on first use, which avoids any dependence on the order in which globals are
// initialised. The objects and the static firing routines all reach the same table through this
// function.
com::EventSinkTable& ServerSinkTable() {
  static com::EventSinkTable table;
  return table;
}

// The pointer is taken by reference and set to null after the release, so a second call with the
// same variable does nothing.
void FreeEventVariant(Variant*& variant) {
  if (variant == nullptr) return;
  FreeVariant(variant);  // under AllocatorLock, as it was allocated
  variant = nullptr;
}

// ---- object ----

CVelomarch::CVelomarch() {
  // exchange returns the old value, so just one constructor sees false, even if two objects are
  // created at the same moment. A later object must not clear the table, since that would cut off
  // the sinks of clients already connected.
  if (!g_firstObjectConstructed.exchange(true)) ServerSinkTable().Clear();
  // Paired with the Unlock at the end of the destructor, so an object holds one lock on the module
  // for its whole life.
  TheServerModule().Lock();
}

CVelomarch::~CVelomarch() {
  // The object's jogs end with it: Release and a client gone from the bus both come here.
  StopJogsOwnedBy(this);
  // Lists the client did not close are closed here. Nobody is left to read an error, so a null
  // piError is passed and the result is dropped. This comes before Unlock, while the object still
  // holds its lock on the module.
  for (const int list : drillLists_) (void)CloseDrillRoutListMethod(list, nullptr);
  TheServerModule().Unlock();
}

// The sink goes into the shared table and is not tied to this object. It therefore also receives
// events that other objects' calls cause, and it stays connected until it is removed from the
// table.
com::HRESULT CVelomarch::Advise(const std::shared_ptr<com::IUnknown>& sink, uint32_t* cookie) {
  return ServerSinkTable().Advise(sink, cookie);
}

// The cookie is looked up in the shared table, so it does not matter which object the sink was
// registered through.
com::HRESULT CVelomarch::Unadvise(uint32_t cookie) { return ServerSinkTable().Unadvise(cookie); }

// ---- firing ----

void CVelomarch::FireEvento(int16_t kind, std::string_view text, double value, int32_t target) {
  // Events of kind 1 are offered to the ISO channels first. If a channel takes one, no client sees
  // it; if none does, it goes to the sinks like the other kinds. The order matters, because a
  // client would otherwise also receive events meant for a running ISO program.
  if (kind == 1 && OfferEventToIsoChannels(text, value)) return;
  ServerSinkTable().ForTarget(
      target, [&](com::_IVelomarchEventi& sink) { sink.Evento(kind, ToBstr(text), value); });
}

void CVelomarch::FireEventoDoppio(int16_t kind, std::string_view text, double value1, double value2,
                                  int32_t target) {
  // These events go straight to the sinks: unlike FireEvento, kind 1 is not offered to the ISO
  // channels here.
  ServerSinkTable().ForTarget(target, [&](com::_IVelomarchEventi& sink) {
    sink.EventoDoppio(kind, ToBstr(text), value1, value2);
  });
}

void CVelomarch::FireEventoArray(int16_t kind, std::span<const uint8_t> bytes) {
  // While the switch is off the bytes are dropped, not kept, so a client that turns it on later
  // receives only what is fired from then on.
  if (!g_arrayEventsOn.load()) return;
  ServerSinkTable().ForEachSink([&](com::_IVelomarchEventi& sink) {
    // The array is built anew for each sink and freed when the lambda returns. A sink gets a plain
    // pointer to it and must copy the bytes if it needs them after the call.
    auto array = com::SafeArray::FromBytes(std::vector<uint8_t>(bytes.begin(), bytes.end()));
    sink.EventoArray(kind, array.get());
  });
}

void CVelomarch::FireOnSystemEvent(std::string_view sMsg, int32_t p1, int32_t p2, int32_t count,
                                   const Variant* variant) {
  ServerSinkTable().ForEachSink([&](com::_IVelomarchEventi& sink) {
    // The VARIANT is local to one sink's call. The sink receives its address, so a shared one
    // would let a change made by one client reach the next.
    com::Variant v = ToComVariant(variant);
    sink.OnSystemEvent(ToBstr(sMsg), p1, p2, count, &v);
  });
}

void CVelomarch::FireOnCompleteCommand(std::string_view sMsg, int32_t p1, int32_t p2, int32_t count,
                                       const Variant* variant, int32_t target) {
  // A completion answers one request, so it carries a target, which the table uses to choose the
  // sinks. System events and service requests have no target and go to all sinks.
  ServerSinkTable().ForTarget(target, [&](com::_IVelomarchEventi& sink) {
    com::Variant v = ToComVariant(variant);
    sink.OnCompleteCommand(ToBstr(sMsg), p1, p2, count, &v);
  });
}

void CVelomarch::FireOnCompleteElement(std::string_view sMsg, int32_t p1, int32_t p2, int32_t count,
                                       const tagELEMENTS& elements, int32_t target) {
  ServerSinkTable().ForTarget(target, [&](com::_IVelomarchEventi& sink) {
    // The struct is converted inside the lambda for the same reason as the VARIANTs: each sink
    // gets its own copy to read or change.
    com::tagELEMENTS e = ToComElements(elements);
    sink.OnCompleteElement(ToBstr(sMsg), p1, p2, count, &e);
  });
}

void CVelomarch::FireOnRequestServiceEvent(std::string_view sMsg, std::string_view sMsgFunz,
                                           int32_t p1, int32_t p2, int32_t count,
                                           const Variant* variant) {
  // A service request goes to all sinks. The answer comes back through another method,
  // WriteServiceParameterAndContinue or WriteServiceElementAndContinue, and not through this
  // event's arguments.
  ServerSinkTable().ForEachSink([&](com::_IVelomarchEventi& sink) {
    com::Variant v = ToComVariant(variant);
    sink.OnRequestServiceEvent(ToBstr(sMsg), ToBstr(sMsgFunz), p1, p2, count, &v);
  });
}

void CVelomarch::FireOnRequestServiceEventElement(std::string_view sMsg, std::string_view sMsgFunz,
                                                  int32_t p1, int32_t p2, int32_t count,
                                                  const tagELEMENTS& elements) {
  ServerSinkTable().ForEachSink([&](com::_IVelomarchEventi& sink) {
    com::tagELEMENTS e = ToComElements(elements);
    sink.OnRequestServiceEventElement(ToBstr(sMsg), ToBstr(sMsgFunz), p1, p2, count, &e);
  });
}

void CVelomarch::FireEventError(int16_t code, std::span<const double> values,
                                std::span<const std::string> texts) {
  // The event has exactly five places for values and five for texts. Places not filled keep 0 or
  // an empty text, so the sink can be called with a full argument list whatever the spans hold.
  double v[5] = {};
  std::string t[5];
  // Extra entries are dropped: of seven values the first five are sent and nv is 5. With two
  // values nv is 2 and v[2] to v[4] stay 0.
  const size_t nv = std::min<size_t>(values.size(), 5);
  const size_t nt = std::min<size_t>(texts.size(), 5);
  for (size_t i = 0; i < nv; ++i) v[i] = values[i];
  for (size_t i = 0; i < nt; ++i) t[i] = texts[i];
  ServerSinkTable().ForEachSink([&](com::_IVelomarchEventi& sink) {
    // The counts sent are the cut ones, so they never exceed the five places. They are also what
    // tells a client a real 0 or empty text from an unused place.
    sink.EventError(code, static_cast<short>(nv), v[0], v[1], v[2], v[3], v[4],
                    static_cast<short>(nt), ToBstr(t[0]), ToBstr(t[1]), ToBstr(t[2]), ToBstr(t[3]),
                    ToBstr(t[4]));
  });
}

// Takes effect for all clients at once. The flag is atomic, so it can be changed while another
// thread fires.
void CVelomarch::SetArrayEventsOn(bool on) { g_arrayEventsOn.store(on); }

// All callers share the one adapter, which lives until the process ends, so a reference to it can
// be kept.
EventFiring& CVelomarch::Firing() {
  static CVelomarchFiring firing;
  return firing;
}

// ---- methods built here ----

com::HRESULT CVelomarch::Test(short iTestNumber) {
  (void)iTestNumber;
  // Kind 0 is not offered to the ISO channels, so this event goes to the sinks directly. A client
  // can use it to check that its event connection works, whatever test number it passes.
  FireEvento(0, "Prova", 123.0);
  return com::S_OK;
}

// ---- system configuration and event log ----

com::HRESULT CVelomarch::GetEventsLogFile(int iKindCommand, int iNumberMsg,
                                          int* piNumberMsgRetrieve, com::VARIANT* pMsg,
                                          int* piNumberElementMsg, int* piError) {
  // The leading :: is required here and in the other methods that share a name with their free
  // function. Without it the name would find this member, and the call would repeat itself without
  // end.
  return ::GetEventsLogFile(iKindCommand, iNumberMsg, piNumberMsgRetrieve, pMsg, piNumberElementMsg,
                            piError);
}

com::HRESULT CVelomarch::DeleteEventsLOGFILE(int iNumberMsg, int* piError) {
  return ::DeleteEventsLOGFILE(iNumberMsg, piError);
}

com::HRESULT CVelomarch::ReadSystemConfiguration(int iKindObject, const com::BSTR& sNameSession,
                                                 int* piNumberBSTR, com::VARIANT* pVarBSTR,
                                                 int* piError) {
  // The error codes and null checks belong to the free function, which already returns an HRESULT,
  // so nothing is mapped here.
  return ::ReadSystemConfiguration(iKindObject, sNameSession, piNumberBSTR, pVarBSTR, piError);
}

com::HRESULT CVelomarch::EditSystemConfiguration(const com::BSTR& sNameSession,
                                                 const com::BSTR& sEntry,
                                                 const com::BSTR& sParameter, int* piError) {
  return ::EditSystemConfiguration(sNameSession, sEntry, sParameter, piError);
}

com::HRESULT CVelomarch::GetNumberAndNameKindElement(int iKindOfElement, int* piNumberBSTR,
                                                     com::VARIANT* pVarBSTR, int* piError) {
  return ::GetNumberAndNameKindElement(iKindOfElement, piNumberBSTR, pVarBSTR, piError);
}

com::HRESULT CVelomarch::ReadElementConfiguration(int iKindOfElement, int iModeNumberOrName,
                                                  int iNumber, const com::BSTR& sName,
                                                  int* piNumberBSTR, com::VARIANT* pVarBSTR,
                                                  int* piError) {
  return ::ReadElementConfiguration(iKindOfElement, iModeNumberOrName, iNumber, sName, piNumberBSTR,
                                    pVarBSTR, piError);
}

com::HRESULT CVelomarch::EditElementConfiguration(int iKindOfElement, int iModeNumberOrName,
                                                  int iNumber, const com::BSTR& sName, int iMode,
                                                  const com::BSTR& sEntry,
                                                  const com::BSTR& sParameter, int* piError) {
  return ::EditElementConfiguration(iKindOfElement, iModeNumberOrName, iNumber, sName, iMode,
                                    sEntry, sParameter, piError);
}

// ---- the methods, forwarded to their own functions; those this server does not offer yet
// answer result 1, piError 1, outs cleared as their algorithms clear them before they refuse ----

com::HRESULT CVelomarch::GetInformations(int* piStatus, int* piNumberSampleError,
                                         double* pdTimeSample, double* pdTimeUsed) {
  // The free functions with an int result use 0 for done. Anything else becomes S_FALSE, so a
  // client cannot tell two non-zero results apart by the HRESULT.
  return GetInformationsMethod(piStatus, piNumberSampleError, pdTimeSample, pdTimeUsed) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::GetSystemStatus(int* piStatus) {
  return GetSystemStatusMethod(piStatus) == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT CVelomarch::SystemCommand(int iCommand) {
  return SystemCommandMethod(iCommand) == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT CVelomarch::ReadAxisRegister(int iKindName, const com::BSTR& sAxisName,
                                          int iNumberAxis, int iKindRegister, double* pdValue,
                                          int* piError) {
  // The converted name is a temporary that lives until the whole call expression ends, so the
  // string_view made from it is valid during the call. The method must not keep that view.
  return ReadAxisRegisterMethod(iKindName, sAxisName.ToCp1252(), iNumberAxis, iKindRegister,
                                pdValue, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::WriteAxisRegister(int iKindName, const com::BSTR& sAxisName,
                                           int iNumberAxis, int iKindRegister, int iMode,
                                           double dValue, int* piError) {
  // iMode is handed on unchanged; a non-zero value ends up as bit 7 of the register number in the
  // driver record.
  return WriteAxisRegisterMethod(iKindName, sAxisName.ToCp1252(), iNumberAxis, iKindRegister, iMode,
                                 dValue, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::StartAxisBuffer(int iKindName, const com::BSTR& sAxisName, int iNumberAxis,
                                         int iNumberRegister, int iKindRegister1,
                                         int iKindRegister2, int iKindRegister3, int iKindRegister4,
                                         int* piError) {
  // Sampling is one state for the whole process and no object is passed as its owner. While one
  // client's sampling is active, a start from any other client is refused with error 4.
  return StartAxisBufferMethod(iKindName, sAxisName.ToCp1252(), iNumberAxis, iNumberRegister,
                               iKindRegister1, iKindRegister2, iKindRegister3, iKindRegister4,
                               piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::ReadAxesBuffer(com::VARIANT* pVar, int* piNumberElements, int* piError) {
  // The method fills the server's own variant type, so the result is collected here first and
  // converted afterwards.
  Variant values;
  const int result = ReadAxesBufferMethod(&values, piNumberElements, piError);
  // Without an answer (no driver device) the caller's VARIANT is left as it was.
  if (pVar != nullptr && values.Type() != VariantType::Empty) *pVar = ToComVariant(&values);
  return result == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT CVelomarch::StopAxisBuffer(int* piError) {
  // The stop names no object either, so it ends the process-wide sampling whichever client started
  // it.
  return StopAxisBufferMethod(piError) == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT CVelomarch::SendCommandAxis(int iKindName, const com::BSTR& sAxisName, int iNumberAxis,
                                         int iKindCommand, double dPosition, int iMode,
                                         double dVelocity, double dAcceleration,
                                         double dDecelleration, int* piError) {
  // This object is passed as the owner of the command. The destructor relies on it:
  // StopJogsOwnedBy(this) can find only jogs that were started under the same pointer.
  return SendCommandAxisMethod(this, iKindName, sAxisName.ToCp1252(), iNumberAxis, iKindCommand,
                               dPosition, iMode, dVelocity, dAcceleration, dDecelleration,
                               piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::ChangeOnFlyDinamicParameterAxis(int iKindName, const com::BSTR& sAxisName,
                                                         int iNumberAxis, int iMode,
                                                         double dVelocity, double dAcceleration,
                                                         double dDecelleration, int* piError) {
  // No owner is passed, unlike in SendCommandAxis, since this call changes the values of a motion
  // and starts none.
  return ChangeOnFlyDinamicParameterAxisMethod(iKindName, sAxisName.ToCp1252(), iNumberAxis, iMode,
                                               dVelocity, dAcceleration, dDecelleration,
                                               piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

// True only for a handle this object opened and has not closed. The same mutex guards the set of
// drill lists, so code that already holds it must not call this.
bool CVelomarch::OwnsAxisHandle(int handle) const {
  std::lock_guard lock(handlesMutex_);
  return axisHandles_.count(handle) != 0;
}

com::HRESULT CVelomarch::OpenHandleAxes(int* piHandle, int* piError) {
  int handle = 0;
  // After a refusal *piHandle keeps the value the client put there; the reason is in *piError.
  if (OpenHandleAxesMethod(&handle, piError) != 0) return com::S_FALSE;
  // A handle of 0 is passed to the client but not recorded, so later calls with 0 are refused as
  // not owned.
  if (handle != 0) {
    // The lock covers only the insert, not the opening above, so a slow open does not hold up
    // checks of other handles. The handle is recorded before the client receives it, so its first
    // use already finds it.
    std::lock_guard lock(handlesMutex_);
    axisHandles_.insert(handle);
  }
  if (piHandle != nullptr) *piHandle = handle;
  return com::S_OK;
}

// A handle another object opened, one closed or never opened moves nothing: error 2, as the
// close of a handle that is not open answers.
com::HRESULT CVelomarch::CommandMotionAxes(int iHandle, const com::BSTR& sCommand,
                                           const com::BSTR& sParameters, int iNotifyRequest,
                                           int* piError, int iCookie) {
  // Ownership is tested only while the driver device is open. Without a device the call goes on to
  // the method, so the client gets the method's own answer for that state and not error 2.
  if (DriverDeviceOpen() && !OwnsAxisHandle(iHandle)) {
    if (piError != nullptr) *piError = kNotAnOpenAxisHandle;
    return com::S_FALSE;
  }
  return CommandMotionAxesMethod(iHandle, sCommand.ToCp1252(), sParameters.ToCp1252(),
                                 iNotifyRequest, piError, iCookie) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::CloseHandleAxes(int iHandle, int* piError) {
  // Here ownership is tested first in any case, with or without a driver device, so closing the
  // same handle twice answers kNotAnOpenAxisHandle the second time.
  if (!OwnsAxisHandle(iHandle)) {
    if (piError != nullptr) *piError = kNotAnOpenAxisHandle;
    return com::S_FALSE;
  }
  // The close runs before the lock is taken, so other calls on this object do not wait for it.
  const int result = CloseHandleAxesMethod(iHandle, piError);
  std::lock_guard lock(handlesMutex_);
  // The handle is forgotten even when the close was refused. A client that gets S_FALSE here
  // cannot try again with the same handle; it has to open a new one.
  axisHandles_.erase(iHandle);
  return result == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT CVelomarch::ChangeDinamicParameterSystem(double dVelocity, double dAcceleration,
                                                      double dDecelleration, double dVelocityPerc,
                                                      double dAccelerationPerc,
                                                      double dDecellerationPerc, int* piError) {
  return ChangeDinamicParameterSystemMethod(dVelocity, dAcceleration, dDecelleration, dVelocityPerc,
                                            dAccelerationPerc, dDecellerationPerc, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::ReadIO(int iKindName, const com::BSTR& sIOName, int iNumberIO, int iKindIO,
                                int iKindValue, double* pdValue, int* piError) {
  return ReadIoMethod(iKindName, sIOName.ToCp1252(), iNumberIO, iKindIO, iKindValue, pdValue,
                      piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::WriteIO(int iKindName, const com::BSTR& sIOName, int iNumberIO,
                                 int iKindIO, int iKindValue, double dValue, int* piError) {
  return WriteIoMethod(iKindName, sIOName.ToCp1252(), iNumberIO, iKindIO, iKindValue, dValue,
                       piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::WaitIO(int iKindName, const com::BSTR& sIOName, int iNumberIO, int iKindIO,
                                int iKindValue, double dValueLow, double dValueHigth,
                                double dTimeSec, int iNotifyRequest, int* piError) {
  return WaitIoMethod(iKindName, sIOName.ToCp1252(), iNumberIO, iKindIO, iKindValue, dValueLow,
                      dValueHigth, dTimeSec, iNotifyRequest, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::GetSubSystemStatus(int iNumberSubSystem, int* piStatus, int* piError) {
  return GetSubSystemStatusMethod(iNumberSubSystem, piStatus, piError) == 0 ? com::S_OK
                                                                            : com::S_FALSE;
}

com::HRESULT CVelomarch::SubSystemCommand(int iNumberSubSystem, const com::BSTR& sCommandStr,
                                          const com::BSTR& sParameterStr,
                                          int iNumberParameterDouble, com::VARIANT* pdVarParameter,
                                          int* piError) {
  (void)sParameterStr;
  (void)pdVarParameter;  // not used by any word
  return SubSystemCommandMethod(iNumberSubSystem, sCommandStr.ToCp1252(), iNumberParameterDouble,
                                piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::GetSubSystemRegistry(int iNumberSubSystem, const com::BSTR& sNameRegistry,
                                              int iFirstElementRegistry, int iLastElementRegistry,
                                              int* piNumberValue, com::VARIANT* pVar,
                                              int* piError) {
  // The registry methods answer with an enum in place of an int. Only Done becomes S_OK; the
  // client finds the kind of refusal in *piError.
  return GetSubSystemRegistryMethod(iNumberSubSystem, sNameRegistry.ToCp1252(),
                                    iFirstElementRegistry, iLastElementRegistry, piNumberValue,
                                    pVar, piError) == RegistryOutcome::Done
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::SetSubSystemRegistry(int iNumberSubSystem, const com::BSTR& sNameRegistry,
                                              int iFirstElementRegistry, int iLastElementRegistry,
                                              int iNumberValue, com::VARIANT* pVar, int* piError) {
  (void)iNumberValue;
  // The client's iNumberValue is not used: the first and last element give the range, and the
  // values come from pVar itself.
  return SetSubSystemRegistryMethod(iNumberSubSystem, sNameRegistry.ToCp1252(),
                                    iFirstElementRegistry, iLastElementRegistry, pVar,
                                    piError) == RegistryOutcome::Done
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::GetSubSystemArray(int iNumberSubSystem, const com::BSTR& sNameArray,
                                           int iFirstElementArrayI, int iLastElementArrayI,
                                           int iFirstElementArrayJ, int iLastElementArrayJ,
                                           int* piNumberValue, com::VARIANT* pVar, int* piError) {
  // The array has two indexes, each with its own first and last element, and the values of the
  // whole block come back in one VARIANT.
  return GetSubSystemArrayMethod(iNumberSubSystem, sNameArray.ToCp1252(), iFirstElementArrayI,
                                 iLastElementArrayI, iFirstElementArrayJ, iLastElementArrayJ,
                                 piNumberValue, pVar, piError) == RegistryOutcome::Done
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::SetSubSystemArray(int iNumberSubSystem, const com::BSTR& sNameArray,
                                           int iFirstElementArrayI, int iLastElementArrayI,
                                           int iFirstElementArrayJ, int iLastElementArrayJ,
                                           int iNumberValue, com::VARIANT* pVar, int* piError) {
  (void)iNumberValue;
  return SetSubSystemArrayMethod(iNumberSubSystem, sNameArray.ToCp1252(), iFirstElementArrayI,
                                 iLastElementArrayI, iFirstElementArrayJ, iLastElementArrayJ, pVar,
                                 piError) == RegistryOutcome::Done
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::ExecSubSystemProcess(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                              const com::BSTR& sNameProcess,
                                              const com::BSTR& sParameterProcess, int iMaskMode,
                                              int iNumberParameter, com::VARIANT* pVarParameter,
                                              int iKeyNotifyEndProcess, int* piError, int iCookie) {
  (void)sParameterProcess;
  (void)iNumberParameter;
  // The parameters are taken out of the VARIANT before the call, so the process method works on
  // plain doubles. Their number is the size of this vector; the client's iNumberParameter does not
  // limit it.
  const std::vector<double> parameters = VariantDoubles(pVarParameter);
  return ExecSubSystemProcessMethod(iNumberSubSystem, sPathProcess.ToCp1252(),
                                    sNameProcess.ToCp1252(), iMaskMode, parameters,
                                    iKeyNotifyEndProcess, piError, iCookie) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::KillSubSystemProcess(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                              const com::BSTR& sNameProcess, int* piError) {
  // A process is named by sub-system, path and name together, as in ExecSubSystemProcess, so a
  // client should pass the same three values to both.
  return KillSubSystemProcessMethod(iNumberSubSystem, sPathProcess.ToCp1252(),
                                    sNameProcess.ToCp1252(), piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::GetSubSystemRunningProcesses(int iNumberSubSystem, int* piNumberProcess,
                                                      com::VARIANT* pVarPathAndNameProcess,
                                                      int* piError) {
  return GetSubSystemRunningProcessesVariant(iNumberSubSystem, piNumberProcess,
                                             pVarPathAndNameProcess, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::GetSubSystemProcessRegistry(
    int iNumberSubSystem, const com::BSTR& sPathProcess, const com::BSTR& sNameProcess,
    const com::BSTR& sNameRegistry, int iFirstElementRegistry, int iLastElementRegistry,
    int iKindRegistry, int* pNumberValue, com::VARIANT* pVar, int* piError) {
  (void)iKindRegistry;
  // iKindRegistry has no influence on the answer: the registry is chosen by its name and the
  // element range.
  return GetSubSystemProcessRegistryMethod(iNumberSubSystem, sPathProcess.ToCp1252(),
                                           sNameProcess.ToCp1252(), sNameRegistry.ToCp1252(),
                                           iFirstElementRegistry, iLastElementRegistry,
                                           pNumberValue, pVar, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::SetSubSystemProcessRegistry(
    int iNumberSubSystem, const com::BSTR& sPathProcess, const com::BSTR& sNameProcess,
    const com::BSTR& sNameRegistry, int iFirstElementRegistry, int iLastElementRegistry,
    int iKindRegistry, int iNumberValue, com::VARIANT* pVar, int* piError) {
  (void)iKindRegistry;
  (void)iNumberValue;
  // As with SetSubSystemRegistry, the element range and pVar decide what is written, not
  // iNumberValue.
  return SetSubSystemProcessRegistryMethod(iNumberSubSystem, sPathProcess.ToCp1252(),
                                           sNameProcess.ToCp1252(), sNameRegistry.ToCp1252(),
                                           iFirstElementRegistry, iLastElementRegistry, pVar,
                                           piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::GetSubSystemProcessParameters(
    int iNumberSubSystem, const com::BSTR& sPathProcess, const com::BSTR& sNameProcess,
    const com::BSTR& sNameParameter, int iFirstParameter, int iLastParameter, int iKindParameter,
    int* piNumberValue, com::VARIANT* pdVar, int* piError) {
  (void)iKindParameter;
  // Three outcomes are possible. Refused keeps the code the method wrote to *piError, while
  // NotOffered leaves the switch and has the code set to 1.
  switch (GetSubSystemProcessParametersMethod(
      iNumberSubSystem, sPathProcess.ToCp1252(), sNameProcess.ToCp1252(), sNameParameter.ToCp1252(),
      iFirstParameter, iLastParameter, piNumberValue, pdVar, piError)) {
    case ProcessParametersOutcome::Done:
      return com::S_OK;
    case ProcessParametersOutcome::Refused:
      return com::S_FALSE;
    case ProcessParametersOutcome::NotOffered:
      break;
  }
  // Reached for NotOffered alone, since the other two cases return inside the switch.
  return RefuseWithError(piError);
}

com::HRESULT CVelomarch::SetSubSystemProcessParameters(
    int iNumberSubSystem, const com::BSTR& sPathProcess, const com::BSTR& sNameProcess,
    const com::BSTR& sNameParameter, int iFirstParameter, int iLastParameter, int iKindParameter,
    int iNumberValueDouble, com::VARIANT* pdVar, int* piError) {
  (void)iKindParameter;
  (void)iNumberValueDouble;
  (void)pdVar;
  return SetSubSystemProcessParametersMethod(iNumberSubSystem, sPathProcess.ToCp1252(),
                                             sNameProcess.ToCp1252(), sNameParameter.ToCp1252(),
                                             iFirstParameter, iLastParameter, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::ExecSubSystemInstruction(
    int iNumberSubSystem, const com::BSTR& sNameInstruction, const com::BSTR& sParameterInstruction,
    int iMaskMode, int iNumberParameter, com::VARIANT* pdVarParameter, int iKeyInstructionIdentify,
    int iKeyNotifyEndInstruction, int* piError, int iCookie) {
  (void)sParameterInstruction;
  (void)iMaskMode;
  (void)iNumberParameter;
  (void)pdVarParameter;
  return ExecSubSystemInstructionMethod(iNumberSubSystem, sNameInstruction.ToCp1252(),
                                        iKeyInstructionIdentify, iKeyNotifyEndInstruction, piError,
                                        iCookie) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::KillSubSystemInstruction(int iNumberSubSystem, int iKeyInstructionIdentify,
                                                  int* piError) {
  (void)iKeyInstructionIdentify;
  return KillSubSystemInstructionMethod(iNumberSubSystem, piError) == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT CVelomarch::SendOrClearSubSystemEventSignal(int iNumberSubSystem,
                                                         const com::BSTR& sNameClassEvent,
                                                         int iSetOrClear, int iNumberEvent,
                                                         com::VARIANT* piVarEvent, int* piError) {
  // Event numbers arrive in the same VARIANT form as parameters and are read as doubles. Unlike
  // the process methods, this one also passes on the client's count, so the method sees both
  // iNumberEvent and the number of entries really present.
  const std::vector<double> events = VariantDoubles(piVarEvent);
  return SendOrClearSubSystemEventSignalMethod(iNumberSubSystem, sNameClassEvent.ToCp1252(),
                                               iSetOrClear, iNumberEvent, events, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::WriteServiceParameterAndContinue(int iNumberSubSystem,
                                                          const com::BSTR& sMsg, int lParam1,
                                                          int lKey, int iNumberParameter,
                                                          com::VARIANT* pVarParameter,
                                                          int* piError) {
  (void)sMsg;
  (void)lParam1;
  (void)iNumberParameter;
  const std::vector<double> values = VariantDoubles(pVarParameter);
  // The sub-system and lKey are all that links this answer to a waiting request; sMsg and lParam1
  // play no part. A client must therefore return the key correctly, since a wrong one is not
  // caught by the message text.
  return WriteServiceParameterAndContinueMethod(iNumberSubSystem, lKey, values, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::ExecSubSystemSequence(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                               const com::BSTR& sNameProcess,
                                               const com::BSTR& sParameterProcess, int iMaskMode,
                                               int iNumberParameter, com::tagLOCALI* pParameter,
                                               int iKeyNotifyEndProcess, int* piError,
                                               int iCookie) {
  (void)sParameterProcess;
  // A null pParameter becomes a null array instead of being dereferenced. The struct's array
  // carries no length of its own, so iNumberParameter goes along with it, unlike in
  // ExecSubSystemProcess, where the vector knows its size.
  return ExecSubSystemSequenceMethod(iNumberSubSystem, sPathProcess.ToCp1252(),
                                     sNameProcess.ToCp1252(), iMaskMode, iNumberParameter,
                                     pParameter != nullptr ? pParameter->dLocali : nullptr,
                                     iKeyNotifyEndProcess, piError, iCookie) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::DefineReferenceFrame(int* piHandle, int iKind, int iNumberAxes,
                                              int iKindName, com::VARIANT* pVarAxesName,
                                              com::VARIANT* pVarAxesNumber) {
  (void)piHandle;
  (void)iKind;
  (void)iNumberAxes;
  (void)iKindName;
  (void)pVarAxesName;
  (void)pVarAxesNumber;
  // *piHandle is not written, so the client's variable keeps the value it had.
  return com::S_OK;
}

// DefineReferenceFrame defines no frame, so no handle names one: the methods on a frame refuse
// (result 1) and touch nothing, rather than answer a close or a value they never took.
com::HRESULT CVelomarch::LoadReferenceFrame(int iHandle, int iNumberReferenceFrame,
                                            int iKindParameter, int iNumberParameter,
                                            com::VARIANT* pVar) {
  (void)iHandle;
  (void)iNumberReferenceFrame;
  (void)iKindParameter;
  (void)iNumberParameter;
  (void)pVar;
  return com::S_FALSE;
}

com::HRESULT CVelomarch::ActiveReferenceFrame(int iHandle, int iNumberReferenceFrame) {
  (void)iHandle;
  (void)iNumberReferenceFrame;
  return com::S_FALSE;
}

com::HRESULT CVelomarch::CloseReferenceFrame(int iHandle) {
  (void)iHandle;
  return com::S_FALSE;
}

com::HRESULT CVelomarch::SetParamReferenceFrame(int iHandle, int iNumParam, double dVal) {
  (void)iHandle;
  (void)iNumParam;
  (void)dVal;
  return com::S_FALSE;
}

com::HRESULT CVelomarch::GetParamReferenceFrame(int iHandle, int iNumParam, double* pdVal) {
  (void)iHandle;
  (void)iNumParam;
  (void)pdVal;
  return com::S_FALSE;
}

com::HRESULT CVelomarch::WriteServiceElementAndContinue(int iNumberSubSystem, const com::BSTR& sMsg,
                                                        int lParam1, int lKey, int iNumberParameter,
                                                        com::tagELEMENTS* pElements, int* piError) {
  (void)sMsg;
  (void)lParam1;
  // The elements are a bare array without a length, so the client's count is passed on here,
  // whereas WriteServiceParameterAndContinue takes it from the converted vector.
  return WriteServiceElementAndContinueMethod(iNumberSubSystem, lKey, iNumberParameter,
                                              pElements != nullptr ? pElements->dElements : nullptr,
                                              piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::ReadFieldIO(int iKindName, const com::BSTR& sIOName, int iNumberIO,
                                     int iKindIO, int iKindValue, com::BSTR* sValue, int* piError) {
  std::string text;
  const int result = ReadFieldIoMethod(iKindName, sIOName.ToCp1252(), iNumberIO, iKindIO,
                                       iKindValue, &text, piError);
  // The text is handed over even after a refusal: if the method wrote nothing, *sValue becomes an
  // empty text, so the client does not keep an old value by mistake.
  if (sValue != nullptr) *sValue = ToBstr(text);
  return result == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT CVelomarch::SetBreakPoint(int iNumberSubSystem, int iMode,
                                       const com::BSTR& sPathProcess, const com::BSTR& sFileName,
                                       int iLineNumber, int* piError) {
  return SetBreakPointMethod(iNumberSubSystem, iMode, sPathProcess.ToCp1252(), sFileName.ToCp1252(),
                             iLineNumber, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::GetSubSystemBreakPointsProcesses(int iNumberSubSystem,
                                                          int* piNumberBreakPoint,
                                                          com::VARIANT* pVarPathAndNameProcess,
                                                          com::VARIANT* pVarRecordNumber,
                                                          int* piError) {
  // Two arrays come back, one with the process names and one with the record numbers, and a single
  // count serves for both.
  return GetSubSystemBreakPointsProcessesMethod(iNumberSubSystem, piNumberBreakPoint,
                                                pVarPathAndNameProcess, pVarRecordNumber,
                                                piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::ChangeDinamicParameterSpeedSystem(double dVelocityPerc, int* piError) {
  return ChangeDinamicParameterSpeedSystemMethod(dVelocityPerc, piError) == 0 ? com::S_OK
                                                                              : com::S_FALSE;
}

com::HRESULT CVelomarch::ExecIsoProgram(unsigned int* piHandle, int iNumTesta, int iMaskMode,
                                        int iNumberParameter, com::VARIANT* pVarParameter,
                                        const com::BSTR& sParNamesSequences,
                                        int iKeyNotifyEndProcess, int* piError, int iCookie) {
  (void)iKeyNotifyEndProcess;
  (void)iCookie;
  return ExecIsoProgramMethod(piHandle, iNumTesta, iMaskMode, iNumberParameter, pVarParameter,
                              sParNamesSequences.ToCp1252(), piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::SendIsoInstruction(unsigned int iHandle, int iMode, int iNumberParameter,
                                            com::tagELEMENTS* pElements, int iKeyNotifyEndProcess,
                                            int* piError, int iCookie) {
  (void)iMode;
  (void)iNumberParameter;
  (void)iKeyNotifyEndProcess;
  (void)iCookie;
  return SendIsoInstructionMethod(iHandle, pElements != nullptr ? pElements->dElements : nullptr,
                                  piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::CloseIsoInstruction(unsigned int iHandle, int iKeyNotifyEndProcess,
                                             int* piError, int iCookie) {
  (void)iKeyNotifyEndProcess;
  (void)iCookie;
  return CloseIsoInstructionMethod(iHandle, piError) == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT CVelomarch::KillIsoProgram(unsigned int iHandle, int iKeyNotifyEndProcess,
                                        int* piError, int iCookie) {
  (void)iKeyNotifyEndProcess;
  (void)piError;
  (void)iCookie;  // piError is not written
  // The HRESULT is the client's only sign of whether the program was stopped.
  return KillIsoProgramMethod(iHandle) == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT CVelomarch::GetIsoRegister(unsigned int iHandle, int iKindRegister,
                                        int* piNumberParameter, com::tagELEMENTS* pElements,
                                        int* piError) {
  (void)iHandle;
  (void)iKindRegister;
  (void)piNumberParameter;
  (void)pElements;
  (void)piError;
  return com::S_OK;
}

com::HRESULT CVelomarch::GetSubSystemProcessRecord(
    int iNumberSubSystem, const com::BSTR& sPathProcess, const com::BSTR& sNameProcess,
    const com::BSTR& sNameParameter, com::BSTR* sValue, com::tagELEMENTS* pElements, int* piError) {
  com::tagELEMENTS elements;
  std::string value;
  // Tells a text that was set, even an empty one, from no text at all; an empty value alone could
  // not show the difference.
  bool valueSet = false;
  // The results go to local variables first, so what reaches the client can be decided separately
  // for the elements and for the text.
  const ProcessRecordOutcome outcome = GetSubSystemProcessRecordMethod(
      iNumberSubSystem, sPathProcess.ToCp1252(), sNameProcess.ToCp1252(), sNameParameter.ToCp1252(),
      &value, &valueSet, elements.dElements, piError);
  // For sub-systems 2, 4 and 5 and their negatives the elements are copied whatever the outcome,
  // so they also arrive with a refusal. For other numbers the client's struct is left as it was.
  if (IsHeadSubSystem(iNumberSubSystem) && pElements != nullptr) *pElements = elements;
  // Without a set value the client's text stays unchanged, unlike in ReadFieldIO, which always
  // replaces it.
  if (valueSet && sValue != nullptr) *sValue = ToBstr(value);
  // Done and Refused return here, and for Refused the code in *piError is the method's own. Any
  // other outcome falls through to error 1.
  switch (outcome) {
    case ProcessRecordOutcome::Done:
      return com::S_OK;
    case ProcessRecordOutcome::Refused:
      return com::S_FALSE;
  }
  return RefuseWithError(piError);
}

com::HRESULT CVelomarch::WriteFieldDescription(int iKindName, const com::BSTR& sIOName,
                                               int iNumberIO, int iKindIO, int iKindValue,
                                               const com::BSTR& sValue, int* piError) {
  return WriteFieldDescriptionMethod(iKindName, sIOName.ToCp1252(), iNumberIO, iKindIO, iKindValue,
                                     sValue.ToCp1252(), piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::GetSystemParameters(int iKindParameter, com::tagELEMENTS* pElements,
                                             int* piError) {
  // A null pElements is passed on as a null array, so the address of its member is never formed
  // from a null struct.
  return GetSystemParametersMethod(
             iKindParameter, pElements != nullptr ? pElements->dElements : nullptr, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::GetValueDebug(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                       const com::BSTR& sNameProcess, const com::BSTR& sLinea,
                                       const com::BSTR& sStringaSelezionata, int iNumLinea,
                                       double* dRetValue, int* piError) {
  // Five texts are converted, each into its own temporary, and all of them last until the call has
  // returned.
  return GetValueDebugMethod(iNumberSubSystem, sPathProcess.ToCp1252(), sNameProcess.ToCp1252(),
                             sLinea.ToCp1252(), sStringaSelezionata.ToCp1252(), iNumLinea,
                             dRetValue, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::CreateDrillRoutList(int* piHandler, const com::BSTR& sPathProcess,
                                             const com::BSTR& sNameProcess,
                                             const com::BSTR& sParameterProcess, int iMaskMode,
                                             int iNumberParameter, com::tagLOCALI* pParameter,
                                             int iKeyNotifyEndFuntcion, int* piError, int iCookie) {
  (void)sParameterProcess;
  (void)iMaskMode;
  (void)iNumberParameter;
  (void)pParameter;
  (void)iKeyNotifyEndFuntcion;
  (void)iCookie;
  // The handle goes both ways: the client's value is given to the method, which may replace it. A
  // null piHandler counts as 0, and the new list is then known to this object alone, which closes
  // it in its destructor.
  int handle = piHandler != nullptr ? *piHandler : 0;
  // The c_str pointers belong to temporaries that live until this statement ends, so the method
  // must not keep them.
  const int result = CreateDrillRoutListMethod(&handle, sPathProcess.ToCp1252().c_str(),
                                               sNameProcess.ToCp1252().c_str(), piError);
  // The handle is written back before the result is tested, so the client sees what the method
  // left in it even after a refusal.
  if (piHandler != nullptr) *piHandler = handle;
  if (result != 0) return com::S_FALSE;
  std::lock_guard lock(handlesMutex_);
  // Only a list that was really created is recorded. From here on the other calls accept it, and
  // the destructor closes it if the client does not.
  drillLists_.insert(handle);
  return com::S_OK;
}

// Works as OwnsAxisHandle does, with the same mutex but a separate set: an axis handle and a drill
// list with the same number are not confused.
bool CVelomarch::OwnsDrillList(int handle) const {
  std::lock_guard lock(handlesMutex_);
  return drillLists_.count(handle) != 0;
}

// A list this object did not create (another client's, the drilling head's, one closed or never
// made) is left alone: error 2.
com::HRESULT CVelomarch::RefuseForeignDrillList(int* piError) {
  // Shared by the calls that check ownership, so they all answer a foreign list in the same way.
  // Like RefuseWithError it accepts a null piError.
  if (piError != nullptr) *piError = kNotAnOwnedDrillList;
  return com::S_FALSE;
}

com::HRESULT CVelomarch::CloseDrillRoutList(int iHandler, int iKeyNotifyEndFuntcion, int* piError,
                                            int iCookie) {
  (void)iKeyNotifyEndFuntcion;
  (void)iCookie;
  // The test comes before the close, because the list method itself receives only a number and no
  // object, and so cannot know which client is asking.
  if (!OwnsDrillList(iHandler)) return RefuseForeignDrillList(piError);
  const int result = CloseDrillRoutListMethod(iHandler, piError);
  std::lock_guard lock(handlesMutex_);
  // The list is forgotten whatever the close answered, so the destructor does not try it a second
  // time, and a further close by the client is refused with kNotAnOwnedDrillList.
  drillLists_.erase(iHandler);
  return result == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT CVelomarch::GetInformationsDrillRoutList(int iHandler, int iMode,
                                                      int iIdentificationPart,
                                                      com::tagELEMENTS* pElement, int* piError) {
  (void)iMode;
  (void)iIdentificationPart;
  // Reading is limited to the object's own lists too, so a client cannot see another client's list
  // by guessing its number.
  if (!OwnsDrillList(iHandler)) return RefuseForeignDrillList(piError);
  return GetInformationsDrillRoutListMethod(
             iHandler, pElement != nullptr ? pElement->dElements : nullptr, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::SetInformationsDrillRoutList(int iHandler, int iMode,
                                                      int iIdentificationPart,
                                                      com::tagELEMENTS* pElement, int* piError) {
  (void)iHandler;
  (void)iMode;
  (void)iIdentificationPart;
  return SetInformationsDrillRoutListMethod(pElement != nullptr ? pElement->dElements : nullptr,
                                            piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::GetElementDrillRoutList(int iHandler, int iMode,
                                                 com::tagELEMENTS* pElements, int* piError) {
  (void)iMode;
  // A foreign list is refused before the client's elements are touched, so they keep their values.
  if (!OwnsDrillList(iHandler)) return RefuseForeignDrillList(piError);
  return GetElementDrillRoutListMethod(
             iHandler, pElements != nullptr ? pElements->dElements : nullptr, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}

com::HRESULT CVelomarch::GetVirtualAxesPositions(const com::BSTR& sAxisX, const com::BSTR& sAxisY,
                                                 double dToolDimension, int iAbsolute,
                                                 int iKindRead, com::tagELEMENTS* pElements,
                                                 int* piError) {
  // The pair is addressed by the names of its two axes, not by a number. A null pElements reaches
  // the method as a null array.
  return GetVirtualAxesPositionsMethod(
             sAxisX.ToCp1252(), sAxisY.ToCp1252(), dToolDimension, iAbsolute, iKindRead,
             pElements != nullptr ? pElements->dElements : nullptr, piError) == 0
             ? com::S_OK
             : com::S_FALSE;
}
