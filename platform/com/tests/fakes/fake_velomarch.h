/*
 * Lets a test play both ends of a transport: a caller goes through the IVelomarch methods while
 * the test reads back what arrived and decides when a blocked call may end. Events leave through
 * the shared sink table, which the test can also reach directly through Sinks(). The last
 * command's data and the state of the waiting calls sit beside one mutex and one condition
 * variable, since caller and test may be on different threads. To test a blocked call, start it on
 * another thread, poll WaitingCalls, then call OpenWaits.
 */
#pragma once
// A small IVelomarch for transport tests: a connection point on an EventSinkTable of its
// own and a few methods that answer (Test fires Evento(0, "Prova", 123.0) to every sink
// before it returns; GetSystemStatus answers 7; ReadSystemConfiguration answers the
// section name and "-999" as two texts; GetSystemParameters fills the block with kind +
// index; SubSystemCommand keeps the text and VARIANT it was given and answers the VARIANT
// unchanged; GetSubSystemProcessRecord answers the parameter's name and adds its index to
// each value of the block it is given; ExecSubSystemProcess with cookie -2 waits, as a
// synchronous caller does, until OpenWaits, and answers error 0). Every other method refuses:
// result 1 and error 1.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/com/event_sink_table.h"
#include "platform/com/ivelomarch.h"
#include "platform/com/velomarch_object.h"

namespace com::testing {

class FakeVelomarch : public VelomarchObject {
 public:
  // Pass a table that exists, because Sinks() dereferences the pointer with no check. Shared
  // ownership lets a test keep its own reference and look at the table after the fake is gone.
  explicit FakeVelomarch(std::shared_ptr<EventSinkTable> sinks) : sinks_(std::move(sinks)) {}

  // The reference lasts only while the fake or another shared_ptr owner keeps the table alive, so
  // do not store it beyond that.
  EventSinkTable& Sinks() { return *sinks_; }
  // What the last SubSystemCommand was given.
  Variant LastVariant() const;
  // Returned by value, like LastVariant, so a later command does not change what the test already
  // holds. The two are read by separate calls: if another SubSystemCommand can run in between,
  // text and VARIANT may come from different commands.
  Bstr LastCommand() const;
  // The callers of ExecSubSystemProcess with cookie -2 waiting now; OpenWaits ends their waits
  // (and every later one's at once).
  int WaitingCalls() const;
  // No method here closes the gate again, so a test that needs a second blocking phase takes a new
  // fake. Call this before teardown if a call is still held, also when the test fails early, or a
  // join on the calling thread hangs.
  void OpenWaits();

  // The sink arrives as a bare IUnknown, while the event methods belong to another interface that
  // QueryInterface hands out; RecordingSink can be set to refuse it, which gives a test the
  // failing case. The cookie written here is the one to give back to Unadvise, and is separate
  // from the iCookie argument of the command methods.
  HRESULT Advise(const std::shared_ptr<IUnknown>& sink, uint32_t* cookie) override;
  HRESULT Unadvise(uint32_t cookie) override;

