/*
 * Lets automation clients command the server and lets the server report back to them. Requests
 * come in through the numbered interface methods, whose results go out by pointer while the
 * returned code tells only done or refused. Events go the other way: a client connects a sink with
 * Advise, and the Fire routines then reach it through the process's sink table, whichever object
 * it was connected on. An object itself records just the motion handles and drilling lists opened
 * through it, guarded by its own mutex, so such a handle has to be opened, used and closed on the
 * same object.
 */
#pragma once
// CVelomarch: the server's automation object, one per client activation. It is its own
// connection point; Advise and Unadvise work on the process's one sink table, which the
// first object of the process empties.
//
// Conventions of the methods: S_OK when done, S_FALSE (1) when refused, never a failure
// code; a method with piError sets it to 0 first and to the reason when it refuses. A
// method this server does not offer yet refuses with piError 1 (and result 1).
//
// The firing routines use no field of an object: they run on the process's sink table,
// on the main thread (Test on its caller's thread), and turn the server's narrow texts
// (Windows-1252), values and element blocks into the interface's types, a fresh copy per
// sink. A sink's answer is not looked at.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "platform/com/event_sink_table.h"
#include "platform/com/ivelomarch.h"
#include "platform/com/velomarch_object.h"
#include "server/records/event_dispatch.h"

// The process's table of connected sinks.
com::EventSinkTable& ServerSinkTable();

// Releases an event's Variant (under AllocatorLock) and clears the pointer; null is ignored.
void FreeEventVariant(Variant*& variant);

// Two kinds of caller meet here: clients hold an object and call its virtual methods, while the
// server calls the static routines without one. A change to the sink table therefore touches the
// clients of every object in the process, but a change to the handle sets stays within one object.
// Each override has to keep the exact signature the base declares, or it no longer compiles.
class CVelomarch final : public com::VelomarchObject {
 public:
  // Emptying the table is left to the first object alone: with one client already connected, a
  // second activation that emptied it again would silently cut off the first client's events. The
  // constructor is public because std::make_shared in Create has to call it.
  CVelomarch();  // counts in the server module; the first one empties the sink table
  // Runs when the last shared_ptr to the object goes. Drilling lists the client left open have to
  // be dealt with by then, since no other object may close them.
  ~CVelomarch() override;

  // Hands out the object already owned by a shared_ptr, the same form of ownership in which Advise
  // takes a sink. Calling the constructor on the stack or with a bare new would leave the object
  // without that owner.
  static std::shared_ptr<CVelomarch> Create() { return std::make_shared<CVelomarch>(); }

  // ---- firing routines (main thread) ----
  // Kind 1 is first offered to the ISO channels waiting for it; taken, it reaches no sink.
  // target: every sink (-1) or the one of that slot (an automation SEC's client).
  static void FireEvento(int16_t kind, std::string_view text, double value, int32_t target = -1);
  // Carries two values where FireEvento carries one, with the same default of every sink. The text
  // is only borrowed: it has to stay valid until the call returns, and as a string_view it need
  // not end in a zero, so its length has to be respected.
  static void FireEventoDoppio(int16_t kind, std::string_view text, double value1, double value2,
                               int32_t target = -1);
  // Only while the array-event switch is on (nothing in the server turns it on).
  static void FireEventoArray(int16_t kind, std::span<const uint8_t> bytes);
  // Takes no target, so unlike FireOnCompleteCommand it can't be narrowed to one client. The
  // variant comes by const pointer and stays the caller's to release, because the sinks are given
  // copies of it.
  static void FireOnSystemEvent(std::string_view sMsg, int32_t p1, int32_t p2, int32_t count,
                                const Variant* variant);
  // target -1: every sink; 0-255: that slot if occupied; anything else: nobody.
  static void FireOnCompleteCommand(std::string_view sMsg, int32_t p1, int32_t p2, int32_t count,
                                    const Variant* variant, int32_t target);
  // The element-block form of FireOnCompleteCommand. The block comes by reference, so the caller
  // must have one, whereas the variant there is a pointer. Neither has a default target: a call
  // that leaves it out fails to compile instead of reaching every client.
  static void FireOnCompleteElement(std::string_view sMsg, int32_t p1, int32_t p2, int32_t count,
                                    const tagELEMENTS& elements, int32_t target);
  // Differs from FireOnSystemEvent by its second text. Both texts are string_views of the same
  // type, so swapping sMsg and sMsgFunz compiles without a word; keep the order when adding a
  // call.
  static void FireOnRequestServiceEvent(std::string_view sMsg, std::string_view sMsgFunz,
                                        int32_t p1, int32_t p2, int32_t count,
                                        const Variant* variant);
  // The same request with its data as an element block instead of a variant. It has no target
  // either, so it is not addressed to a single slot.
  static void FireOnRequestServiceEventElement(std::string_view sMsg, std::string_view sMsgFunz,
                                               int32_t p1, int32_t p2, int32_t count,
                                               const tagELEMENTS& elements);
  // The two spans carry their own lengths, which nothing in the signature ties together: three
  // values may come with one text, so neither length may be used to index the other span. Both are
  // views of the caller's storage and must outlive the call.
  static void FireEventError(int16_t code, std::span<const double> values,
                             std::span<const std::string> texts);

