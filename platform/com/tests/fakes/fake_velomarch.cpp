#include "platform/com/tests/fakes/fake_velomarch.h"

namespace com::testing {

HRESULT FakeVelomarch::Advise(const std::shared_ptr<IUnknown>& sink, uint32_t* cookie) {
  return sinks_->Advise(sink, cookie);
}

HRESULT FakeVelomarch::Unadvise(uint32_t cookie) { return sinks_->Unadvise(cookie); }

Variant FakeVelomarch::LastVariant() const {
  std::lock_guard lock(mutex_);
  return lastVariant_;
}

Bstr FakeVelomarch::LastCommand() const {
  std::lock_guard lock(mutex_);
  return lastCommand_;
}

int FakeVelomarch::WaitingCalls() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void FakeVelomarch::OpenWaits() {
  {
    std::lock_guard lock(mutex_);
    waitsOpen_ = true;
  }
  waitsChanged_.notify_all();
}

HRESULT FakeVelomarch::Test(short iTestNumber) {
  (void)iTestNumber;
  sinks_->ForEachSink([](_IVelomarchEventi& sink) { sink.Evento(0, Bstr("Prova"), 123.0); });
  return S_OK;
}

HRESULT FakeVelomarch::GetSystemStatus(int* piStatus) {
  *piStatus = 7;
  return S_OK;
}

HRESULT FakeVelomarch::ReadSystemConfiguration(int iKindObject, const BSTR& sNameSession,
                                               int* piNumberBSTR, VARIANT* pVarBSTR, int* piError) {
  *piError = 0;
  if (iKindObject != 1) {
    *piError = 1;
    return S_FALSE;
  }
  *pVarBSTR = Variant::Array(SafeArray::FromTexts({sNameSession, Bstr("-999")}));
  *piNumberBSTR = 2;
  return S_OK;
}

HRESULT FakeVelomarch::GetSystemParameters(int iKindParameter, tagELEMENTS* pElements,
                                           int* piError) {
  *piError = 0;
  if (!pElements) {
    *piError = 2;
    return S_FALSE;
  }
  for (int i = 0; i < 32; ++i) pElements->dElements[i] = iKindParameter + i;
  return S_OK;
}

HRESULT FakeVelomarch::GetInformations(int* piStatus, int* piNumberSampleError,
                                       double* pdTimeSample, double* pdTimeUsed) {
  (void)piStatus;
  (void)piNumberSampleError;
  (void)pdTimeSample;
  (void)pdTimeUsed;
  return S_FALSE;
}

HRESULT FakeVelomarch::SystemCommand(int iCommand) {
  (void)iCommand;
  return S_FALSE;
}

HRESULT FakeVelomarch::ReadAxisRegister(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                        int iKindRegister, double* pdValue, int* piError) {
  (void)iKindName;
  (void)sAxisName;
  (void)iNumberAxis;
  (void)iKindRegister;
  (void)pdValue;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::WriteAxisRegister(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                         int iKindRegister, int iMode, double dValue,
                                         int* piError) {
  (void)iKindName;
  (void)sAxisName;
  (void)iNumberAxis;
  (void)iKindRegister;
  (void)iMode;
  (void)dValue;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::StartAxisBuffer(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                       int iNumberRegister, int iKindRegister1, int iKindRegister2,
                                       int iKindRegister3, int iKindRegister4, int* piError) {
  (void)iKindName;
  (void)sAxisName;
  (void)iNumberAxis;
  (void)iNumberRegister;
  (void)iKindRegister1;
  (void)iKindRegister2;
  (void)iKindRegister3;
  (void)iKindRegister4;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::ReadAxesBuffer(VARIANT* pVar, int* piNumberElements, int* piError) {
  (void)pVar;
  (void)piNumberElements;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::StopAxisBuffer(int* piError) {
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::SendCommandAxis(int iKindName, const BSTR& sAxisName, int iNumberAxis,
                                       int iKindCommand, double dPosition, int iMode,
                                       double dVelocity, double dAcceleration,
                                       double dDecelleration, int* piError) {
  (void)iKindName;
  (void)sAxisName;
  (void)iNumberAxis;
  (void)iKindCommand;
  (void)dPosition;
  (void)iMode;
  (void)dVelocity;
  (void)dAcceleration;
  (void)dDecelleration;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::ChangeOnFlyDinamicParameterAxis(int iKindName, const BSTR& sAxisName,
                                                       int iNumberAxis, int iMode, double dVelocity,
                                                       double dAcceleration, double dDecelleration,
                                                       int* piError) {
  (void)iKindName;
  (void)sAxisName;
  (void)iNumberAxis;
  (void)iMode;
  (void)dVelocity;
  (void)dAcceleration;
  (void)dDecelleration;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::OpenHandleAxes(int* piHandle, int* piError) {
  (void)piHandle;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::CommandMotionAxes(int iHandle, const BSTR& sCommand, const BSTR& sParameters,
                                         int iNotifyRequest, int* piError, int iCookie) {
  (void)iHandle;
  (void)sCommand;
  (void)sParameters;
  (void)iNotifyRequest;
  (void)iCookie;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::CloseHandleAxes(int iHandle, int* piError) {
  (void)iHandle;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::ChangeDinamicParameterSystem(double dVelocity, double dAcceleration,
                                                    double dDecelleration, double dVelocityPerc,
                                                    double dAccelerationPerc,
                                                    double dDecellerationPerc, int* piError) {
  (void)dVelocity;
  (void)dAcceleration;
  (void)dDecelleration;
  (void)dVelocityPerc;
  (void)dAccelerationPerc;
  (void)dDecellerationPerc;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::ReadIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                              int iKindValue, double* pdValue, int* piError) {
  (void)iKindName;
  (void)sIOName;
  (void)iNumberIO;
  (void)iKindIO;
  (void)iKindValue;
  (void)pdValue;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::WriteIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                               int iKindValue, double dValue, int* piError) {
  (void)iKindName;
  (void)sIOName;
  (void)iNumberIO;
  (void)iKindIO;
  (void)iKindValue;
  (void)dValue;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::WaitIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                              int iKindValue, double dValueLow, double dValueHigth, double dTimeSec,
                              int iNotifyRequest, int* piError) {
  (void)iKindName;
  (void)sIOName;
  (void)iNumberIO;
  (void)iKindIO;
  (void)iKindValue;
  (void)dValueLow;
  (void)dValueHigth;
  (void)dTimeSec;
  (void)iNotifyRequest;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetEventsLogFile(int iKindCommand, int iNumberMsg, int* piNumberMsgRetrieve,
                                        VARIANT* pMsg, int* piNumberElementMsg, int* piError) {
  (void)iKindCommand;
  (void)iNumberMsg;
  (void)piNumberMsgRetrieve;
  (void)pMsg;
  (void)piNumberElementMsg;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::DeleteEventsLOGFILE(int iNumberMsg, int* piError) {
  (void)iNumberMsg;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::EditSystemConfiguration(const BSTR& sNameSession, const BSTR& sEntry,
                                               const BSTR& sParameter, int* piError) {
  (void)sNameSession;
  (void)sEntry;
  (void)sParameter;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetNumberAndNameKindElement(int iKindOfElement, int* piNumberBSTR,
                                                   VARIANT* pVarBSTR, int* piError) {
  (void)iKindOfElement;
  (void)piNumberBSTR;
  (void)pVarBSTR;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::ReadElementConfiguration(int iKindOfElement, int iModeNumberOrName,
                                                int iNumber, const BSTR& sName, int* piNumberBSTR,
                                                VARIANT* pVarBSTR, int* piError) {
  (void)iKindOfElement;
  (void)iModeNumberOrName;
  (void)iNumber;
  (void)sName;
  (void)piNumberBSTR;
  (void)pVarBSTR;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::EditElementConfiguration(int iKindOfElement, int iModeNumberOrName,
                                                int iNumber, const BSTR& sName, int iMode,
                                                const BSTR& sEntry, const BSTR& sParameter,
                                                int* piError) {
  (void)iKindOfElement;
  (void)iModeNumberOrName;
  (void)iNumber;
  (void)sName;
  (void)iMode;
  (void)sEntry;
  (void)sParameter;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetSubSystemStatus(int iNumberSubSystem, int* piStatus, int* piError) {
  (void)iNumberSubSystem;
  (void)piStatus;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::SubSystemCommand(int iNumberSubSystem, const BSTR& sCommandStr,
                                        const BSTR& sParameterStr, int iNumberParameterDouble,
                                        VARIANT* pdVarParameter, int* piError) {
  (void)iNumberSubSystem;
  (void)sParameterStr;
  (void)iNumberParameterDouble;
  std::lock_guard lock(mutex_);
  lastCommand_ = sCommandStr;
  lastVariant_ = pdVarParameter ? *pdVarParameter : Variant();
  if (piError) *piError = 0;
  return S_OK;  // the variant goes back as it came
}

HRESULT FakeVelomarch::GetSubSystemRegistry(int iNumberSubSystem, const BSTR& sNameRegistry,
                                            int iFirstElementRegistry, int iLastElementRegistry,
                                            int* piNumberValue, VARIANT* pVar, int* piError) {
  (void)iNumberSubSystem;
  (void)sNameRegistry;
  (void)iFirstElementRegistry;
  (void)iLastElementRegistry;
  (void)piNumberValue;
  (void)pVar;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::SetSubSystemRegistry(int iNumberSubSystem, const BSTR& sNameRegistry,
                                            int iFirstElementRegistry, int iLastElementRegistry,
                                            int iNumberValue, VARIANT* pVar, int* piError) {
  (void)iNumberSubSystem;
  (void)sNameRegistry;
  (void)iFirstElementRegistry;
  (void)iLastElementRegistry;
  (void)iNumberValue;
  (void)pVar;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetSubSystemArray(int iNumberSubSystem, const BSTR& sNameArray,
                                         int iFirstElementArrayI, int iLastElementArrayI,
                                         int iFirstElementArrayJ, int iLastElementArrayJ,
                                         int* piNumberValue, VARIANT* pVar, int* piError) {
  (void)iNumberSubSystem;
  (void)sNameArray;
  (void)iFirstElementArrayI;
  (void)iLastElementArrayI;
  (void)iFirstElementArrayJ;
  (void)iLastElementArrayJ;
  (void)piNumberValue;
  (void)pVar;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::SetSubSystemArray(int iNumberSubSystem, const BSTR& sNameArray,
                                         int iFirstElementArrayI, int iLastElementArrayI,
                                         int iFirstElementArrayJ, int iLastElementArrayJ,
                                         int iNumberValue, VARIANT* pVar, int* piError) {
  (void)iNumberSubSystem;
  (void)sNameArray;
  (void)iFirstElementArrayI;
  (void)iLastElementArrayI;
  (void)iFirstElementArrayJ;
  (void)iLastElementArrayJ;
  (void)iNumberValue;
  (void)pVar;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::ExecSubSystemProcess(int iNumberSubSystem, const BSTR& sPathProcess,
                                            const BSTR& sNameProcess, const BSTR& sParameterProcess,
                                            int iMaskMode, int iNumberParameter,
                                            VARIANT* pVarParameter, int iKeyNotifyEndProcess,
                                            int* piError, int iCookie) {
  (void)iNumberSubSystem;
  (void)sPathProcess;
  (void)sNameProcess;
  (void)sParameterProcess;
  (void)iMaskMode;
  (void)iNumberParameter;
  (void)pVarParameter;
  (void)iKeyNotifyEndProcess;
  if (iCookie == -2) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    waitsChanged_.wait(lock, [&] { return waitsOpen_; });
    --waiting_;
    if (piError) *piError = 0;
    return S_OK;
  }
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::KillSubSystemProcess(int iNumberSubSystem, const BSTR& sPathProcess,
                                            const BSTR& sNameProcess, int* piError) {
  (void)iNumberSubSystem;
  (void)sPathProcess;
  (void)sNameProcess;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetSubSystemRunningProcesses(int iNumberSubSystem, int* piNumberProcess,
                                                    VARIANT* pVarPathAndNameProcess, int* piError) {
  (void)iNumberSubSystem;
  (void)piNumberProcess;
  (void)pVarPathAndNameProcess;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetSubSystemProcessRegistry(int iNumberSubSystem, const BSTR& sPathProcess,
                                                   const BSTR& sNameProcess,
                                                   const BSTR& sNameRegistry,
                                                   int iFirstElementRegistry,
                                                   int iLastElementRegistry, int iKindRegistry,
                                                   int* pNumberValue, VARIANT* pVar, int* piError) {
  (void)iNumberSubSystem;
  (void)sPathProcess;
  (void)sNameProcess;
  (void)sNameRegistry;
  (void)iFirstElementRegistry;
  (void)iLastElementRegistry;
  (void)iKindRegistry;
  (void)pNumberValue;
  (void)pVar;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::SetSubSystemProcessRegistry(int iNumberSubSystem, const BSTR& sPathProcess,
                                                   const BSTR& sNameProcess,
                                                   const BSTR& sNameRegistry,
                                                   int iFirstElementRegistry,
                                                   int iLastElementRegistry, int iKindRegistry,
                                                   int iNumberValue, VARIANT* pVar, int* piError) {
  (void)iNumberSubSystem;
  (void)sPathProcess;
  (void)sNameProcess;
  (void)sNameRegistry;
  (void)iFirstElementRegistry;
  (void)iLastElementRegistry;
  (void)iKindRegistry;
  (void)iNumberValue;
  (void)pVar;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetSubSystemProcessParameters(int iNumberSubSystem, const BSTR& sPathProcess,
                                                     const BSTR& sNameProcess,
                                                     const BSTR& sNameParameter,
                                                     int iFirstParameter, int iLastParameter,
                                                     int iKindParameter, int* piNumberValue,
                                                     VARIANT* pdVar, int* piError) {
  (void)iNumberSubSystem;
  (void)sPathProcess;
  (void)sNameProcess;
  (void)sNameParameter;
  (void)iFirstParameter;
  (void)iLastParameter;
  (void)iKindParameter;
  (void)piNumberValue;
  (void)pdVar;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::SetSubSystemProcessParameters(int iNumberSubSystem, const BSTR& sPathProcess,
                                                     const BSTR& sNameProcess,
                                                     const BSTR& sNameParameter,
                                                     int iFirstParameter, int iLastParameter,
                                                     int iKindParameter, int iNumberValueDouble,
                                                     VARIANT* pdVar, int* piError) {
  (void)iNumberSubSystem;
  (void)sPathProcess;
  (void)sNameProcess;
  (void)sNameParameter;
  (void)iFirstParameter;
  (void)iLastParameter;
  (void)iKindParameter;
  (void)iNumberValueDouble;
  (void)pdVar;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::ExecSubSystemInstruction(int iNumberSubSystem, const BSTR& sNameInstruction,
                                                const BSTR& sParameterInstruction, int iMaskMode,
                                                int iNumberParameter, VARIANT* pdVarParameter,
                                                int iKeyInstructionIdentify,
                                                int iKeyNotifyEndInstruction, int* piError,
                                                int iCookie) {
  (void)iNumberSubSystem;
  (void)sNameInstruction;
  (void)sParameterInstruction;
  (void)iMaskMode;
  (void)iNumberParameter;
  (void)pdVarParameter;
  (void)iKeyInstructionIdentify;
  (void)iKeyNotifyEndInstruction;
  (void)iCookie;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::KillSubSystemInstruction(int iNumberSubSystem, int iKeyInstructionIdentify,
                                                int* piError) {
  (void)iNumberSubSystem;
  (void)iKeyInstructionIdentify;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::SendOrClearSubSystemEventSignal(int iNumberSubSystem,
                                                       const BSTR& sNameClassEvent, int iSetOrClear,
                                                       int iNumberEvent, VARIANT* piVarEvent,
                                                       int* piError) {
  (void)iNumberSubSystem;
  (void)sNameClassEvent;
  (void)iSetOrClear;
  (void)iNumberEvent;
  (void)piVarEvent;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::WriteServiceParameterAndContinue(int iNumberSubSystem, const BSTR& sMsg,
                                                        int lParam1, int lKey, int iNumberParameter,
                                                        VARIANT* pVarParameter, int* piError) {
  (void)iNumberSubSystem;
  (void)sMsg;
  (void)lParam1;
  (void)lKey;
  (void)iNumberParameter;
  (void)pVarParameter;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::ExecSubSystemSequence(int iNumberSubSystem, const BSTR& sPathProcess,
                                             const BSTR& sNameProcess,
                                             const BSTR& sParameterProcess, int iMaskMode,
                                             int iNumberParameter, tagLOCALI* pParameter,
                                             int iKeyNotifyEndProcess, int* piError, int iCookie) {
  (void)iNumberSubSystem;
  (void)sPathProcess;
  (void)sNameProcess;
  (void)sParameterProcess;
  (void)iMaskMode;
  (void)iNumberParameter;
  (void)pParameter;
  (void)iKeyNotifyEndProcess;
  (void)iCookie;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::DefineReferenceFrame(int* piHandle, int iKind, int iNumberAxes,
                                            int iKindName, VARIANT* pVarAxesName,
                                            VARIANT* pVarAxesNumber) {
  (void)piHandle;
  (void)iKind;
  (void)iNumberAxes;
  (void)iKindName;
  (void)pVarAxesName;
  (void)pVarAxesNumber;
  return S_FALSE;
}

HRESULT FakeVelomarch::LoadReferenceFrame(int iHandle, int iNumberReferenceFrame,
                                          int iKindParameter, int iNumberParameter, VARIANT* pVar) {
  (void)iHandle;
  (void)iNumberReferenceFrame;
  (void)iKindParameter;
  (void)iNumberParameter;
  (void)pVar;
  return S_FALSE;
}

HRESULT FakeVelomarch::ActiveReferenceFrame(int iHandle, int iNumberReferenceFrame) {
  (void)iHandle;
  (void)iNumberReferenceFrame;
  return S_FALSE;
}

HRESULT FakeVelomarch::CloseReferenceFrame(int iHandle) {
  (void)iHandle;
  return S_FALSE;
}

HRESULT FakeVelomarch::SetParamReferenceFrame(int iHandle, int iNumParam, double dVal) {
  (void)iHandle;
  (void)iNumParam;
  (void)dVal;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetParamReferenceFrame(int iHandle, int iNumParam, double* pdVal) {
  (void)iHandle;
  (void)iNumParam;
  (void)pdVal;
  return S_FALSE;
}

HRESULT FakeVelomarch::WriteServiceElementAndContinue(int iNumberSubSystem, const BSTR& sMsg,
                                                      int lParam1, int lKey, int iNumberParameter,
                                                      tagELEMENTS* pElements, int* piError) {
  (void)iNumberSubSystem;
  (void)sMsg;
  (void)lParam1;
  (void)lKey;
  (void)iNumberParameter;
  (void)pElements;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::ReadFieldIO(int iKindName, const BSTR& sIOName, int iNumberIO, int iKindIO,
                                   int iKindValue, BSTR* sValue, int* piError) {
  (void)iKindName;
  (void)sIOName;
  (void)iNumberIO;
  (void)iKindIO;
  (void)iKindValue;
  (void)sValue;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::SetBreakPoint(int iNumberSubSystem, int iMode, const BSTR& sPathProcess,
                                     const BSTR& sFileName, int iLineNumber, int* piError) {
  (void)iNumberSubSystem;
  (void)iMode;
  (void)sPathProcess;
  (void)sFileName;
  (void)iLineNumber;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetSubSystemBreakPointsProcesses(int iNumberSubSystem,
                                                        int* piNumberBreakPoint,
                                                        VARIANT* pVarPathAndNameProcess,
                                                        VARIANT* pVarRecordNumber, int* piError) {
  (void)iNumberSubSystem;
  (void)piNumberBreakPoint;
  (void)pVarPathAndNameProcess;
  (void)pVarRecordNumber;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::ChangeDinamicParameterSpeedSystem(double dVelocityPerc, int* piError) {
  (void)dVelocityPerc;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::ExecIsoProgram(unsigned int* piHandle, int iNumTesta, int iMaskMode,
                                      int iNumberParameter, VARIANT* pVarParameter,
                                      const BSTR& sParNamesSequences, int iKeyNotifyEndProcess,
                                      int* piError, int iCookie) {
  (void)piHandle;
  (void)iNumTesta;
  (void)iMaskMode;
  (void)iNumberParameter;
  (void)pVarParameter;
  (void)sParNamesSequences;
  (void)iKeyNotifyEndProcess;
  (void)iCookie;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::SendIsoInstruction(unsigned int iHandle, int iMode, int iNumberParameter,
                                          tagELEMENTS* pElements, int iKeyNotifyEndProcess,
                                          int* piError, int iCookie) {
  (void)iHandle;
  (void)iMode;
  (void)iNumberParameter;
  (void)pElements;
  (void)iKeyNotifyEndProcess;
  (void)iCookie;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::CloseIsoInstruction(unsigned int iHandle, int iKeyNotifyEndProcess,
                                           int* piError, int iCookie) {
  (void)iHandle;
  (void)iKeyNotifyEndProcess;
  (void)iCookie;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::KillIsoProgram(unsigned int iHandle, int iKeyNotifyEndProcess, int* piError,
                                      int iCookie) {
  (void)iHandle;
  (void)iKeyNotifyEndProcess;
  (void)iCookie;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetIsoRegister(unsigned int iHandle, int iKindRegister,
                                      int* piNumberParameter, tagELEMENTS* pElements,
                                      int* piError) {
  (void)iHandle;
  (void)iKindRegister;
  (void)piNumberParameter;
  (void)pElements;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetSubSystemProcessRecord(int iNumberSubSystem, const BSTR& sPathProcess,
                                                 const BSTR& sNameProcess,
                                                 const BSTR& sNameParameter, BSTR* sValue,
                                                 tagELEMENTS* pElements, int* piError) {
  (void)iNumberSubSystem;
  (void)sPathProcess;
  (void)sNameProcess;
  if (!pElements || !sValue || !piError) return E_POINTER;
  *piError = 0;
  *sValue = sNameParameter;
  for (int i = 0; i < 32; ++i) pElements->dElements[i] += i;  // shows what it was given
  return S_OK;
}

HRESULT FakeVelomarch::WriteFieldDescription(int iKindName, const BSTR& sIOName, int iNumberIO,
                                             int iKindIO, int iKindValue, const BSTR& sValue,
                                             int* piError) {
  (void)iKindName;
  (void)sIOName;
  (void)iNumberIO;
  (void)iKindIO;
  (void)iKindValue;
  (void)sValue;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetValueDebug(int iNumberSubSystem, const BSTR& sPathProcess,
                                     const BSTR& sNameProcess, const BSTR& sLinea,
                                     const BSTR& sStringaSelezionata, int iNumLinea,
                                     double* dRetValue, int* piError) {
  (void)iNumberSubSystem;
  (void)sPathProcess;
  (void)sNameProcess;
  (void)sLinea;
  (void)sStringaSelezionata;
  (void)iNumLinea;
  (void)dRetValue;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::CreateDrillRoutList(int* piHandler, const BSTR& sPathProcess,
                                           const BSTR& sNameProcess, const BSTR& sParameterProcess,
                                           int iMaskMode, int iNumberParameter,
                                           tagLOCALI* pParameter, int iKeyNotifyEndFuntcion,
                                           int* piError, int iCookie) {
  (void)piHandler;
  (void)sPathProcess;
  (void)sNameProcess;
  (void)sParameterProcess;
  (void)iMaskMode;
  (void)iNumberParameter;
  (void)pParameter;
  (void)iKeyNotifyEndFuntcion;
  (void)iCookie;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::CloseDrillRoutList(int iHandler, int iKeyNotifyEndFuntcion, int* piError,
                                          int iCookie) {
  (void)iHandler;
  (void)iKeyNotifyEndFuntcion;
  (void)iCookie;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetInformationsDrillRoutList(int iHandler, int iMode,
                                                    int iIdentificationPart, tagELEMENTS* pElement,
                                                    int* piError) {
  (void)iHandler;
  (void)iMode;
  (void)iIdentificationPart;
  (void)pElement;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::SetInformationsDrillRoutList(int iHandler, int iMode,
                                                    int iIdentificationPart, tagELEMENTS* pElement,
                                                    int* piError) {
  (void)iHandler;
  (void)iMode;
  (void)iIdentificationPart;
  (void)pElement;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetElementDrillRoutList(int iHandler, int iMode, tagELEMENTS* pElements,
                                               int* piError) {
  (void)iHandler;
  (void)iMode;
  (void)pElements;
  if (piError) *piError = 1;
  return S_FALSE;
}

HRESULT FakeVelomarch::GetVirtualAxesPositions(const BSTR& sAxisX, const BSTR& sAxisY,
                                               double dToolDimension, int iAbsolute, int iKindRead,
                                               tagELEMENTS* pElements, int* piError) {
  (void)sAxisX;
  (void)sAxisY;
  (void)dToolDimension;
  (void)iAbsolute;
  (void)iKindRead;
  (void)pElements;
  if (piError) *piError = 1;
  return S_FALSE;
}
}  // namespace com::testing