  // With a RecordingSink advised, the event is recorded as "Evento(0,Prova,123)", since that sink
  // prints 123.0 without decimals. A sink called directly has the line by the time Test returns;
  // for one reached through a transport, WaitForCount covers a later arrival.
  HRESULT Test(short iTestNumber) override;  // 1
  // A refusal of 1 equals S_FALSE, a non-negative HRESULT, so SUCCEEDED() accepts it. A test of a
  // refusing method has to compare the result with S_OK or 1, or read the error value. This method
  // has no piError, so the result is what to compare.
  HRESULT GetInformations(int* piStatus, int* piNumberSampleError, double* pdTimeSample,
                          double* pdTimeUsed) override;  // 2
  HRESULT GetSystemStatus(int* piStatus) override;       // 3
  HRESULT SystemCommand(int iCommand) override;          // 4
  // The numbers after the declarations run from 1 to 69 in declaration order. Each of these
  // methods is an override, so a parameter type that drifts from IVelomarch stops the build
  // instead of quietly adding an overload; change the interface and this fake together.
  HRESULT ReadAxisRegister(int iKindName, const BSTR& sAxisName, int iNumberAxis, int iKindRegister,
                           double* pdValue, int* piError) override;  // 5
  HRESULT WriteAxisRegister(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                            int iKindRegister, int iMode, double dValue,
                            int* piError) override;  // 6
  HRESULT StartAxisBuffer(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                          int iNumberRegister, int iKindRegister1, int iKindRegister2,
                          int iKindRegister3, int iKindRegister4, int* piError) override;  // 7
  HRESULT ReadAxesBuffer(VARIANT* pVar, int* piNumberElements, int* piError) override;     // 8
  HRESULT StopAxisBuffer(int* piError) override;                                           // 9
  HRESULT SendCommandAxis(int iKindName, const BSTR& sAxisName, int iNumberAxis, int iKindCommand,
                          double dPosition, int iMode, double dVelocity, double dAcceleration,
                          double dDecelleration, int* piError) override;  // 10
  HRESULT ChangeOnFlyDinamicParameterAxis(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                          int iMode, double dVelocity, double dAcceleration,
                                          double dDecelleration, int* piError) override;  // 11
  HRESULT OpenHandleAxes(int* piHandle, int* piError) override;                           // 12
  HRESULT CommandMotionAxes(int iHandle, const BSTR& sCommand, const BSTR& sParameters,
                            int iNotifyRequest, int* piError, int iCookie) override;  // 13
  HRESULT CloseHandleAxes(int iHandle, int* piError) override;                        // 14
  HRESULT ChangeDinamicParameterSystem(double dVelocity, double dAcceleration,
                                       double dDecelleration, double dVelocityPerc,
                                       double dAccelerationPerc, double dDecellerationPerc,
                                       int* piError) override;  // 15
  HRESULT ReadIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO, int iKindValue,
                 double* pdValue, int* piError) override;  // 16
  HRESULT WriteIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO, int iKindValue,
                  double dValue, int* piError) override;  // 17
  HRESULT WaitIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO, int iKindValue,
                 double dValueLow, double dValueHigth, double dTimeSec, int iNotifyRequest,
                 int* piError) override;  // 18
  HRESULT GetEventsLogFile(int iKindCommand, int iNumberMsg, int* piNumberMsgRetrieve,
                           VARIANT* pMsg, int* piNumberElementMsg, int* piError) override;  // 19
  HRESULT DeleteEventsLOGFILE(int iNumberMsg, int* piError) override;                       // 20
  // For the session name "Axes" the two texts are "Axes" and "-999". The first proves that the
  // caller's argument came through, the second that an array of more than one text survives the
  // way back.
  HRESULT ReadSystemConfiguration(int iKindObject, const BSTR& sNameSession, int* piNumberBSTR,
                                  VARIANT* pVarBSTR, int* piError) override;  // 21
  HRESULT EditSystemConfiguration(const BSTR& sNameSession, const BSTR& sEntry,
                                  const BSTR& sParameter, int* piError) override;  // 22
  HRESULT GetNumberAndNameKindElement(int iKindOfElement, int* piNumberBSTR, VARIANT* pVarBSTR,
                                      int* piError) override;  // 23
  HRESULT ReadElementConfiguration(int iKindOfElement, int iModeNumberOrName, int iNumber,
                                   const BSTR& sName, int* piNumberBSTR, VARIANT* pVarBSTR,
                                   int* piError) override;  // 24
  HRESULT EditElementConfiguration(int iKindOfElement, int iModeNumberOrName, int iNumber,
                                   const BSTR& sName, int iMode, const BSTR& sEntry,
                                   const BSTR& sParameter, int* piError) override;         // 25
  HRESULT GetSubSystemStatus(int iNumberSubSystem, int* piStatus, int* piError) override;  // 26
  // One call exercises both directions of the VARIANT: LastVariant shows what arrived here, and
  // pdVarParameter after the call shows what came back. An I4 of 7 sent by value should describe
  // as "i:7" in both places.
  HRESULT SubSystemCommand(int iNumberSubSystem, const BSTR& sCommandStr, const BSTR& sParameterStr,
                           int iNumberParameterDouble, VARIANT* pdVarParameter,
                           int* piError) override;  // 27
  HRESULT GetSubSystemRegistry(int iNumberSubSystem, const BSTR& sNameRegistry,
                               int iFirstElementRegistry, int iLastElementRegistry,
                               int* piNumberValue, VARIANT* pVar, int* piError) override;  // 28
  HRESULT SetSubSystemRegistry(int iNumberSubSystem, const BSTR& sNameRegistry,
                               int iFirstElementRegistry, int iLastElementRegistry,
                               int iNumberValue, VARIANT* pVar, int* piError) override;  // 29
  HRESULT GetSubSystemArray(int iNumberSubSystem, const BSTR& sNameArray, int iFirstElementArrayI,
                            int iLastElementArrayI, int iFirstElementArrayJ, int iLastElementArrayJ,
                            int* piNumberValue, VARIANT* pVar, int* piError) override;  // 30
  HRESULT SetSubSystemArray(int iNumberSubSystem, const BSTR& sNameArray, int iFirstElementArrayI,
                            int iLastElementArrayI, int iFirstElementArrayJ, int iLastElementArrayJ,
                            int iNumberValue, VARIANT* pVar, int* piError) override;  // 31
  // The calling thread is held inside the call, so a test needs a second thread to release it.
  // WaitingCalls going from 0 to 1 shows that the call has arrived; opening the gate before that
  // lets it pass without blocking. With two calls held, one OpenWaits frees both.
  HRESULT ExecSubSystemProcess(int iNumberSubSystem, const BSTR& sPathProcess,
                               const BSTR& sNameProcess, const BSTR& sParameterProcess,
                               int iMaskMode, int iNumberParameter, VARIANT* pVarParameter,
                               int iKeyNotifyEndProcess, int* piError, int iCookie) override;  // 32
  HRESULT KillSubSystemProcess(int iNumberSubSystem, const BSTR& sPathProcess,
                               const BSTR& sNameProcess, int* piError) override;  // 33
  HRESULT GetSubSystemRunningProcesses(int iNumberSubSystem, int* piNumberProcess,
                                       VARIANT* pVarPathAndNameProcess,
                                       int* piError) override;  // 34
  HRESULT GetSubSystemProcessRegistry(int iNumberSubSystem, const BSTR& sPathProcess,
                                      const BSTR& sNameProcess, const BSTR& sNameRegistry,
                                      int iFirstElementRegistry, int iLastElementRegistry,
                                      int iKindRegistry, int* pNumberValue, VARIANT* pVar,
                                      int* piError) override;  // 35
  HRESULT SetSubSystemProcessRegistry(int iNumberSubSystem, const BSTR& sPathProcess,
                                      const BSTR& sNameProcess, const BSTR& sNameRegistry,
                                      int iFirstElementRegistry, int iLastElementRegistry,
                                      int iKindRegistry, int iNumberValue, VARIANT* pVar,
                                      int* piError) override;  // 36
  HRESULT GetSubSystemProcessParameters(int iNumberSubSystem, const BSTR& sPathProcess,
                                        const BSTR& sNameProcess, const BSTR& sNameParameter,
                                        int iFirstParameter, int iLastParameter, int iKindParameter,
                                        int* piNumberValue, VARIANT* pdVar,
                                        int* piError) override;  // 37
  HRESULT SetSubSystemProcessParameters(int iNumberSubSystem, const BSTR& sPathProcess,
                                        const BSTR& sNameProcess, const BSTR& sNameParameter,
                                        int iFirstParameter, int iLastParameter, int iKindParameter,
                                        int iNumberValueDouble, VARIANT* pdVar,
                                        int* piError) override;  // 38
  HRESULT ExecSubSystemInstruction(int iNumberSubSystem, const BSTR& sNameInstruction,
                                   const BSTR& sParameterInstruction, int iMaskMode,
                                   int iNumberParameter, VARIANT* pdVarParameter,
                                   int iKeyInstructionIdentify, int iKeyNotifyEndInstruction,
                                   int* piError, int iCookie) override;  // 39
  HRESULT KillSubSystemInstruction(int iNumberSubSystem, int iKeyInstructionIdentify,
                                   int* piError) override;  // 40
  HRESULT SendOrClearSubSystemEventSignal(int iNumberSubSystem, const BSTR& sNameClassEvent,
                                          int iSetOrClear, int iNumberEvent, VARIANT* piVarEvent,
                                          int* piError) override;  // 41
  HRESULT WriteServiceParameterAndContinue(int iNumberSubSystem, const BSTR& sMsg, int lParam1,
                                           int lKey, int iNumberParameter, VARIANT* pVarParameter,
                                           int* piError) override;  // 42
  // Takes a cookie like ExecSubSystemProcess, but the waiting on -2 belongs to that method alone;
  // here the same cookie gets the plain refusal.
  HRESULT ExecSubSystemSequence(int iNumberSubSystem, const BSTR& sPathProcess,
                                const BSTR& sNameProcess, const BSTR& sParameterProcess,
                                int iMaskMode, int iNumberParameter, tagLOCALI* pParameter,
                                int iKeyNotifyEndProcess, int* piError,
                                int iCookie) override;  // 43
  // The six reference-frame methods (44 to 49) have no error pointer, so a refusal can show only
  // in the returned HRESULT.
  HRESULT DefineReferenceFrame(int* piHandle, int iKind, int iNumberAxes, int iKindName,
                               VARIANT* pVarAxesName, VARIANT* pVarAxesNumber) override;  // 44
  HRESULT LoadReferenceFrame(int iHandle, int iNumberReferenceFrame, int iKindParameter,
                             int iNumberParameter, VARIANT* pVar) override;            // 45
  HRESULT ActiveReferenceFrame(int iHandle, int iNumberReferenceFrame) override;       // 46
  HRESULT CloseReferenceFrame(int iHandle) override;                                   // 47
  HRESULT SetParamReferenceFrame(int iHandle, int iNumParam, double dVal) override;    // 48
  HRESULT GetParamReferenceFrame(int iHandle, int iNumParam, double* pdVal) override;  // 49
  HRESULT WriteServiceElementAndContinue(int iNumberSubSystem, const BSTR& sMsg, int lParam1,
                                         int lKey, int iNumberParameter, tagELEMENTS* pElements,
                                         int* piError) override;  // 50
  HRESULT ReadFieldIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                      int iKindValue, BSTR* sValue, int* piError) override;  // 51
  HRESULT SetBreakPoint(int iNumberSubSystem, int iMode, const BSTR& sPathProcess,
                        const BSTR& sFileName, int iLineNumber, int* piError) override;  // 52
  HRESULT GetSubSystemBreakPointsProcesses(int iNumberSubSystem, int* piNumberBreakPoint,
                                           VARIANT* pVarPathAndNameProcess,
                                           VARIANT* pVarRecordNumber, int* piError) override;  // 53
  HRESULT ChangeDinamicParameterSpeedSystem(double dVelocityPerc, int* piError) override;      // 54
  // The Iso methods (55 to 59) use an unsigned handle, while the other handles in this class are
  // int. Keep the difference, since an override must match its parameter types exactly.
  HRESULT ExecIsoProgram(unsigned int* piHandle, int iNumTesta, int iMaskMode, int iNumberParameter,
                         VARIANT* pVarParameter, const BSTR& sParNamesSequences,
                         int iKeyNotifyEndProcess, int* piError, int iCookie) override;  // 55
  HRESULT SendIsoInstruction(unsigned int iHandle, int iMode, int iNumberParameter,
                             tagELEMENTS* pElements, int iKeyNotifyEndProcess, int* piError,
                             int iCookie) override;  // 56
  HRESULT CloseIsoInstruction(unsigned int iHandle, int iKeyNotifyEndProcess, int* piError,
                              int iCookie) override;  // 57
  HRESULT KillIsoProgram(unsigned int iHandle, int iKeyNotifyEndProcess, int* piError,
                         int iCookie) override;  // 58
  HRESULT GetIsoRegister(unsigned int iHandle, int iKindRegister, int* piNumberParameter,
                         tagELEMENTS* pElements, int* piError) override;  // 59
  // The block goes in and out, so the caller must fill it before the call. With every value set to
  // 10, element 0 comes back as 10 and element 31 as 41, which shows both that the input arrived
  // and that no element changed its place.
  HRESULT GetSubSystemProcessRecord(int iNumberSubSystem, const BSTR& sPathProcess,
                                    const BSTR& sNameProcess, const BSTR& sNameParameter,
                                    BSTR* sValue, tagELEMENTS* pElements,
                                    int* piError) override;  // 60
  HRESULT WriteFieldDescription(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                                int iKindValue, const BSTR& sValue, int* piError) override;  // 61
  // With kind 100, element 0 becomes 100 and element 31 becomes 131, which RecordingSink's block
  // format would print as "100..131". Values that differ by index expose a shifted or cut block,
  // which a constant fill would hide.
  HRESULT GetSystemParameters(int iKindParameter, tagELEMENTS* pElements,
                              int* piError) override;  // 62
  HRESULT GetValueDebug(int iNumberSubSystem, const BSTR& sPathProcess, const BSTR& sNameProcess,
                        const BSTR& sLinea, const BSTR& sStringaSelezionata, int iNumLinea,
                        double* dRetValue, int* piError) override;  // 63
  HRESULT CreateDrillRoutList(int* piHandler, const BSTR& sPathProcess, const BSTR& sNameProcess,
                              const BSTR& sParameterProcess, int iMaskMode, int iNumberParameter,
                              tagLOCALI* pParameter, int iKeyNotifyEndFuntcion, int* piError,
                              int iCookie) override;  // 64
  HRESULT CloseDrillRoutList(int iHandler, int iKeyNotifyEndFuntcion, int* piError,
                             int iCookie) override;  // 65
  HRESULT GetInformationsDrillRoutList(int iHandler, int iMode, int iIdentificationPart,
                                       tagELEMENTS* pElement, int* piError) override;  // 66
  HRESULT SetInformationsDrillRoutList(int iHandler, int iMode, int iIdentificationPart,
                                       tagELEMENTS* pElement, int* piError) override;  // 67
  HRESULT GetElementDrillRoutList(int iHandler, int iMode, tagELEMENTS* pElements,
                                  int* piError) override;  // 68
  HRESULT GetVirtualAxesPositions(const BSTR& sAxisX, const BSTR& sAxisY, double dToolDimension,
                                  int iAbsolute, int iKindRead, tagELEMENTS* pElements,
                                  int* piError) override;  // 69

 private:
  std::shared_ptr<EventSinkTable> sinks_;
  // Mutable so that the const readers, such as LastCommand and WaitingCalls, can lock it. Together
  // with the condition variable it also makes the fake impossible to copy or move, so share it by
  // pointer.
  mutable std::mutex mutex_;
  // Default-constructed until a SubSystemCommand arrives, so a test should not take an empty value
  // as proof that an empty one was sent.
  Variant lastVariant_;
  Bstr lastCommand_;
  // Pairs with mutex_: a wait gives the mutex up while it sleeps, which is what lets OpenWaits and
  // WaitingCalls get in. The fake must outlive its waiting callers, because destroying a condition
  // variable that threads still need is undefined behaviour.
  std::condition_variable waitsChanged_;
  int waiting_ = 0;
  // A lasting flag rather than a bare notification, so a call that comes after the opening does
  // not sleep for a signal already past. Change it under mutex_, or a waiter between its check and
  // its sleep can miss the wake-up.
  bool waitsOpen_ = false;
};

}  // namespace com::testing
