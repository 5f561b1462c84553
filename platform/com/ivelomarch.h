/*
 * Declares the calls a client makes on the server and the events that come back, as pure virtual
 * classes. To receive events a client goes from the container to the connection point, passes its
 * sink to Advise and keeps the cookie for Unadvise. Methods that end in iCookie start work whose
 * completion can be reported to a sink, or waited for inside the call. Lists of values travel in a
 * VARIANT, tagELEMENTS or tagLOCALI argument, mostly with an int count beside it. The number after
 * each method is its place in the interface, so declaration order and numbers have to stay in
 * step.
 */
#pragma once
// The server's automation interface and its event interface, as C++ abstract classes.
// In one process they are called directly; across processes the bus transport
// (bus_server.h, bus_client.h) carries the same calls. The server's CVelomarch
// implements IVelomarch, IConnectionPointContainer and IConnectionPoint (velomarch_object.h
// holds what every such object shares); a client's sink implements _IVelomarchEventi.
//
// Conventions of the interface: a method returns S_OK when it did what was asked and
// S_FALSE (1) when it refused, with the reason in *piError. A pointer argument is out only
// when the method only writes it, else in and out; the method table
// (velomarch_method_table.inc) says which, and the transport sends and returns it so.
#include <cstdint>
#include <memory>

#include "platform/com/bstr.h"
#include "platform/com/elements.h"
#include "platform/com/hresult.h"
#include "platform/com/iunknown.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

