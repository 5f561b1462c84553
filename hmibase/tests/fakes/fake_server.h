#pragma once
// An in-process server for the pages' and the station's tests: the transport fake's
// IVelomarch with its connection point, whose methods the pages call record each call as one
// line, answer from the test's script and can fire events to the connected sinks.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/event_sink_table.h"
#include "platform/com/tests/fakes/fake_velomarch.h"

namespace tavix::testing {

class FakeServer : public com::testing::FakeVelomarch {
 public:
  FakeServer();

  // The recorded calls, e.g. "SendCommandAxis(1, \"X\", 0, 1, 0, 0, 500, 0, 0)".
  std::vector<std::string> Calls() const;
  void ClearCalls();
  // Scripted answers: an axis register (by name and kind; an axis read by number is named
  // "#<number>"), a global variable.
  void SetAxisRegister(const std::string& axis, int kind, double value);
  double Global(int number) const;
  void SetGlobal(int number, double value);
  void SetPVar(int number, double value) { SetGlobal(100000 + number, value); }
  void SetAnswerError(int error) { answerError_ = error; }
  // A digital point (I/O kind 1 input, 2 output) by name; WriteIO sets it too.
  void SetIO(int kindIO, const std::string& name, double value);
  // The I/O points of a kind (1, 2 digital inputs and outputs; 3, 4 analog ones), listed by
  // GetNumberAndNameKindElement (element kind 4 to 7) as number and name, with ReadFieldIO's
  // description (value kind 3) and configured description (2) by name and name (1) by number;
  // ReadIO and WriteIO reach them by number too (a digital kind's value kind 3: up to 16
  // consecutive points packed, from the number).
  struct DigitalPoint {
    int number = 0;
    std::string name, description, configured;
  };
  void SetDigitalPoints(int kindIO, std::vector<DigitalPoint> points);
  // The list GetNumberAndNameKindElement answers for an element kind, as its texts (over the
  // digital points' lists), and a text ReadFieldIO answers by name for an I/O kind and value kind.
  void SetElementList(int kind, std::vector<std::string> texts);
  void SetFieldText(int kindIO, const std::string& name, int kindValue, const std::string& text);
  // ReadIO of that value kind (0-31) fails from now on, as kinds given before do.
  void FailReadIO(int kindValue) { failingReadKinds_ |= 1u << kindValue; }
  // The text GetSubSystemProcessRecord answers for a process name; a name without one fails.
  void SetProcessRecord(const std::string& process, const std::string& text);
  // A head record by its name ("PARAMETERS" ...): its elements from 0, answered for any head
  // with S_OK, or the result given (S_FALSE: refused with error 6; any other: that HRESULT).
  // A record with elements is answered before the process's text above.
  void SetRecord(const std::string& record, std::vector<double> elements,
                 com::HRESULT result = com::S_OK);
  // What GetSubSystemRunningProcesses answers: the paths (none: 1 with error 3, as the server
  // answers when nothing runs), or the result given.
  void SetRunning(std::vector<std::string> paths, com::HRESULT result = com::S_OK);
  // "PROGRAMCOUNTER": the values (none: 1 with error 5), or the result given.
  void SetProgramCounter(std::vector<double> lines, com::HRESULT result = com::S_OK);
  // The texts ReadElementConfiguration answers for an element by kind and name (by name only:
  // mode 2); an element without texts fails with error 2.
  void SetElementConfiguration(int kind, const std::string& name, std::vector<std::string> texts);
  // The block GetVirtualAxesPositions answers for a read kind (0 real, 1 theoretical), with
  // its result and error; unscripted kinds fail with error 1.
  void SetVirtualAxesPositions(int kindRead, std::vector<double> values,
                               com::HRESULT result = com::S_OK, int error = 0);
  // What ReadAxesBuffer answers, call after call (unscripted: S_OK with count 0).
  using AxesBufferAnswer = std::function<com::HRESULT(com::VARIANT* values, int* count)>;
  void SetAxesBuffer(AxesBufferAnswer answer);
  void FireEvento(short code, const std::string& text, double value);
  // The answer of one method among SubSystemCommand, ExecSubSystemProcess,
  // KillSubSystemProcess, ExecSubSystemSequence and WriteServiceElementAndContinue: its
  // result and error word (S_OK and 0 unless scripted).
  void SetAnswer(const std::string& method, com::HRESULT result, int error);
  // What GetSystemStatus answers (bit 3, value 8: servo on); 7 unless scripted.
  void SetSystemStatus(int status) { systemStatus_ = status; }
  com::HRESULT GetSystemStatus(int* piStatus) override {
    if (piStatus) *piStatus = systemStatus_;
    return com::S_OK;
  }

