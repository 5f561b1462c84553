/*
 * Plays the machine's server in the station's tests. A test sets the public fields, drives the
 * frame, then compares the recorded texts. The overrides write their call and its arguments as one
 * line through Note into the base's list, then answer from the fields; SetSubSystemRegistry
 * instead runs its hook and hands over to the base. The expected strings in the tests match these
 * lines character for character, so a change of spacing, quoting or argument order breaks them.
 * Most answers are fixed successes, while ReadIO and WriteIO share the outputs map, so a written
 * output can be read back.
 */
#pragma once
// The FakeServer with the calls the station makes recorded and the status it reads scripted.
#include <atomic>
#include <functional>
#include <map>
#include <string>

#include "hmibase/tests/fakes/fake_server.h"

namespace station::testing {

using tavix::testing::Number;

class StationServer : public tavix::testing::FakeServer {
 public:
  // GetInformations' answers; hr other than S_OK leaves the outputs alone.
  com::HRESULT informationsHr = com::S_OK;
  // A word of bits: the status tests read bit 0 as servo on, bit 1 as hold and bit 2 as run, so 5
  // lights Servo and Run when the page shows no cycle.
  int status = 0;
  int sampleErrors = 3;
  // Both times are in seconds; the status bar shows 0.002 as "0.002 s".
  double timeSample = 0.002;
  double timeUsed = 0.5;
  // Answered by GetSystemStatus and separate from status above: the closing test uses 8 here for
  // servo on, where status uses 1.
  int systemStatus = 0;
  // Runs inside GetInformations (the test looks at the station's state during the call).
  std::function<void()> duringInformations;

  com::HRESULT GetInformations(int* piStatus, int* piNumberSampleError, double* pdTimeSample,
                               double* pdTimeUsed) override {
    // Noted before the result is chosen, so a failing call is in the list too.
    Note("GetInformations()");
    // The hook runs before informationsHr and the values are read, so what it changes already
    // counts for this same call.
    if (duringInformations) duringInformations();
    if (informationsHr != com::S_OK) return informationsHr;
    *piStatus = status;
    *piNumberSampleError = sampleErrors;
    *pdTimeSample = timeSample;
    *pdTimeUsed = timeUsed;
    return com::S_OK;
  }
  // Succeeds whatever informationsHr holds; piStatus must point to an int.
  com::HRESULT GetSystemStatus(int* piStatus) override {
    Note("GetSystemStatus()");
    *piStatus = systemStatus;
    return com::S_OK;
  }
  com::HRESULT ChangeDinamicParameterSystem(double v, double a, double d, double vp, double ap,
                                            double dp, int* piError) override {
    Note("ChangeDinamicParameterSystem(" + Number(v) + ", " + Number(a) + ", " + Number(d) + ", " +
         Number(vp) + ", " + Number(ap) + ", " + Number(dp) + ")");
    if (piError) *piError = 0;
    return com::S_OK;
  }
  com::HRESULT ChangeDinamicParameterSpeedSystem(double vp, int* piError) override {
    Note("ChangeDinamicParameterSpeedSystem(" + Number(vp) + ")");
    if (piError) *piError = 0;
    return com::S_OK;
  }
  // The VARIANT argument is left out of the recorded text; only its count shows.
  com::HRESULT SubSystemCommand(int n, const com::BSTR& command, const com::BSTR& parameter,
                                int count, com::VARIANT*, int* piError) override {
    Note("SubSystemCommand(" + std::to_string(n) + ", \"" + command.Utf8() + "\", \"" +
         parameter.Utf8() + "\", " + std::to_string(count) + ")");
    if (piError) *piError = 0;
    return com::S_OK;
  }
  com::HRESULT WriteServiceParameterAndContinue(int n, const com::BSTR& msg, int p1, int key,
                                                int count, com::VARIANT* values,
                                                int* piError) override {
    // Stays empty, and is recorded as [], when values is null, holds no array or holds an array
    // that is not of doubles. The recorded count is the caller's argument, not the length of this
    // list.
    std::string list;
    const com::SafeArray* array = values ? values->ArrayValue() : nullptr;
    if (array && array->Doubles())
      for (double v : *array->Doubles()) list += (list.empty() ? "" : ", ") + Number(v);
    Note("WriteServiceParameterAndContinue(" + std::to_string(n) + ", \"" + msg.Utf8() + "\", " +
         std::to_string(p1) + ", " + std::to_string(key) + ", " + std::to_string(count) + ", [" +
         list + "])");
    if (piError) *piError = 0;
    return com::S_OK;
  }
  com::HRESULT WriteServiceElementAndContinue(int n, const com::BSTR& msg, int p1, int key,
                                              int count, com::tagELEMENTS* elements,
                                              int* piError) override {
    // Sums the elements after the first, so one number in the text tells a test whether they were
    // left at zero. With null elements the text carries -1 for the first element and a rest of 0.
    double rest = 0;
    for (size_t i = 1; i < com::kElementsCount; ++i) rest += elements ? elements->dElements[i] : 0;
    Note("WriteServiceElementAndContinue(" + std::to_string(n) + ", \"" + msg.Utf8() + "\", " +
         std::to_string(p1) + ", " + std::to_string(key) + ", " + std::to_string(count) + ", " +
         Number(elements ? elements->dElements[0] : -1) + ", rest " + Number(rest) + ")");
    if (piError) *piError = 0;
    return com::S_OK;
  }

