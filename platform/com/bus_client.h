#pragma once
// The client side of the bus transport: a proxy implementing IVelomarch for one object of
// the server, the host of the client's sinks.
//
// The proxy owns its bus connection and runs its event loop on a thread of its own.
// Events for the client's sinks arrive there in the server's order and are handed, in
// that order, to the executor the client gives (by default a thread of the proxy), so a
// sink may call the server from inside an event. A call made on the thread that runs the
// events first delivers, on return, the events that came before its reply: the client then
// sees them in the server's order, as it would have had them from a direct call. Transport failures
// come back as HRESULTs: REGDB_E_CLASSNOTREG when no server can be found or started,
// RPC_E_DISCONNECTED when the server or the object has gone, E_INVALIDARG when the
// server refused the arguments or a text holds a NUL, which the bus cannot carry.
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/com/bus_marshal.h"
#include "platform/com/bus_methods.h"
#include "platform/com/bus_names.h"
#include "platform/com/ivelomarch.h"
#include "platform/com/velomarch_object.h"

namespace com::bus {

// Runs the closures it is given; the proxy gives them in arrival order.
using Executor = std::function<void(std::function<void()>)>;

// One thread running closures in the order given.
class SerialExecutor {
 public:
  SerialExecutor();
  ~SerialExecutor();  // runs what is queued, then joins
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  void Post(std::function<void()> work);
  Executor AsExecutor() {
    return [this](std::function<void()> w) { Post(std::move(w)); };
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

HRESULT MapBusError(const sdbus::Error& error);

// Waits, at most bound, until connection's event loop has handed over a reply (the bus's
// GetId): from then on calls from other threads get their replies through the loop, behind
// every message that came before them. False when bound passed first.
constexpr std::chrono::milliseconds kEventLoopStartBound{10000};
bool WaitForEventLoop(sdbus::IConnection& connection, std::chrono::milliseconds bound);

// The events decoded on the bus thread, waiting for the executor's thread. Each closure the
// executor is given runs the oldest waiting event; a call returning on that thread runs all
// of them, so nothing that came before its reply is left behind it.
class WaitingEvents {
 public:
  void Push(std::function<void()> event);
  void RunOldest();
  // Runs every waiting event when called on the thread that runs them, and not from inside
  // an event: a handler's own calls do not deliver the events behind it.
  void RunAllOnTheirThread();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> waiting_;
  std::thread::id thread_;  // the thread that ran the last event
};

class BusVelomarchProxy : public VelomarchObject {
 public:
  // Activates an object on the server of serviceName (the bus starts the server when it
  // is registered). A server that is ending is waited for, bounded, to leave the bus, and
  // a fresh one is asked. executor empty: a SerialExecutor of the proxy.
  static HRESULT Create(std::shared_ptr<BusVelomarchProxy>* proxy, Executor executor = {},
                        const std::string& serviceName = kServiceName);
  ~BusVelomarchProxy() override;

  const std::string& ObjectPath() const { return objectPath_; }
  // Releases the server's object now (the destructor does it otherwise).
  HRESULT Release();

  // Advise asks the server for a slot; the rest of the connection point is answered here
  // (VelomarchObject).
  HRESULT Advise(const std::shared_ptr<IUnknown>& sink, uint32_t* cookie) override;
  HRESULT Unadvise(uint32_t cookie) override;

  HRESULT Test(short iTestNumber) override;  // 1
  HRESULT GetInformations(int* piStatus, int* piNumberSampleError, double* pdTimeSample,
                          double* pdTimeUsed) override;  // 2
  HRESULT GetSystemStatus(int* piStatus) override;       // 3
  HRESULT SystemCommand(int iCommand) override;          // 4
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
  HRESULT ExecSubSystemSequence(int iNumberSubSystem, const BSTR& sPathProcess,
                                const BSTR& sNameProcess, const BSTR& sParameterProcess,
                                int iMaskMode, int iNumberParameter, tagLOCALI* pParameter,
                                int iKeyNotifyEndProcess, int* piError,
                                int iCookie) override;  // 43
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
  HRESULT GetSubSystemProcessRecord(int iNumberSubSystem, const BSTR& sPathProcess,
                                    const BSTR& sNameProcess, const BSTR& sNameParameter,
                                    BSTR* sValue, tagELEMENTS* pElements,
                                    int* piError) override;  // 60
  HRESULT WriteFieldDescription(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                                int iKindValue, const BSTR& sValue, int* piError) override;  // 61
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
  BusVelomarchProxy() = default;
  void ListenForEvents();
  void DispatchEvent(sdbus::Message& message);

  template <typename... Args, typename... Actual>
  HRESULT Call(HRESULT (IVelomarch::*)(Args...), const char* name, bool waits, Actual&&... actual) {
    const MethodShape& shape = MethodShapeOf(name);
    // A NUL cannot travel; sent as something else it would reach the method as another text.
    if (SentTextHoldsNul(shape, actual...)) return E_INVALIDARG;
    try {
      auto call = objectProxy_->createMethodCall(kInterface, name);
      WriteCall<Args...>(call, shape, actual...);
      // A call that waits for a command's completion has no bus time-out.
      auto reply = objectProxy_->callMethod(call, waits ? UINT64_MAX : 0);
      const HRESULT hr = ReadReply<Args...>(reply, shape, actual...);
      events_->RunAllOnTheirThread();
      return hr;
    } catch (const sdbus::Error& error) {
      events_->RunAllOnTheirThread();
      return MapBusError(error);
    }
  }

  std::unique_ptr<sdbus::IConnection> connection_;
  std::unique_ptr<sdbus::IProxy> factoryProxy_;
  std::unique_ptr<sdbus::IProxy> objectProxy_;
  std::string objectPath_;
  bool released_ = false;
  std::unique_ptr<SerialExecutor> ownExecutor_;
  Executor executor_;
  std::shared_ptr<WaitingEvents> events_ = std::make_shared<WaitingEvents>();
  sdbus::Slot eventWatch_;
  std::mutex sinksMutex_;
  std::map<uint32_t, std::shared_ptr<_IVelomarchEventi>> sinks_;  // by cookie
};

}  // namespace com::bus