  // The status GetInformations answers (bit 1: the machine held); 0 unless scripted.
  void SetInformations(int status) { informations_ = status; }
  com::HRESULT GetInformations(int* piStatus, int*, double*, double*) override {
    if (piStatus) *piStatus = informations_;
    return com::S_OK;
  }

  com::HRESULT SystemCommand(int iCommand) override;
  com::HRESULT ReadAxisRegister(int iKindName, const com::BSTR& sAxisName, int iNumberAxis,
                                int iKindRegister, double* pdValue, int* piError) override;
  com::HRESULT SendCommandAxis(int iKindName, const com::BSTR& sAxisName, int iNumberAxis,
                               int iKindCommand, double dPosition, int iMode, double dVelocity,
                               double dAcceleration, double dDecelleration, int* piError) override;
  com::HRESULT GetSubSystemRegistry(int iNumberSubSystem, const com::BSTR& sNameRegistry,
                                    int iFirst, int iLast, int* piNumberValue, com::VARIANT* pVar,
                                    int* piError) override;
  com::HRESULT SetSubSystemRegistry(int iNumberSubSystem, const com::BSTR& sNameRegistry,
                                    int iFirst, int iLast, int iNumberValue, com::VARIANT* pVar,
                                    int* piError) override;
  // Answers the P variable asked for (by GetSubSystemProcessParameters "VALUE_P") from the
  // globals' table keyed 100000 + n, so one table scripts both.
  com::HRESULT GetSubSystemProcessParameters(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                             const com::BSTR& sNameProcess,
                                             const com::BSTR& sNameParameter, int iFirstParameter,
                                             int iLastParameter, int iKindParameter,
                                             int* piNumberValue, com::VARIANT* pdVar,
                                             int* piError) override;
  // Recorded with its texts and numbers; S_OK.
  com::HRESULT SetSubSystemProcessParameters(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                             const com::BSTR& sNameProcess,
                                             const com::BSTR& sNameParameter, int iFirstParameter,
                                             int iLastParameter, int iKindParameter,
                                             int iNumberValueDouble, com::VARIANT* pdVar,
                                             int* piError) override;
  com::HRESULT ExecSubSystemInstruction(int iNumberSubSystem, const com::BSTR& sNameInstruction,
                                        const com::BSTR& sParameterInstruction, int iMaskMode,
                                        int iNumberParameter, com::VARIANT* pdVarParameter,
                                        int iKeyInstructionIdentify, int iKeyNotifyEndInstruction,
                                        int* piError, int iCookie) override;
  com::HRESULT ReadIO(int iKindName, const com::BSTR& sIOName, int iNumberIO, int iKindIO,
                      int iKindValue, double* pdValue, int* piError) override;
  com::HRESULT WriteIO(int iKindName, const com::BSTR& sIOName, int iNumberIO, int iKindIO,
                       int iKindValue, double dValue, int* piError) override;
  com::HRESULT GetNumberAndNameKindElement(int iKindOfElement, int* piNumberBSTR,
                                           com::VARIANT* pVarBSTR, int* piError) override;
  com::HRESULT ReadElementConfiguration(int iKindOfElement, int iModeNumberOrName, int iNumber,
                                        const com::BSTR& sName, int* piNumberBSTR,
                                        com::VARIANT* pVarBSTR, int* piError) override;
  com::HRESULT GetVirtualAxesPositions(const com::BSTR& sAxisX, const com::BSTR& sAxisY,
                                       double dToolDimension, int iAbsolute, int iKindRead,
                                       com::tagELEMENTS* pElements, int* piError) override;
  com::HRESULT CommandMotionAxes(int iHandle, const com::BSTR& sCommand,
                                 const com::BSTR& sParameters, int iNotifyRequest, int* piError,
                                 int iCookie) override;
  com::HRESULT StartAxisBuffer(int iKindName, const com::BSTR& sAxisName, int iNumberAxis,
                               int iNumberRegister, int iKindRegister1, int iKindRegister2,
                               int iKindRegister3, int iKindRegister4, int* piError) override;
  // Recorded without their values ("ReadAxesBuffer()").
  com::HRESULT ReadAxesBuffer(com::VARIANT* pVar, int* piNumberElements, int* piError) override;
  com::HRESULT StopAxisBuffer(int* piError) override;
  com::HRESULT ReadFieldIO(int iKindName, const com::BSTR& sIOName, int iNumberIO, int iKindIO,
                           int iKindValue, com::BSTR* sValue, int* piError) override;
  com::HRESULT GetSubSystemProcessRecord(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                         const com::BSTR& sNameProcess,
                                         const com::BSTR& sNameParameter, com::BSTR* sValue,
                                         com::tagELEMENTS* pElements, int* piError) override;
  com::HRESULT GetSubSystemRunningProcesses(int iNumberSubSystem, int* piNumberProcess,
                                            com::VARIANT* pVarPathAndNameProcess,
                                            int* piError) override;
  // Recorded with their texts, numbers and values (an array of doubles as "[a, b]").
  com::HRESULT SubSystemCommand(int iNumberSubSystem, const com::BSTR& sCommandStr,
                                const com::BSTR& sParameterStr, int iNumberParameterDouble,
                                com::VARIANT* pdVarParameter, int* piError) override;
  com::HRESULT ExecSubSystemProcess(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                    const com::BSTR& sNameProcess,
                                    const com::BSTR& sParameterProcess, int iMaskMode,
                                    int iNumberParameter, com::VARIANT* pVarParameter,
                                    int iKeyNotifyEndProcess, int* piError, int iCookie) override;
  com::HRESULT KillSubSystemProcess(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                    const com::BSTR& sNameProcess, int* piError) override;
  com::HRESULT ExecSubSystemSequence(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                     const com::BSTR& sNameProcess,
                                     const com::BSTR& sParameterProcess, int iMaskMode,
                                     int iNumberParameter, com::tagLOCALI* pParameter,
                                     int iKeyNotifyEndProcess, int* piError, int iCookie) override;
  com::HRESULT WriteServiceElementAndContinue(int iNumberSubSystem, const com::BSTR& sMsg,
                                              int lParam1, int lKey, int iNumberParameter,
                                              com::tagELEMENTS* pElements, int* piError) override;