  // Runs inside SetSubSystemRegistry (the start-up writes a global before its frame exists).
  std::function<void()> duringSetRegistry;
  com::HRESULT SetSubSystemRegistry(int n, const com::BSTR& name, int first, int last, int count,
                                    com::VARIANT* values, int* piError) override {
    // Runs before the base handles the call, so the hook sees the state from before the registry
    // is set.
    if (duringSetRegistry) duringSetRegistry();
    return FakeServer::SetSubSystemRegistry(n, name, first, last, count, values, piError);
  }

  // Digital points by name ("IN_START") or number ("7"); kind 1 inputs, kind 2 outputs.
  // WriteIO sets an output; ReadIO of a point that is not there fails with error 1.
  std::map<std::string, double> inputs, outputs;
  com::HRESULT ReadIO(int kindName, const com::BSTR& name, int number, int kindIO, int kindValue,
                      double* pdValue, int* piError) override {
    Note("ReadIO(" + std::to_string(kindName) + ", \"" + name.Utf8() + "\", " +
         std::to_string(number) + ", " + std::to_string(kindIO) + ", " + std::to_string(kindValue) +
         ")");
    // Any kindIO other than 2 reads the inputs.
    const auto& points = kindIO == 2 ? outputs : inputs;
    // With kindName 1 the key is the name, otherwise the number in decimal: number 7 finds the
    // entry "7", not one stored under a name such as "IN_START".
    const auto it = points.find(kindName == 1 ? name.Utf8() : std::to_string(number));
    if (it == points.end()) {
      if (pdValue) *pdValue = -1.0;  // what a failed read leaves is not defined
      if (piError) *piError = 1;
      // S_FALSE counts as success for COM's SUCCEEDED test, so a caller notices the failure by
      // comparing with S_OK or by reading piError.
      return com::S_FALSE;
    }
    if (pdValue) *pdValue = it->second;
    if (piError) *piError = 0;
    return com::S_OK;
  }
  com::HRESULT WriteIO(int kindName, const com::BSTR& name, int number, int kindIO, int kindValue,
                       double value, int* piError) override {
    Note("WriteIO(" + std::to_string(kindName) + ", \"" + name.Utf8() + "\", " +
         std::to_string(number) + ", " + std::to_string(kindIO) + ", " + std::to_string(kindValue) +
         ", " + Number(value) + ")");
    // Creates the point if it is new, so a later ReadIO with the same key finds it. Other kinds
    // are recorded and answered with success but leave inputs as the test set them.
    if (kindIO == 2) outputs[kindName == 1 ? name.Utf8() : std::to_string(number)] = value;
    if (piError) *piError = 0;
    return com::S_OK;
  }
  // GetSystemParameters(kind): the first element from parameters, error 1 when missing.
  std::map<int, double> parameters;
  com::HRESULT GetSystemParameters(int kind, com::tagELEMENTS* elements, int* piError) override {
    Note("GetSystemParameters(" + std::to_string(kind) + ")");
    const auto it = parameters.find(kind);
    if (piError) *piError = it == parameters.end() ? 1 : 0;
    if (it == parameters.end()) return com::S_FALSE;
    // Only element 0 is written; the others keep what the caller put there.
    if (elements) elements->dElements[0] = it->second;
    return com::S_OK;
  }
  com::HRESULT ExecSubSystemInstruction(int n, const com::BSTR& instruction,
                                        const com::BSTR& parameter, int mask, int count,
                                        com::VARIANT*, int key, int notify, int* piError,
                                        int cookie) override {
    Note("ExecSubSystemInstruction(" + std::to_string(n) + ", \"" + instruction.Utf8() + "\", \"" +
         parameter.Utf8() + "\", " + std::to_string(mask) + ", " + std::to_string(count) + ", " +
         std::to_string(key) + ", " + std::to_string(notify) + ", " + std::to_string(cookie) + ")");
    // 0 means success; any other value is handed out as the error and turns the result into
    // S_FALSE.
    if (piError) *piError = instructionError;
    return instructionError == 0 ? com::S_OK : com::S_FALSE;
  }
  int instructionError = 0;  // what ExecSubSystemInstruction answers

  // The calls whose text starts with prefix.
  std::vector<std::string> CallsOf(const std::string& prefix) const {
    std::vector<std::string> found;
    // The match is tied to position 0, so "SystemCommand" does not pick up "SubSystemCommand(1,
    // ...". The calls keep their order, and an empty prefix returns them all.
    for (const std::string& call : Calls())
      if (call.rfind(prefix, 0) == 0) found.push_back(call);
    return found;
  }

 private:
  void Note(const std::string& call) { Record(call); }
};

}  // namespace station::testing