  // Static, so the switch holds for the whole process: turning it on or off changes what the
  // clients of all objects receive from FireEventoArray, not only those of the object at hand.
  static void SetArrayEventsOn(bool on);
  // The firing above as the dispatcher's EventFiring.
  static EventFiring& Firing();

  // ---- connection point (the rest of it and IUnknown: com::VelomarchObject) ----
  com::HRESULT Advise(const std::shared_ptr<com::IUnknown>& sink, uint32_t* cookie) override;
  // Takes the cookie that Advise wrote for the sink. The table belongs to the process, so what is
  // undone here is an entry in shared state, not a field of this object.
  com::HRESULT Unadvise(uint32_t cookie) override;

  // ---- IVelomarch, in interface order ----
  com::HRESULT Test(short iTestNumber) override;  // 1
  // Has no piError, like Test, GetSystemStatus and SystemCommand, so the returned code is the one
  // place where a refusal can show.
  com::HRESULT GetInformations(int* piStatus, int* piNumberSampleError, double* pdTimeSample,
                               double* pdTimeUsed) override;  // 2
  com::HRESULT GetSystemStatus(int* piStatus) override;       // 3
  com::HRESULT SystemCommand(int iCommand) override;          // 4
  // An example of the piError convention: a caller has to look at the result or at piError before
  // using pdValue, since a refusal is S_FALSE, which COM's SUCCEEDED test counts as success.
  com::HRESULT ReadAxisRegister(int iKindName, const com::BSTR& sAxisName, int iNumberAxis,
                                int iKindRegister, double* pdValue, int* piError) override;  // 5
  com::HRESULT WriteAxisRegister(int iKindName, const com::BSTR& sAxisName, int iNumberAxis,
                                 int iKindRegister, int iMode, double dValue,
                                 int* piError) override;  // 6
  // The register kinds come as four separate arguments with iNumberRegister beside them, so the
  // signature has room for four at most; a fifth would change the interface.
  com::HRESULT StartAxisBuffer(int iKindName, const com::BSTR& sAxisName, int iNumberAxis,
                               int iNumberRegister, int iKindRegister1, int iKindRegister2,
                               int iKindRegister3, int iKindRegister4, int* piError) override;  // 7
  // Names neither an axis nor a handle, so a caller has no means here of choosing between buffers;
  // the axis is given to StartAxisBuffer alone. The same holds for StopAxisBuffer.
  com::HRESULT ReadAxesBuffer(com::VARIANT* pVar, int* piNumberElements,
                              int* piError) override;  // 8
  com::HRESULT StopAxisBuffer(int* piError) override;  // 9
  com::HRESULT SendCommandAxis(int iKindName, const com::BSTR& sAxisName, int iNumberAxis,
                               int iKindCommand, double dPosition, int iMode, double dVelocity,
                               double dAcceleration, double dDecelleration,
                               int* piError) override;  // 10
  com::HRESULT ChangeOnFlyDinamicParameterAxis(int iKindName, const com::BSTR& sAxisName,
                                               int iNumberAxis, int iMode, double dVelocity,
                                               double dAcceleration, double dDecelleration,
                                               int* piError) override;  // 11
  // Comes first in the sequence open, command, close. The handle written to piHandle is tied to
  // this object through axisHandles_: a client that holds two objects can't open on one and
  // command on the other.
  com::HRESULT OpenHandleAxes(int* piHandle, int* piError) override;    // 12
  // iHandle must be one this object opened. That a number is in use somewhere in the server is not
  // enough, as it may belong to another client's object.
  com::HRESULT CommandMotionAxes(int iHandle, const com::BSTR& sCommand,
                                 const com::BSTR& sParameters, int iNotifyRequest, int* piError,
                                 int iCookie) override;              // 13
  // Held to the same ownership rule as CommandMotionAxes, so one client can't close the axes
  // another is moving by passing a guessed or stale number.
  com::HRESULT CloseHandleAxes(int iHandle, int* piError) override;  // 14
  // Takes all six figures at once, three plain and three with the suffix Perc. They are all
  // doubles, so a swapped pair is not caught by the compiler; ChangeDinamicParameterSpeedSystem
  // takes the velocity percentage alone.
  com::HRESULT ChangeDinamicParameterSystem(double dVelocity, double dAcceleration,
                                            double dDecelleration, double dVelocityPerc,
                                            double dAccelerationPerc, double dDecellerationPerc,
                                            int* piError) override;  // 15
  // Gives the value as a double whatever iKindValue says; ReadFieldIO takes the same addressing
  // arguments but gives a text.
  com::HRESULT ReadIO(int iKindName, const com::BSTR& sIOName, int iNumberIO, int iKindIO,
                      int iKindValue, double* pdValue, int* piError) override;  // 16
  com::HRESULT WriteIO(int iKindName, const com::BSTR& sIOName, int iNumberIO, int iKindIO,
                       int iKindValue, double dValue, int* piError) override;  // 17
  com::HRESULT WaitIO(int iKindName, const com::BSTR& sIOName, int iNumberIO, int iKindIO,
                      int iKindValue, double dValueLow, double dValueHigth, double dTimeSec,
                      int iNotifyRequest, int* piError) override;  // 18
  com::HRESULT GetEventsLogFile(int iKindCommand, int iNumberMsg, int* piNumberMsgRetrieve,
                                com::VARIANT* pMsg, int* piNumberElementMsg,
                                int* piError) override;                     // 19
  com::HRESULT DeleteEventsLOGFILE(int iNumberMsg, int* piError) override;  // 20
  com::HRESULT ReadSystemConfiguration(int iKindObject, const com::BSTR& sNameSession,
                                       int* piNumberBSTR, com::VARIANT* pVarBSTR,
                                       int* piError) override;  // 21
  com::HRESULT EditSystemConfiguration(const com::BSTR& sNameSession, const com::BSTR& sEntry,
                                       const com::BSTR& sParameter, int* piError) override;  // 22
  com::HRESULT GetNumberAndNameKindElement(int iKindOfElement, int* piNumberBSTR,
                                           com::VARIANT* pVarBSTR, int* piError) override;  // 23
  com::HRESULT ReadElementConfiguration(int iKindOfElement, int iModeNumberOrName, int iNumber,
                                        const com::BSTR& sName, int* piNumberBSTR,
                                        com::VARIANT* pVarBSTR, int* piError) override;  // 24
  com::HRESULT EditElementConfiguration(int iKindOfElement, int iModeNumberOrName, int iNumber,
                                        const com::BSTR& sName, int iMode, const com::BSTR& sEntry,
                                        const com::BSTR& sParameter, int* piError) override;  // 25
  com::HRESULT GetSubSystemStatus(int iNumberSubSystem, int* piStatus,
                                  int* piError) override;  // 26
  com::HRESULT SubSystemCommand(int iNumberSubSystem, const com::BSTR& sCommandStr,
                                const com::BSTR& sParameterStr, int iNumberParameterDouble,
                                com::VARIANT* pdVarParameter, int* piError) override;  // 27
  com::HRESULT GetSubSystemRegistry(int iNumberSubSystem, const com::BSTR& sNameRegistry,
                                    int iFirstElementRegistry, int iLastElementRegistry,
                                    int* piNumberValue, com::VARIANT* pVar,
                                    int* piError) override;  // 28
  com::HRESULT SetSubSystemRegistry(int iNumberSubSystem, const com::BSTR& sNameRegistry,
                                    int iFirstElementRegistry, int iLastElementRegistry,
                                    int iNumberValue, com::VARIANT* pVar,
                                    int* piError) override;  // 29
  com::HRESULT GetSubSystemArray(int iNumberSubSystem, const com::BSTR& sNameArray,
                                 int iFirstElementArrayI, int iLastElementArrayI,
                                 int iFirstElementArrayJ, int iLastElementArrayJ,
                                 int* piNumberValue, com::VARIANT* pVar,
                                 int* piError) override;  // 30
  com::HRESULT SetSubSystemArray(int iNumberSubSystem, const com::BSTR& sNameArray,
                                 int iFirstElementArrayI, int iLastElementArrayI,
                                 int iFirstElementArrayJ, int iLastElementArrayJ, int iNumberValue,
                                 com::VARIANT* pVar, int* piError) override;  // 31
  // A process is addressed by subsystem, path and name, and no handle comes back. The later calls
  // on it, such as KillSubSystemProcess, therefore have to pass the same three again.
  com::HRESULT ExecSubSystemProcess(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                    const com::BSTR& sNameProcess,
                                    const com::BSTR& sParameterProcess, int iMaskMode,
                                    int iNumberParameter, com::VARIANT* pVarParameter,
                                    int iKeyNotifyEndProcess, int* piError,
                                    int iCookie) override;  // 32
  com::HRESULT KillSubSystemProcess(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                    const com::BSTR& sNameProcess, int* piError) override;  // 33
  com::HRESULT GetSubSystemRunningProcesses(int iNumberSubSystem, int* piNumberProcess,
                                            com::VARIANT* pVarPathAndNameProcess,
                                            int* piError) override;  // 34
  com::HRESULT GetSubSystemProcessRegistry(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                           const com::BSTR& sNameProcess,
                                           const com::BSTR& sNameRegistry,
                                           int iFirstElementRegistry, int iLastElementRegistry,
                                           int iKindRegistry, int* pNumberValue, com::VARIANT* pVar,
                                           int* piError) override;  // 35
  com::HRESULT SetSubSystemProcessRegistry(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                           const com::BSTR& sNameProcess,
                                           const com::BSTR& sNameRegistry,
                                           int iFirstElementRegistry, int iLastElementRegistry,
                                           int iKindRegistry, int iNumberValue, com::VARIANT* pVar,
                                           int* piError) override;  // 36
  com::HRESULT GetSubSystemProcessParameters(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                             const com::BSTR& sNameProcess,
                                             const com::BSTR& sNameParameter, int iFirstParameter,
                                             int iLastParameter, int iKindParameter,
                                             int* piNumberValue, com::VARIANT* pdVar,
                                             int* piError) override;  // 37
  com::HRESULT SetSubSystemProcessParameters(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                             const com::BSTR& sNameProcess,
                                             const com::BSTR& sNameParameter, int iFirstParameter,
                                             int iLastParameter, int iKindParameter,
                                             int iNumberValueDouble, com::VARIANT* pdVar,
                                             int* piError) override;  // 38
  // ExecSubSystemInstructionMethod in debug_methods.cpp queues or loads the instruction. It takes
  // neither iMaskMode nor the parameters, and it stores iCookie as the command's caller: with the
  // value kCallerSynchronous the calling thread is held until the instruction completes.
  com::HRESULT ExecSubSystemInstruction(int iNumberSubSystem, const com::BSTR& sNameInstruction,
                                        const com::BSTR& sParameterInstruction, int iMaskMode,
                                        int iNumberParameter, com::VARIANT* pdVarParameter,
                                        int iKeyInstructionIdentify, int iKeyNotifyEndInstruction,
                                        int* piError, int iCookie) override;  // 39
  com::HRESULT KillSubSystemInstruction(int iNumberSubSystem, int iKeyInstructionIdentify,
                                        int* piError) override;  // 40
  com::HRESULT SendOrClearSubSystemEventSignal(int iNumberSubSystem,
                                               const com::BSTR& sNameClassEvent, int iSetOrClear,
                                               int iNumberEvent, com::VARIANT* piVarEvent,
                                               int* piError) override;  // 41
  com::HRESULT WriteServiceParameterAndContinue(int iNumberSubSystem, const com::BSTR& sMsg,
                                                int lParam1, int lKey, int iNumberParameter,
                                                com::VARIANT* pVarParameter,
                                                int* piError) override;  // 42
  // Has the shape of ExecSubSystemProcess except that its parameters come as a tagLOCALI block and
  // not as a VARIANT, so the two can't share the code that unpacks them as it stands.
  com::HRESULT ExecSubSystemSequence(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                     const com::BSTR& sNameProcess,
                                     const com::BSTR& sParameterProcess, int iMaskMode,
                                     int iNumberParameter, com::tagLOCALI* pParameter,
                                     int iKeyNotifyEndProcess, int* piError,
                                     int iCookie) override;  // 43
  // This method and the five after it, numbers 44 to 49, have no piError: the returned code alone
  // can tell that a call was refused. The handle written here is the one the other five take.
  com::HRESULT DefineReferenceFrame(int* piHandle, int iKind, int iNumberAxes, int iKindName,
                                    com::VARIANT* pVarAxesName,
                                    com::VARIANT* pVarAxesNumber) override;  // 44
  com::HRESULT LoadReferenceFrame(int iHandle, int iNumberReferenceFrame, int iKindParameter,
                                  int iNumberParameter, com::VARIANT* pVar) override;       // 45
  com::HRESULT ActiveReferenceFrame(int iHandle, int iNumberReferenceFrame) override;       // 46
  com::HRESULT CloseReferenceFrame(int iHandle) override;                                   // 47
  com::HRESULT SetParamReferenceFrame(int iHandle, int iNumParam, double dVal) override;    // 48
  com::HRESULT GetParamReferenceFrame(int iHandle, int iNumParam, double* pdVal) override;  // 49
  // The counterpart of WriteServiceParameterAndContinue, argument for argument, with the data in
  // an element block in place of the VARIANT.
  com::HRESULT WriteServiceElementAndContinue(int iNumberSubSystem, const com::BSTR& sMsg,
                                              int lParam1, int lKey, int iNumberParameter,
                                              com::tagELEMENTS* pElements,
                                              int* piError) override;  // 50
  com::HRESULT ReadFieldIO(int iKindName, const com::BSTR& sIOName, int iNumberIO, int iKindIO,
                           int iKindValue, com::BSTR* sValue, int* piError) override;  // 51
  // SetBreakPointMethod in debug_methods.cpp gives the meaning of iMode: 0 switches break points
  // off, 1 on, 2 adds one, 3 removes one and 99 clears them all. Only 2 and 3 look at the path,
  // file and line. Its piError values are 1 for the subsystem, 2 for the mode, 3 for a break point
  // that can't be found or made and 4 for one already there.
  com::HRESULT SetBreakPoint(int iNumberSubSystem, int iMode, const com::BSTR& sPathProcess,
                             const com::BSTR& sFileName, int iLineNumber,
                             int* piError) override;  // 52
  // With no break point set, GetSubSystemBreakPointsProcessesMethod refuses with piError 3 and
  // puts an Int16 0 in both variants, so a client must check the result before treating them as
  // arrays. Otherwise element i of one array belongs to element i of the other.
  com::HRESULT GetSubSystemBreakPointsProcesses(int iNumberSubSystem, int* piNumberBreakPoint,
                                                com::VARIANT* pVarPathAndNameProcess,
                                                com::VARIANT* pVarRecordNumber,
                                                int* piError) override;  // 53
  com::HRESULT ChangeDinamicParameterSpeedSystem(double dVelocityPerc,
                                                 int* piError) override;  // 54
  // The ISO handles of numbers 55 to 59 are unsigned, unlike the int handles of the motion and
  // drilling methods, and have no set among the fields below.
  com::HRESULT ExecIsoProgram(unsigned int* piHandle, int iNumTesta, int iMaskMode,
                              int iNumberParameter, com::VARIANT* pVarParameter,
                              const com::BSTR& sParNamesSequences, int iKeyNotifyEndProcess,
                              int* piError, int iCookie) override;  // 55
  com::HRESULT SendIsoInstruction(unsigned int iHandle, int iMode, int iNumberParameter,
                                  com::tagELEMENTS* pElements, int iKeyNotifyEndProcess,
                                  int* piError, int iCookie) override;  // 56
  com::HRESULT CloseIsoInstruction(unsigned int iHandle, int iKeyNotifyEndProcess, int* piError,
                                   int iCookie) override;  // 57
  com::HRESULT KillIsoProgram(unsigned int iHandle, int iKeyNotifyEndProcess, int* piError,
                              int iCookie) override;  // 58
  com::HRESULT GetIsoRegister(unsigned int iHandle, int iKindRegister, int* piNumberParameter,
                              com::tagELEMENTS* pElements, int* piError) override;  // 59
  com::HRESULT GetSubSystemProcessRecord(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                         const com::BSTR& sNameProcess,
                                         const com::BSTR& sNameParameter, com::BSTR* sValue,
                                         com::tagELEMENTS* pElements, int* piError) override;  // 60
  com::HRESULT WriteFieldDescription(int iKindName, const com::BSTR& sIOName, int iNumberIO,
                                     int iKindIO, int iKindValue, const com::BSTR& sValue,
                                     int* piError) override;  // 61
  com::HRESULT GetSystemParameters(int iKindParameter, com::tagELEMENTS* pElements,
                                   int* piError) override;  // 62
  // An exception to the piError convention: GetValueDebugMethod starts piError at -1, puts 0 there
  // only when it found a value, and returns 0 either way. A client has to test piError here,
  // because the result doesn't tell a missing value from a value of 0.0.
  com::HRESULT GetValueDebug(int iNumberSubSystem, const com::BSTR& sPathProcess,
                             const com::BSTR& sNameProcess, const com::BSTR& sLinea,
                             const com::BSTR& sStringaSelezionata, int iNumLinea, double* dRetValue,
                             int* piError) override;  // 63
  // Opens the drilling list that numbers 65 to 68 work on. The handle in piHandler belongs to this
  // object by way of drillLists_, and the others must be called on the same object.
  com::HRESULT CreateDrillRoutList(int* piHandler, const com::BSTR& sPathProcess,
                                   const com::BSTR& sNameProcess,
                                   const com::BSTR& sParameterProcess, int iMaskMode,
                                   int iNumberParameter, com::tagLOCALI* pParameter,
                                   int iKeyNotifyEndFuntcion, int* piError,
                                   int iCookie) override;  // 64
  com::HRESULT CloseDrillRoutList(int iHandler, int iKeyNotifyEndFuntcion, int* piError,
                                  int iCookie) override;  // 65
  // Shares its whole signature with SetInformationsDrillRoutList, pElement being non-const in
  // both, so the compiler can't tell a mistaken call of one for the other.
  com::HRESULT GetInformationsDrillRoutList(int iHandler, int iMode, int iIdentificationPart,
                                            com::tagELEMENTS* pElement,
                                            int* piError) override;  // 66
  com::HRESULT SetInformationsDrillRoutList(int iHandler, int iMode, int iIdentificationPart,
                                            com::tagELEMENTS* pElement,
                                            int* piError) override;  // 67
  com::HRESULT GetElementDrillRoutList(int iHandler, int iMode, com::tagELEMENTS* pElements,
                                       int* piError) override;  // 68
  com::HRESULT GetVirtualAxesPositions(const com::BSTR& sAxisX, const com::BSTR& sAxisY,
                                       double dToolDimension, int iAbsolute, int iKindRead,
                                       com::tagELEMENTS* pElements, int* piError) override;  // 69

 private:
  // The motion handles and drilling lists this object opened: only they may be used and
  // closed through it; the lists still open go with the object.
  bool OwnsAxisHandle(int handle) const;
  // Being const, it can only ask whether the handle is in this object's set, never add or drop
  // one. The answer holds just for the moment it is given unless the caller keeps other threads
  // from closing the list.
  bool OwnsDrillList(int handle) const;
  // Static, so it sees neither the sets nor the mutex: the ownership check has to be made before
  // it, and it only shapes the answer. Keeping that answer in one place makes the drilling methods
  // refuse alike.
  static com::HRESULT RefuseForeignDrillList(int* piError);
  // Mutable so that the const ownership checks can lock it. A std::mutex is not recursive: a
  // method that already holds it must not call anything that locks it again, or the thread
  // deadlocks.
  mutable std::mutex handlesMutex_;
  // Kept apart from drillLists_ because the two kinds of handle are separate: the same number, say
  // 3, may stand in both without meaning the same thing.
  std::set<int> axisHandles_;
  // A set, so a number is held once however often it is inserted, and a single erase is enough to
  // forget it.
  std::set<int> drillLists_;
};