 protected:
  // One call's record, for the fakes built on this one.
  void Record(std::string call);

 private:
  explicit FakeServer(std::shared_ptr<com::EventSinkTable> sinks);

  std::shared_ptr<com::EventSinkTable> sinks_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::map<std::string, double> registers_;
  std::map<int, double> globals_;
  std::map<std::string, std::string> processRecords_;
  std::map<std::string, double> points_;              // "<kind>:<name>"
  std::map<int, std::vector<DigitalPoint>> digital_;  // by I/O kind
  std::map<int, std::vector<std::string>> elementLists_;
  std::map<std::string, std::string> fields_;
  std::map<std::string, std::vector<std::string>> configurations_;  // "<kind>:<name>"
  struct Positions {
    std::vector<double> values;
    com::HRESULT result = com::S_OK;
    int error = 0;
  };
  std::map<int, Positions> virtualPositions_;
  AxesBufferAnswer axesBuffer_;  // "<kindIO>:<name>:<kindValue>"
  unsigned failingReadKinds_ = 0;
  // The name of the point of kindIO by name (iKindName 1) or number (2); empty when none.
  std::string PointName(int iKindName, const std::string& name, int number, int kindIO) const;
  struct Scripted {
    std::vector<double> values;
    com::HRESULT result = com::S_OK;
  };
  std::map<std::string, Scripted> records_;
  std::vector<std::string> running_;
  com::HRESULT runningResult_ = com::S_OK;
  std::optional<Scripted> programCounter_;
  int answerError_ = 0;
  int systemStatus_ = 7;
  int informations_ = 0;
  std::map<std::string, std::pair<com::HRESULT, int>> answers_;
  com::HRESULT Answer(const std::string& method, int* piError) const;
};

// Values as the records show them: "[1.0, 2.5]".
std::string Numbers(const double* values, size_t count);

// A number as the records show it: whole numbers with one decimal ("500.0"), others by %g.
std::string Number(double value);

}  // namespace tavix::testing