namespace com {

using SAFEARRAY = SafeArray;

// Fixed once for the life of the interface.
inline constexpr IID IID_IVelomarch = {
    0xD557974C, 0x0DEB, 0x454D, {0xB0, 0xED, 0x01, 0xA3, 0xA8, 0x2F, 0xED, 0xF8}};
// One id serves both ends: FindConnectionPoint is asked for it on the server, and a sink answers
// to it in QueryInterface. RemoteSink accepts this id and IID_IUnknown and refuses others with
// E_NOINTERFACE.
inline constexpr IID IID__IVelomarchEventi = {
    0x87122A94, 0x20D9, 0x403F, {0xB1, 0x9C, 0x0F, 0x8D, 0x06, 0x40, 0x8D, 0xBE}};

// iCookie values besides a sink slot (0-255).
inline constexpr int kCookieAllSinks = -1;  // completion report to every sink
inline constexpr int kCookieWait = -2;      // no report: the method waits for completion

// The event interface of a client's sink, in slot order.
class _IVelomarchEventi : public virtual IUnknown {
 public:
  // For RemoteSink this declaration yields the types short, const BSTR& and double, and the signal
  // carries the three arguments in that order.
  virtual HRESULT Evento(short iEvento, const BSTR& sMsg, double dValore) = 0;  // 1
  // The array comes as a raw pointer, which says nothing of ownership. RemoteSink writes it into
  // the signal before it returns, so there the array need only live as long as the call.
  virtual HRESULT EventoArray(short iEvento, SAFEARRAY* psa) = 0;               // 2
  // Slots 3 and 4 have identical parameter lists. A sink tells the two kinds of event apart only
  // by which method is called, and the compiler will not notice if they are exchanged.
  virtual HRESULT OnSystemEvent(const BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                                VARIANT* pParam3) = 0;  // 3
  virtual HRESULT OnCompleteCommand(const BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                                    VARIANT* pParam3) = 0;  // 4
  // Has the arguments of slot 4 with tagELEMENTS in place of the VARIANT. Slots 6 and 7 differ
  // from each other in the same way.
  virtual HRESULT OnCompleteElement(const BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                                    tagELEMENTS* pElements) = 0;  // 5
  virtual HRESULT OnRequestServiceEvent(const BSTR& sMsg, const BSTR& sMsgFunz, int iParam1,
                                        int iParam2, int iNumElem, VARIANT* pParam3) = 0;  // 6
  virtual HRESULT OnRequestServiceEventElement(const BSTR& sMsg, const BSTR& sMsgFunz, int iParam1,
                                               int iParam2, int iNumElem,
                                               tagELEMENTS* pElements) = 0;  // 7
  // All 13 arguments are passed every time. RemoteSink sends the five doubles and five texts
  // whatever iNumVal and iNumStr hold, so the shape of the signal does not vary.
  virtual HRESULT EventError(short iErrorCode, short iNumVal, double dVal1, double dVal2,
                             double dVal3, double dVal4, double dVal5, short iNumStr,
                             const BSTR& sStr1, const BSTR& sStr2, const BSTR& sStr3,
                             const BSTR& sStr4, const BSTR& sStr5) = 0;  // 8
  // Evento with a second double, under a name of its own. RemoteSink deduces the argument types
  // from a pointer to the method, and an overloaded name would leave that deduction ambiguous, so
  // event names must stay unique.
  virtual HRESULT EventoDoppio(short iEvento, const BSTR& sMsg, double dValore1,
                               double dValore2) = 0;  // 9
};

// Needed ahead of their definitions: the enumerator below names the point, and the point names its
// container. A shared_ptr to an incomplete type is enough for these declarations.
class IConnectionPoint;
class IConnectionPointContainer;

// One connection of a point: the sink and its cookie.
struct CONNECTDATA {
  // Shares ownership, so an entry copied out of an enumerator keeps the sink alive until the entry
  // is dropped, even if the sink has been unadvised meanwhile.
  std::shared_ptr<IUnknown> pUnk;
  // The default 0 also lies in the range of sink slots, so it does not mark an entry as empty; a
  // null pUnk does.
  uint32_t dwCookie = 0;
};

// The enumerators of the connection-point interfaces. Next gives up to count items from the
// current position into items[0..count) and how many in *fetched (which may be null only
// when count is 1): S_OK when it gave count, S_FALSE when fewer. Skip passes over count
// (S_FALSE when fewer were left), Reset goes back to the first, Clone copies the enumerator
// at its position.
class IEnumConnectionPoints : public virtual IUnknown {
 public:
  // With one item left, Next(3) fills items[0], sets *fetched to 1 and returns S_FALSE. A caller
  // that stops at S_FALSE without looking at *fetched loses that last item.
  virtual HRESULT Next(uint32_t count, std::shared_ptr<IConnectionPoint>* items,
                       uint32_t* fetched) = 0;
  // With two items left, Skip(3) returns S_FALSE; Skip(2) returns S_OK and leaves nothing for
  // Next.
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  // A copy made after Next(1) goes on from the second item, not from the first.
  virtual HRESULT Clone(std::shared_ptr<IEnumConnectionPoints>* copy) = 0;
};

// Follows the same contract, with the sink and its cookie as the item. On the list this server's
// point gives, which is empty, Next(1) returns S_FALSE at once.
class IEnumConnections : public virtual IUnknown {
 public:
  virtual HRESULT Next(uint32_t count, CONNECTDATA* items, uint32_t* fetched) = 0;
  virtual HRESULT Skip(uint32_t count) = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT Clone(std::shared_ptr<IEnumConnections>* copy) = 0;
};

// The connection point of the object: Advise and Unadvise on the process's sink table.
class IConnectionPoint : public virtual IUnknown {
 public:
  // Tells a caller which interface its sink has to implement before it is passed to Advise.
  virtual HRESULT GetConnectionInterface(IID* iid) = 0;
  // Leads back from the point to the object it belongs to. The caller receives a share of the
  // ownership, so holding the result keeps the object alive.
  virtual HRESULT GetConnectionPointContainer(
      std::shared_ptr<IConnectionPointContainer>* container) = 0;
  // The sink arrives as a plain IUnknown, so its event interface has to be obtained through
  // QueryInterface. The cookie written here is what Unadvise takes. For a RemoteSink it also forms
  // the object path, and events fired before BindCookie are not sent.
  virtual HRESULT Advise(const std::shared_ptr<IUnknown>& sink, uint32_t* cookie) = 0;
  // A client should forget the cookie after this call: the same number can go to a later sink, and
  // a repeated Unadvise could then remove that one.
  virtual HRESULT Unadvise(uint32_t cookie) = 0;
  // The point's own connection list, which Advise does not use: always empty.
  virtual HRESULT EnumConnections(std::shared_ptr<IEnumConnections>* connections) = 0;
};

// First stop on the way to the events: query the object for this interface, find the point, then
// call Advise on it.
class IConnectionPointContainer : public virtual IUnknown {
 public:
  // S_OK and the point for IID__IVelomarchEventi; CONNECT_E_NOCONNECTION for any other.
  virtual HRESULT FindConnectionPoint(const IID& iid, std::shared_ptr<IConnectionPoint>* point) = 0;
  // The container's one point.
  virtual HRESULT EnumConnectionPoints(std::shared_ptr<IEnumConnectionPoints>* points) = 0;
};

// The 69 methods in interface order (dispatch identifiers 1 to 69).
class IVelomarch : public virtual IUnknown {
 public:
  // Methods 1 to 4 and 44 to 49 have no piError, so a refusal there shows only in the returned
  // HRESULT.
  virtual HRESULT Test(short iTestNumber) = 0;  // 1
  // Each of the four results has its own pointer. The two ints stand side by side, as do the two
  // doubles, so exchanging either pair still compiles.
  virtual HRESULT GetInformations(int* piStatus, int* piNumberSampleError, double* pdTimeSample,
                                  double* pdTimeUsed) = 0;  // 2
  virtual HRESULT GetSystemStatus(int* piStatus) = 0;       // 3
  virtual HRESULT SystemCommand(int iCommand) = 0;          // 4
  // The axis is addressed by iKindName, sAxisName and iNumberAxis together, here and in methods 6,
  // 7, 10 and 11. The I/O methods 16 to 18, 51 and 61 use the same three-part pattern.
  virtual HRESULT ReadAxisRegister(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                   int iKindRegister, double* pdValue, int* piError) = 0;  // 5
  virtual HRESULT WriteAxisRegister(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                    int iKindRegister, int iMode, double dValue,
                                    int* piError) = 0;  // 6
  // Four register kinds are always passed, with iNumberRegister beside them, so one call covers at
  // most four registers of one axis. No handle comes back: ReadAxesBuffer and StopAxisBuffer name
  // neither an axis nor a buffer.
  virtual HRESULT StartAxisBuffer(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                  int iNumberRegister, int iKindRegister1, int iKindRegister2,
                                  int iKindRegister3, int iKindRegister4, int* piError) = 0;  // 7
  virtual HRESULT ReadAxesBuffer(VARIANT* pVar, int* piNumberElements, int* piError) = 0;     // 8
  virtual HRESULT StopAxisBuffer(int* piError) = 0;                                           // 9
  // No argument asks for a completion report, in contrast to CommandMotionAxes with its
  // iNotifyRequest and iCookie.
  virtual HRESULT SendCommandAxis(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                  int iKindCommand, double dPosition, int iMode, double dVelocity,
                                  double dAcceleration, double dDecelleration,
                                  int* piError) = 0;  // 10
  // Takes the arguments of SendCommandAxis without iKindCommand and dPosition, so it can change
  // the motion's parameters but not give a new target.
  virtual HRESULT ChangeOnFlyDinamicParameterAxis(int iKindName, const BSTR& sAxisName,
                                                  int iNumberAxis, int iMode, double dVelocity,
                                                  double dAcceleration, double dDecelleration,
                                                  int* piError) = 0;  // 11
  // The handle written here is what CommandMotionAxes and CloseHandleAxes take, so it has to be
  // kept until the close.
  virtual HRESULT OpenHandleAxes(int* piHandle, int* piError) = 0;    // 12
  // iCookie comes last, after piError, in each method that has it: 13, 32, 39, 43, 55 to 58, 64
  // and 65. It holds a sink slot, kCookieAllSinks or kCookieWait; with the last of these the call
  // returns only after completion.
  virtual HRESULT CommandMotionAxes(int iHandle, const BSTR& sCommand, const BSTR& sParameters,
                                    int iNotifyRequest, int* piError, int iCookie) = 0;  // 13
  virtual HRESULT CloseHandleAxes(int iHandle, int* piError) = 0;                        // 14
  // Six doubles in a row: three plain values, then the three named as percentages. The compiler
  // cannot catch a wrong order. Method 54 takes the velocity percentage alone.
  virtual HRESULT ChangeDinamicParameterSystem(double dVelocity, double dAcceleration,
                                               double dDecelleration, double dVelocityPerc,
                                               double dAccelerationPerc, double dDecellerationPerc,
                                               int* piError) = 0;  // 15
  virtual HRESULT ReadIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                         int iKindValue, double* pdValue, int* piError) = 0;  // 16
  virtual HRESULT WriteIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                          int iKindValue, double dValue, int* piError) = 0;  // 17
  // Has iNotifyRequest but no iCookie, so a caller cannot name a particular sink here.
  virtual HRESULT WaitIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                         int iKindValue, double dValueLow, double dValueHigth, double dTimeSec,
                         int iNotifyRequest, int* piError) = 0;  // 18
  // Two counts come back, one for messages and one for the elements of the array. They are
  // separate results, so neither should be used in place of the other.
  virtual HRESULT GetEventsLogFile(int iKindCommand, int iNumberMsg, int* piNumberMsgRetrieve,
                                   VARIANT* pMsg, int* piNumberElementMsg, int* piError) = 0;  // 19
  virtual HRESULT DeleteEventsLOGFILE(int iNumberMsg, int* piError) = 0;                       // 20
  // Reading returns a whole list of texts with its count, while EditSystemConfiguration changes
  // one entry per call.
  virtual HRESULT ReadSystemConfiguration(int iKindObject, const BSTR& sNameSession,
                                          int* piNumberBSTR, VARIANT* pVarBSTR,
                                          int* piError) = 0;  // 21
  virtual HRESULT EditSystemConfiguration(const BSTR& sNameSession, const BSTR& sEntry,
                                          const BSTR& sParameter, int* piError) = 0;  // 22
  virtual HRESULT GetNumberAndNameKindElement(int iKindOfElement, int* piNumberBSTR,
                                              VARIANT* pVarBSTR, int* piError) = 0;  // 23
  // Here the number stands before the name, the reverse of the axis and I/O methods, and
  // iModeNumberOrName takes the place of iKindName.
  virtual HRESULT ReadElementConfiguration(int iKindOfElement, int iModeNumberOrName, int iNumber,
                                           const BSTR& sName, int* piNumberBSTR, VARIANT* pVarBSTR,
                                           int* piError) = 0;  // 24
  virtual HRESULT EditElementConfiguration(int iKindOfElement, int iModeNumberOrName, int iNumber,
                                           const BSTR& sName, int iMode, const BSTR& sEntry,
                                           const BSTR& sParameter, int* piError) = 0;         // 25
  // Methods 26 to 43 all take iNumberSubSystem as their first argument.
  virtual HRESULT GetSubSystemStatus(int iNumberSubSystem, int* piStatus, int* piError) = 0;  // 26
  virtual HRESULT SubSystemCommand(int iNumberSubSystem, const BSTR& sCommandStr,
                                   const BSTR& sParameterStr, int iNumberParameterDouble,
                                   VARIANT* pdVarParameter, int* piError) = 0;  // 27
  // *piNumberValue reports how many values came back. A caller should go by it rather than work
  // the count out from the first and last element.
  virtual HRESULT GetSubSystemRegistry(int iNumberSubSystem, const BSTR& sNameRegistry,
                                       int iFirstElementRegistry, int iLastElementRegistry,
                                       int* piNumberValue, VARIANT* pVar, int* piError) = 0;  // 28
  // The count is passed by value here, where the reading method returns it through a pointer. pVar
  // has the same type in both, so its direction has to be looked up in the method table.
  virtual HRESULT SetSubSystemRegistry(int iNumberSubSystem, const BSTR& sNameRegistry,
                                       int iFirstElementRegistry, int iLastElementRegistry,
                                       int iNumberValue, VARIANT* pVar, int* piError) = 0;  // 29
  // A block is bounded by two ranges, but SafeArray has a single dimension. In such an array the
  // values can only lie one after another, so this method and SetSubSystemArray must agree on
  // their order.
  virtual HRESULT GetSubSystemArray(int iNumberSubSystem, const BSTR& sNameArray,
                                    int iFirstElementArrayI, int iLastElementArrayI,
                                    int iFirstElementArrayJ, int iLastElementArrayJ,
                                    int* piNumberValue, VARIANT* pVar, int* piError) = 0;  // 30
  virtual HRESULT SetSubSystemArray(int iNumberSubSystem, const BSTR& sNameArray,
                                    int iFirstElementArrayI, int iLastElementArrayI,
                                    int iFirstElementArrayJ, int iLastElementArrayJ,
                                    int iNumberValue, VARIANT* pVar, int* piError) = 0;  // 31
  // Returns no handle. KillSubSystemProcess names the process by sub-system, path and name, so a
  // caller that may want to end it has to keep those three.
  virtual HRESULT ExecSubSystemProcess(int iNumberSubSystem, const BSTR& sPathProcess,
                                       const BSTR& sNameProcess, const BSTR& sParameterProcess,
                                       int iMaskMode, int iNumberParameter, VARIANT* pVarParameter,
                                       int iKeyNotifyEndProcess, int* piError,
                                       int iCookie) = 0;  // 32
  virtual HRESULT KillSubSystemProcess(int iNumberSubSystem, const BSTR& sPathProcess,
                                       const BSTR& sNameProcess, int* piError) = 0;  // 33
  virtual HRESULT GetSubSystemRunningProcesses(int iNumberSubSystem, int* piNumberProcess,
                                               VARIANT* pVarPathAndNameProcess,
                                               int* piError) = 0;  // 34
  // Extends method 28 with the path and name of a process and with iKindRegistry, so that the
  // registry read is that of one process.
  virtual HRESULT GetSubSystemProcessRegistry(int iNumberSubSystem, const BSTR& sPathProcess,
                                              const BSTR& sNameProcess, const BSTR& sNameRegistry,
                                              int iFirstElementRegistry, int iLastElementRegistry,
                                              int iKindRegistry, int* pNumberValue, VARIANT* pVar,
                                              int* piError) = 0;  // 35
  virtual HRESULT SetSubSystemProcessRegistry(int iNumberSubSystem, const BSTR& sPathProcess,
                                              const BSTR& sNameProcess, const BSTR& sNameRegistry,
                                              int iFirstElementRegistry, int iLastElementRegistry,
                                              int iKindRegistry, int iNumberValue, VARIANT* pVar,
                                              int* piError) = 0;  // 36
  virtual HRESULT GetSubSystemProcessParameters(int iNumberSubSystem, const BSTR& sPathProcess,
                                                const BSTR& sNameProcess,
                                                const BSTR& sNameParameter, int iFirstParameter,
                                                int iLastParameter, int iKindParameter,
                                                int* piNumberValue, VARIANT* pdVar,
                                                int* piError) = 0;  // 37
  virtual HRESULT SetSubSystemProcessParameters(int iNumberSubSystem, const BSTR& sPathProcess,
                                                const BSTR& sNameProcess,
                                                const BSTR& sNameParameter, int iFirstParameter,
                                                int iLastParameter, int iKindParameter,
                                                int iNumberValueDouble, VARIANT* pdVar,
                                                int* piError) = 0;  // 38
  // Two different keys stand side by side. KillSubSystemInstruction takes iKeyInstructionIdentify,
  // not the notification key, and exchanging them compiles without complaint.
  virtual HRESULT ExecSubSystemInstruction(int iNumberSubSystem, const BSTR& sNameInstruction,
                                           const BSTR& sParameterInstruction, int iMaskMode,
                                           int iNumberParameter, VARIANT* pdVarParameter,
                                           int iKeyInstructionIdentify,
                                           int iKeyNotifyEndInstruction, int* piError,
                                           int iCookie) = 0;  // 39
  virtual HRESULT KillSubSystemInstruction(int iNumberSubSystem, int iKeyInstructionIdentify,
                                           int* piError) = 0;  // 40
  virtual HRESULT SendOrClearSubSystemEventSignal(int iNumberSubSystem, const BSTR& sNameClassEvent,
                                                  int iSetOrClear, int iNumberEvent,
                                                  VARIANT* piVarEvent, int* piError) = 0;  // 41
  // Differs from method 50 only in its payload, a VARIANT here and tagELEMENTS there. lParam1 and
  // lKey are int in spite of their prefix.
  virtual HRESULT WriteServiceParameterAndContinue(int iNumberSubSystem, const BSTR& sMsg,
                                                   int lParam1, int lKey, int iNumberParameter,
                                                   VARIANT* pVarParameter, int* piError) = 0;  // 42
  // Has the argument list of ExecSubSystemProcess, except that the parameters come as tagLOCALI
  // instead of a VARIANT.
  virtual HRESULT ExecSubSystemSequence(int iNumberSubSystem, const BSTR& sPathProcess,
                                        const BSTR& sNameProcess, const BSTR& sParameterProcess,
                                        int iMaskMode, int iNumberParameter, tagLOCALI* pParameter,
                                        int iKeyNotifyEndProcess, int* piError,
                                        int iCookie) = 0;  // 43
  // Writes the handle that methods 45 to 49 take. Under one handle, LoadReferenceFrame and
  // ActiveReferenceFrame pick a frame by iNumberReferenceFrame.
  virtual HRESULT DefineReferenceFrame(int* piHandle, int iKind, int iNumberAxes, int iKindName,
                                       VARIANT* pVarAxesName, VARIANT* pVarAxesNumber) = 0;  // 44
  virtual HRESULT LoadReferenceFrame(int iHandle, int iNumberReferenceFrame, int iKindParameter,
                                     int iNumberParameter, VARIANT* pVar) = 0;            // 45
  virtual HRESULT ActiveReferenceFrame(int iHandle, int iNumberReferenceFrame) = 0;       // 46
  virtual HRESULT CloseReferenceFrame(int iHandle) = 0;                                   // 47
  virtual HRESULT SetParamReferenceFrame(int iHandle, int iNumParam, double dVal) = 0;    // 48
  virtual HRESULT GetParamReferenceFrame(int iHandle, int iNumParam, double* pdVal) = 0;  // 49
  virtual HRESULT WriteServiceElementAndContinue(int iNumberSubSystem, const BSTR& sMsg,
                                                 int lParam1, int lKey, int iNumberParameter,
                                                 tagELEMENTS* pElements, int* piError) = 0;  // 50
  // ReadIO with a text result: the address arguments are the same and a BSTR takes the place of
  // the double.
  virtual HRESULT ReadFieldIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                              int iKindValue, BSTR* sValue, int* piError) = 0;  // 51
  virtual HRESULT SetBreakPoint(int iNumberSubSystem, int iMode, const BSTR& sPathProcess,
                                const BSTR& sFileName, int iLineNumber, int* piError) = 0;  // 52
  // One count goes with two arrays, so entry i of the first belongs with entry i of the second.
  virtual HRESULT GetSubSystemBreakPointsProcesses(int iNumberSubSystem, int* piNumberBreakPoint,
                                                   VARIANT* pVarPathAndNameProcess,
                                                   VARIANT* pVarRecordNumber,
                                                   int* piError) = 0;                         // 53
  virtual HRESULT ChangeDinamicParameterSpeedSystem(double dVelocityPerc, int* piError) = 0;  // 54
  // The handle is an unsigned int in this group, methods 55 to 59, unlike the signed handles of
  // the axes, reference frames and drill lists.
  virtual HRESULT ExecIsoProgram(unsigned int* piHandle, int iNumTesta, int iMaskMode,
                                 int iNumberParameter, VARIANT* pVarParameter,
                                 const BSTR& sParNamesSequences, int iKeyNotifyEndProcess,
                                 int* piError, int iCookie) = 0;  // 55
  virtual HRESULT SendIsoInstruction(unsigned int iHandle, int iMode, int iNumberParameter,
                                     tagELEMENTS* pElements, int iKeyNotifyEndProcess, int* piError,
                                     int iCookie) = 0;  // 56
  // Closing and killing take identical arguments, and both can report their own completion through
  // iCookie.
  virtual HRESULT CloseIsoInstruction(unsigned int iHandle, int iKeyNotifyEndProcess, int* piError,
                                      int iCookie) = 0;  // 57
  virtual HRESULT KillIsoProgram(unsigned int iHandle, int iKeyNotifyEndProcess, int* piError,
                                 int iCookie) = 0;  // 58
  virtual HRESULT GetIsoRegister(unsigned int iHandle, int iKindRegister, int* piNumberParameter,
                                 tagELEMENTS* pElements, int* piError) = 0;  // 59
  // Has two outlets for the result, a text and an element structure, but no count argument.
  virtual HRESULT GetSubSystemProcessRecord(int iNumberSubSystem, const BSTR& sPathProcess,
                                            const BSTR& sNameProcess, const BSTR& sNameParameter,
                                            BSTR* sValue, tagELEMENTS* pElements,
                                            int* piError) = 0;  // 60
  virtual HRESULT WriteFieldDescription(int iKindName, const BSTR& sIOName, int iNumberIO,
                                        int iKindIO, int iKindValue, const BSTR& sValue,
                                        int* piError) = 0;  // 61
  virtual HRESULT GetSystemParameters(int iKindParameter, tagELEMENTS* pElements,
                                      int* piError) = 0;  // 62
  virtual HRESULT GetValueDebug(int iNumberSubSystem, const BSTR& sPathProcess,
                                const BSTR& sNameProcess, const BSTR& sLinea,
                                const BSTR& sStringaSelezionata, int iNumLinea, double* dRetValue,
                                int* piError) = 0;  // 63
  // Writes the handle first in the list, and methods 65 to 68 take it. Creating and closing can
  // each report completion; methods 66 to 68 have no iCookie.
  virtual HRESULT CreateDrillRoutList(int* piHandler, const BSTR& sPathProcess,
                                      const BSTR& sNameProcess, const BSTR& sParameterProcess,
                                      int iMaskMode, int iNumberParameter, tagLOCALI* pParameter,
                                      int iKeyNotifyEndFuntcion, int* piError,
                                      int iCookie) = 0;  // 64
  virtual HRESULT CloseDrillRoutList(int iHandler, int iKeyNotifyEndFuntcion, int* piError,
                                     int iCookie) = 0;  // 65
  // The getter and setter have the same signature. Only the name and the direction of pElement
  // tell them apart, so a mix-up compiles.
  virtual HRESULT GetInformationsDrillRoutList(int iHandler, int iMode, int iIdentificationPart,
                                               tagELEMENTS* pElement, int* piError) = 0;  // 66
  virtual HRESULT SetInformationsDrillRoutList(int iHandler, int iMode, int iIdentificationPart,
                                               tagELEMENTS* pElement, int* piError) = 0;  // 67
  virtual HRESULT GetElementDrillRoutList(int iHandler, int iMode, tagELEMENTS* pElements,
                                          int* piError) = 0;  // 68
  // Names its two axes by text alone, without the kind and number that the other axis methods
  // take.
  virtual HRESULT GetVirtualAxesPositions(const BSTR& sAxisX, const BSTR& sAxisY,
                                          double dToolDimension, int iAbsolute, int iKindRead,
                                          tagELEMENTS* pElements, int* piError) = 0;  // 69
};

// Has to equal the last number in the class above. A new method belongs at the end with this
// raised by one; inserted in the middle it would shift the later identifiers, and calls made by
// number would reach the wrong method.
inline constexpr int kVelomarchMethodCount = 69;

}  // namespace com
