/*
 * Stands in for a control server inside a test process: a test scripts axis registers, I/O points,
 * records and results through the setters, the code under test calls the interface methods, and
 * the test then compares the text lines from Calls. The methods defined here turn their arguments
 * into a line for Record, then look up the answer in the script tables. One non-recursive mutex_
 * guards the call list and those tables. Record, Global, SetIO and Answer lock it themselves and
 * must be called without it, while PointName expects its caller to hold it. Errors come from the
 * general answerError_, from a per-method entry read by Answer, or from fixed codes for things not
 * scripted.
 */
#include "hmibase/tests/fakes/fake_server.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace tavix::testing {

// Whole values below 1e15 in size keep one decimal, so 500 gives "500.0"; the rest use %g with its
// six significant digits, so 0.1234567 gives "0.123457" and 1e15 gives "1e+15". Expected lines in
// tests depend on this exact text.
std::string Number(double value) {
  char text[64];
  // The size limit keeps the "%.1f" text far below the 64 characters of the buffer. It also sends
  // infinity to %g, since infinity equals its own floor; NaN fails the first comparison and goes
  // there too.
  const bool whole = std::floor(value) == value && std::fabs(value) < 1e15;
  std::snprintf(text, sizeof text, whole ? "%.1f" : "%g", value);
  return text;
}

// A count of 0 gives "[]" without reading values, so a null pointer is acceptable then.
std::string Numbers(const double* values, size_t count) {
  std::string out = "[";
  for (size_t i = 0; i < count; ++i) out += (i ? ", " : "") + Number(values[i]);
  return out + "]";
}

namespace {
// Gives "-" when there is no variant or it holds no array of doubles, but "[]" for an empty array
// of doubles, so a record tells the two cases apart.
std::string VariantNumbers(com::VARIANT* v) {
  if (!v || !v->IsArray() || !v->ArrayValue() || !v->ArrayValue()->Doubles()) return "-";
  const std::vector<double>& d = *v->ArrayValue()->Doubles();
  return Numbers(d.data(), d.size());
}

std::shared_ptr<com::EventSinkTable> NewSinks() { return std::make_shared<com::EventSinkTable>(); }
}  // namespace

// Delegates so that a single new table reaches both the base class and sinks_. With two separate
// tables, FireEvento would miss the sinks connected through the base.
FakeServer::FakeServer() : FakeServer(NewSinks()) {}

// The base is initialised before the members, so it receives its copy of the pointer before sinks_
// takes the parameter by move.
FakeServer::FakeServer(std::shared_ptr<com::EventSinkTable> sinks)
    : com::testing::FakeVelomarch(sinks), sinks_(std::move(sinks)) {}

// Returns a copy made under the lock, so a test can walk the list while other threads go on
// recording.
std::vector<std::string> FakeServer::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeServer::ClearCalls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

// The line is built by the caller before the lock is taken. Lines stand in the order in which
// threads get the lock here.
void FakeServer::Record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

// The key joins name and kind: axis "X" with kind 1 is stored under "X:1". ReadAxisRegister must
// build its key in the same form.
void FakeServer::SetAxisRegister(const std::string& axis, int kind, double value) {
  std::lock_guard lock(mutex_);
  registers_[axis + ":" + std::to_string(kind)] = value;
}

// A variable that was never set reads as 0.0 and is not added to the table.
double FakeServer::Global(int number) const {
  std::lock_guard lock(mutex_);
  auto it = globals_.find(number);
  return it == globals_.end() ? 0.0 : it->second;
}

// Takes no lock on mutex_, so a sink's handler can call back into the recording methods, which
// lock it.
void FakeServer::FireEvento(short code, const std::string& text, double value) {
  sinks_->ForEachSink(
      [&](com::_IVelomarchEventi& sink) { sink.Evento(code, com::Bstr(text), value); });
}

// There is no error word in this call, so a nonzero answerError_ shows only as S_FALSE.
com::HRESULT FakeServer::SystemCommand(int iCommand) {
  Record("SystemCommand(" + std::to_string(iCommand) + ")");
  return answerError_ == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT FakeServer::ReadAxisRegister(int iKindName, const com::BSTR& sAxisName,
                                          int iNumberAxis, int iKindRegister, double* pdValue,
                                          int* piError) {
  Record("ReadAxisRegister(" + std::to_string(iKindName) + ", \"" + sAxisName.Utf8() + "\", " +
         std::to_string(iNumberAxis) + ", " + std::to_string(iKindRegister) + ")");
  // Taken only after Record has returned, because Record locks the same mutex and a second lock by
  // this thread would be undefined behaviour.
  std::lock_guard lock(mutex_);
  // With iKindName 2 the number replaces the name: axis 3 and register kind 1 are looked up as
  // "#3:1". A value scripted under the axis's name is not found that way.
  const std::string axis = iKindName == 2 ? "#" + std::to_string(iNumberAxis) : sAxisName.Utf8();
  auto it = registers_.find(axis + ":" + std::to_string(iKindRegister));
  // An unscripted register reports error 2, which takes precedence over answerError_; *pdValue is
  // then left as it was.
  if (piError) *piError = it == registers_.end() ? 2 : answerError_;
  if (it == registers_.end()) return com::S_FALSE;
  // A scripted register hands out its value even when answerError_ is nonzero and the result is
  // S_FALSE.
  if (pdValue) *pdValue = it->second;
  return answerError_ == 0 ? com::S_OK : com::S_FALSE;
}

// Only records and answers: the move does not change registers_, so a test that needs a new
// position scripts it with SetAxisRegister.
com::HRESULT FakeServer::SendCommandAxis(int iKindName, const com::BSTR& sAxisName, int iNumberAxis,
                                         int iKindCommand, double dPosition, int iMode,
                                         double dVelocity, double dAcceleration,
                                         double dDecelleration, int* piError) {
  Record("SendCommandAxis(" + std::to_string(iKindName) + ", \"" + sAxisName.Utf8() + "\", " +
         std::to_string(iNumberAxis) + ", " + std::to_string(iKindCommand) + ", " +
         Number(dPosition) + ", " + std::to_string(iMode) + ", " + Number(dVelocity) + ", " +
         Number(dAcceleration) + ", " + Number(dDecelleration) + ")");
  if (piError) *piError = answerError_;
  return answerError_ == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT FakeServer::GetSubSystemRegistry(int iNumberSubSystem, const com::BSTR& sNameRegistry,
                                              int iFirst, int iLast, int* piNumberValue,
                                              com::VARIANT* pVar, int* piError) {
  Record("GetSubSystemRegistry(" + std::to_string(iNumberSubSystem) + ", \"" +
         sNameRegistry.Utf8() + "\", " + std::to_string(iFirst) + ", " + std::to_string(iLast) +
         ")");
  // No lock is held around this loop, since Global takes it for each element. A write from another
  // thread can therefore fall between two elements of one answer.
  std::vector<double> values;
  // Both ends are included: 10 to 12 gives three values. If iLast is below iFirst, the answer is
  // an empty array with count 0.
  for (int i = iFirst; i <= iLast; ++i) values.push_back(Global(i));
  if (piNumberValue) *piNumberValue = static_cast<int>(values.size());
  if (pVar) *pVar = com::Variant::Array(com::SafeArray::FromDoubles(values));
  if (piError) *piError = answerError_;
  // S_OK even with a scripted error, which then shows only in *piError, unlike the axis commands,
  // which also turn to S_FALSE.
  return com::S_OK;
}

void FakeServer::SetGlobal(int number, double value) {
  std::lock_guard lock(mutex_);
  globals_[number] = value;
}

// The values passed in the variant are neither recorded nor stored, so a later read of the same
// parameters still answers from the globals. SetAnswerError has no effect here.
com::HRESULT FakeServer::SetSubSystemProcessParameters(
    int iNumberSubSystem, const com::BSTR& sPathProcess, const com::BSTR& sNameProcess,
    const com::BSTR& sNameParameter, int iFirstParameter, int iLastParameter, int iKindParameter,
    int iNumberValueDouble, com::VARIANT*, int* piError) {
  Record("SetSubSystemProcessParameters(" + std::to_string(iNumberSubSystem) + ", \"" +
         sPathProcess.Utf8() + "\", \"" + sNameProcess.Utf8() + "\", \"" + sNameParameter.Utf8() +
         "\", " + std::to_string(iFirstParameter) + ", " + std::to_string(iLastParameter) + ", " +
         std::to_string(iKindParameter) + ", " + std::to_string(iNumberValueDouble) + ")");
  if (piError) *piError = 0;
  return com::S_OK;
}

com::HRESULT FakeServer::GetSubSystemProcessParameters(
    int iNumberSubSystem, const com::BSTR& sPathProcess, const com::BSTR& sNameProcess,
    const com::BSTR& sNameParameter, int iFirstParameter, int iLastParameter, int iKindParameter,
    int* piNumberValue, com::VARIANT* pdVar, int* piError) {
  Record("GetSubSystemProcessParameters(" + std::to_string(iNumberSubSystem) + ", \"" +
         sPathProcess.Utf8() + "\", \"" + sNameProcess.Utf8() + "\", \"" + sNameParameter.Utf8() +
         "\", " + std::to_string(iFirstParameter) + ", " + std::to_string(iLastParameter) + ", " +
         std::to_string(iKindParameter) + ")");
  // This one name has its own script; for other parameter names the numbers iFirstParameter to
  // iLastParameter select entries of the globals table.
  if (sNameParameter.Utf8() == "PROGRAMCOUNTER") {
    std::optional<Scripted> counter;
    {
      std::lock_guard lock(mutex_);
      // Copies the script so that the lock is free before the arrays are built and the answer is
      // returned.
      counter = programCounter_;
    }
    // No script at all and a successful script without values both count as no program counter:
    // error 5 with S_FALSE.
    if (!counter || (counter->result == com::S_OK && counter->values.empty())) {
      if (piError) *piError = 5;
      return com::S_FALSE;
    }
    // A scripted failure passes its own HRESULT through, still with error 5, and its values are
    // ignored.
    if (counter->result != com::S_OK) {
      if (piError) *piError = 5;
      return counter->result;
    }
    if (piNumberValue) *piNumberValue = static_cast<int>(counter->values.size());
    if (pdVar) *pdVar = com::Variant::Array(com::SafeArray::FromDoubles(counter->values));
    return com::S_OK;
  }
  std::vector<double> values;
  // Parameters 10 to 12 read globals 100010 to 100012, the entries SetPVar fills. Global locks for
  // itself, so this loop must stay outside a lock.
  for (int i = iFirstParameter; i <= iLastParameter; ++i) values.push_back(Global(100000 + i));
  if (piNumberValue) *piNumberValue = static_cast<int>(values.size());
  if (pdVar) *pdVar = com::Variant::Array(com::SafeArray::FromDoubles(values));
  if (piError) *piError = answerError_;
  return com::S_OK;
}

// The parameter variant is left out of the record; only its count, iNumberParameter, is visible to
// a test. A scripted error goes to *piError while the result stays S_OK.
com::HRESULT FakeServer::ExecSubSystemInstruction(
    int iNumberSubSystem, const com::BSTR& sNameInstruction, const com::BSTR& sParameterInstruction,
    int iMaskMode, int iNumberParameter, com::VARIANT* pdVarParameter, int iKeyInstructionIdentify,
    int iKeyNotifyEndInstruction, int* piError, int iCookie) {
  (void)pdVarParameter;
  Record("ExecSubSystemInstruction(" + std::to_string(iNumberSubSystem) + ", \"" +
         sNameInstruction.Utf8() + "\", \"" + sParameterInstruction.Utf8() + "\", " +
         std::to_string(iMaskMode) + ", " + std::to_string(iNumberParameter) + ", " +
         std::to_string(iKeyInstructionIdentify) + ", " + std::to_string(iKeyNotifyEndInstruction) +
         ", " + std::to_string(iCookie) + ")");
  if (piError) *piError = answerError_;
  return com::S_OK;
}

// Replaces an earlier record of that name. A record set with no elements and S_OK still counts as
// present, so GetSubSystemProcessRecord answers a cleared block instead of going on to the
// process's text.
void FakeServer::SetRecord(const std::string& record, std::vector<double> elements,
                           com::HRESULT result) {
  std::lock_guard lock(mutex_);
  records_[record] = {std::move(elements), result};
}

// Replaces both the list and the result, so a later call with the default result also ends an
// earlier scripted failure.
void FakeServer::SetRunning(std::vector<std::string> paths, com::HRESULT result) {
  std::lock_guard lock(mutex_);
  running_ = std::move(paths);
  runningResult_ = result;
}

void FakeServer::SetProgramCounter(std::vector<double> lines, com::HRESULT result) {
  std::lock_guard lock(mutex_);
  programCounter_ = Scripted{std::move(lines), result};
}

com::HRESULT FakeServer::GetSubSystemRunningProcesses(int iNumberSubSystem, int* piNumberProcess,
                                                      com::VARIANT* pVarPathAndNameProcess,
                                                      int* piError) {
  Record("GetSubSystemRunningProcesses(" + std::to_string(iNumberSubSystem) + ")");
  std::vector<std::string> paths;
  com::HRESULT result;
  {
    // List and result are copied under one lock, so they come from the same SetRunning call.
    std::lock_guard lock(mutex_);
    paths = running_;
    result = runningResult_;
  }
  // The result is tested before the list: a scripted failure wins even when paths were given. On
  // both failing paths the count and the variant are left untouched.
  if (result != com::S_OK) {
    if (piError) *piError = 3;
    return result;
  }
  if (paths.empty()) {
    if (piError) *piError = 3;
    return com::S_FALSE;
  }
  std::vector<com::Bstr> texts;
  for (const std::string& p : paths) texts.emplace_back(p);
  // The size has to be read before texts is moved into the array below; afterwards it would no
  // longer be reliable.
  if (piNumberProcess) *piNumberProcess = static_cast<int>(texts.size());
  if (pVarPathAndNameProcess)
    *pVarPathAndNameProcess = com::Variant::Array(com::SafeArray::FromTexts(std::move(texts)));
  if (piError) *piError = 0;
  return com::S_OK;
}

// Values are kept by kind and name, as "1:Door", not by number. Access by number first turns the
// number into a name through PointName.
void FakeServer::SetIO(int kindIO, const std::string& name, double value) {
  std::lock_guard lock(mutex_);
  points_[std::to_string(kindIO) + ":" + name] = value;
}

// Replaces the whole list of that kind. Values set earlier stay in points_ under their names, so a
// point listed again under the same name keeps its value.
void FakeServer::SetDigitalPoints(int kindIO, std::vector<DigitalPoint> points) {
  std::lock_guard lock(mutex_);
  digital_[kindIO] = std::move(points);
}

// A list set here hides the digital points of that element kind, even when it is empty; the query
// then fails with error 1.
void FakeServer::SetElementList(int kind, std::vector<std::string> texts) {
  std::lock_guard lock(mutex_);
  elementLists_[kind] = std::move(texts);
}

// The key has three parts, such as "1:Door:3". If a point of that kind and name is also listed by
// SetDigitalPoints, ReadFieldIO answers from the listed point instead.
void FakeServer::SetFieldText(int kindIO, const std::string& name, int kindValue,
                              const std::string& text) {
  std::lock_guard lock(mutex_);
  fields_[std::to_string(kindIO) + ":" + name + ":" + std::to_string(kindValue)] = text;
}

// Reads digital_ without locking, so the caller must hold mutex_; locking here would lock it
// twice.
std::string FakeServer::PointName(int iKindName, const std::string& name, int number,
                                  int kindIO) const {
  // A name is passed through unchecked, whether or not such a point is listed. This lets WriteIO
  // create a point by name.
  if (iKindName != 2) return name;
  auto list = digital_.find(kindIO);
  if (list == digital_.end()) return "";
  // If two points share a number, the first in the list is used.
  for (const DigitalPoint& p : list->second)
    if (p.number == number) return p.name;
  return "";
}

com::HRESULT FakeServer::ReadIO(int iKindName, const com::BSTR& sIOName, int iNumberIO, int iKindIO,
                                int iKindValue, double* pdValue, int* piError) {
  Record("ReadIO(" + std::to_string(iKindName) + ", \"" + sIOName.Utf8() + "\", " +
         std::to_string(iNumberIO) + ", " + std::to_string(iKindIO) + ", " +
         std::to_string(iKindValue) + ")");
  std::optional<double> value;
  {
    std::lock_guard lock(mutex_);
    // Runs under the lock taken above. A number that is not listed gives no value, whereas a
    // listed point never written reads as 0.0.
    const auto at = [&](int number) -> std::optional<double> {
      const std::string name = PointName(2, "", number, iKindIO);
      if (name.empty()) return std::nullopt;
      auto it = points_.find(std::to_string(iKindIO) + ":" + name);
      return it != points_.end() ? it->second : 0.0;
    };
    // The range test must come before the shift, since shifting by a negative count or by 32 or
    // more is undefined for a 32-bit unsigned. FailReadIO(3) sets bit 3, so only value kind 3
    // fails; the check covers access by name and by number.
    if (iKindValue >= 0 && iKindValue < 32 && (failingReadKinds_ >> iKindValue) & 1u) {
      value.reset();
    } else if (iKindName == 2 && iKindValue == 3 && (iKindIO == 1 || iKindIO == 2)) {
      // Up to 16 consecutive points from the number, the run ending at a missing one.
      unsigned packed = 0;
      for (int k = 0; k < 16; ++k) {
        const std::optional<double> v = at(iNumberIO + k);
        if (!v) {
          if (k == 0) packed = ~0u;
          break;
        }
        // Bit k stands for point iNumberIO + k. With points 5, 6 and 7 at 1, 0 and 1 and no point
        // 8, a read from 5 gives 1 + 4 = 5.
        if (*v != 0.0) packed |= 1u << k;
      }
      // ~0u marks a missing first point. It cannot be a real result, because 16 points fill at
      // most 0xFFFF.
      if (packed != ~0u) value = packed;
    } else if (iKindName == 2) {
      value = at(iNumberIO);
    } else {
      // By name only points_ counts: a point that is listed but has no value yet fails here,
      // though the same point read by number gives 0.0.
      auto it = points_.find(std::to_string(iKindIO) + ":" + sIOName.Utf8());
      if (it != points_.end()) value = it->second;
    }
  }
  // A failed read reports error 2 by number and 1 by name, also when FailReadIO caused it. With a
  // value present, answerError_ is reported but the result stays S_OK.
  if (piError) *piError = value ? answerError_ : (iKindName == 2 ? 2 : 1);
  if (!value) return com::S_FALSE;
  if (pdValue) *pdValue = *value;
  return com::S_OK;
}

com::HRESULT FakeServer::WriteIO(int iKindName, const com::BSTR& sIOName, int iNumberIO,
                                 int iKindIO, int iKindValue, double dValue, int* piError) {
  Record("WriteIO(" + std::to_string(iKindName) + ", \"" + sIOName.Utf8() + "\", " +
         std::to_string(iNumberIO) + ", " + std::to_string(iKindIO) + ", " +
         std::to_string(iKindValue) + ", " + Number(dValue) + ")");
  std::string name;
  {
    // This scope ends before SetIO is called below, because SetIO locks mutex_ again.
    std::lock_guard lock(mutex_);
    name = PointName(iKindName, sIOName.Utf8(), iNumberIO, iKindIO);
  }
  // Reached for a number that is not listed, and also for an empty name given directly. Nothing is
  // stored then.
  if (name.empty()) {
    if (piError) *piError = 2;  // no such point
    return com::S_FALSE;
  }
  SetIO(iKindIO, name, dValue);
  if (piError) *piError = answerError_;
  return com::S_OK;
}

com::HRESULT FakeServer::GetNumberAndNameKindElement(int iKindOfElement, int* piNumberBSTR,
                                                     com::VARIANT* pVarBSTR, int* piError) {
  Record("GetNumberAndNameKindElement(" + std::to_string(iKindOfElement) + ")");
  std::vector<com::Bstr> texts;
  {
    std::lock_guard lock(mutex_);
    // Element kind 4 looks up I/O kind 1 and kind 7 looks up kind 4. For kinds outside 4 to 7 the
    // result of this search is not used.
    auto list = digital_.find(iKindOfElement - 3);  // 4 to 7: I/O kinds 1 to 4
    if (auto raw = elementLists_.find(iKindOfElement); raw != elementLists_.end()) {
      for (const std::string& t : raw->second) texts.emplace_back(t);
    } else if (iKindOfElement >= 4 && iKindOfElement <= 7) {
      if (list != digital_.end()) {
        // Each point adds two texts, number then name, so three points make the count below 6, not
        // 3.
        for (const DigitalPoint& p : list->second) {
          texts.emplace_back(std::to_string(p.number));
          texts.emplace_back(p.name);
        }
      }
    }
  }
  // An unknown kind, a kind without points and an empty scripted list all end the same way: error
  // 1 with S_FALSE.
  if (piError) *piError = texts.empty() ? 1 : 0;
  if (texts.empty()) return com::S_FALSE;
  if (piNumberBSTR) *piNumberBSTR = static_cast<int>(texts.size());
  if (pVarBSTR) *pVarBSTR = com::Variant::Array(com::SafeArray::FromTexts(std::move(texts)));
  return com::S_OK;
}

void FakeServer::SetElementConfiguration(int kind, const std::string& name,
                                         std::vector<std::string> texts) {
  std::lock_guard lock(mutex_);
  configurations_[std::to_string(kind) + ":" + name] = std::move(texts);
}

void FakeServer::SetVirtualAxesPositions(int kindRead, std::vector<double> values,
                                         com::HRESULT result, int error) {
  std::lock_guard lock(mutex_);
  virtualPositions_[kindRead] = {std::move(values), result, error};
}

// iNumber is recorded but selects nothing; only mode 2 with a scripted kind and name succeeds. An
// element scripted with an empty list is still found and answers S_OK with count 0.
com::HRESULT FakeServer::ReadElementConfiguration(int iKindOfElement, int iModeNumberOrName,
                                                  int iNumber, const com::BSTR& sName,
                                                  int* piNumberBSTR, com::VARIANT* pVarBSTR,
                                                  int* piError) {
  Record("ReadElementConfiguration(" + std::to_string(iKindOfElement) + ", " +
         std::to_string(iModeNumberOrName) + ", " + std::to_string(iNumber) + ", \"" +
         sName.Utf8() + "\")");
  std::vector<com::Bstr> texts;
  {
    std::lock_guard lock(mutex_);
    auto it = configurations_.find(std::to_string(iKindOfElement) + ":" + sName.Utf8());
    if (iModeNumberOrName != 2 || it == configurations_.end()) {
      if (piError) *piError = 2;
      return com::S_FALSE;
    }
    for (const std::string& t : it->second) texts.emplace_back(t);
  }
  if (piError) *piError = 0;
  if (piNumberBSTR) *piNumberBSTR = static_cast<int>(texts.size());
  if (pVarBSTR) *pVarBSTR = com::Variant::Array(com::SafeArray::FromTexts(std::move(texts)));
  return com::S_OK;
}

// Only iKindRead selects the answer. The axis names, tool dimension and absolute flag are recorded
// for the test to check but do not change the values.
com::HRESULT FakeServer::GetVirtualAxesPositions(const com::BSTR& sAxisX, const com::BSTR& sAxisY,
                                                 double dToolDimension, int iAbsolute,
                                                 int iKindRead, com::tagELEMENTS* pElements,
                                                 int* piError) {
  Record("GetVirtualAxesPositions(\"" + sAxisX.Utf8() + "\", \"" + sAxisY.Utf8() + "\", " +
         Number(dToolDimension) + ", " + std::to_string(iAbsolute) + ", " +
         std::to_string(iKindRead) + ")");
  std::lock_guard lock(mutex_);
  auto it = virtualPositions_.find(iKindRead);
  if (it == virtualPositions_.end()) {
    if (piError) *piError = 1;
    return com::S_FALSE;
  }
  // Copies at most 32 values and leaves the remaining elements as the caller had them. The values
  // are written even when the scripted result is a failure.
  if (pElements)
    for (size_t i = 0; i < it->second.values.size() && i < 32; ++i)
      pElements->dElements[i] = it->second.values[i];
  if (piError) *piError = it->second.error;
  return it->second.result;
}

void FakeServer::SetAxesBuffer(AxesBufferAnswer answer) {
  std::lock_guard lock(mutex_);
  axesBuffer_ = std::move(answer);
}

com::HRESULT FakeServer::CommandMotionAxes(int iHandle, const com::BSTR& sCommand,
                                           const com::BSTR& sParameters, int iNotifyRequest,
                                           int* piError, int iCookie) {
  Record("CommandMotionAxes(" + std::to_string(iHandle) + ", \"" + sCommand.Utf8() + "\", \"" +
         sParameters.Utf8() + "\", " + std::to_string(iNotifyRequest) + ", " +
         std::to_string(iCookie) + ")");
  if (piError) *piError = answerError_;
  return answerError_ == 0 ? com::S_OK : com::S_FALSE;
}

// Starts nothing: ReadAxesBuffer answers from its script whether or not this was called, so a test
// of the call order has to look at Calls.
com::HRESULT FakeServer::StartAxisBuffer(int iKindName, const com::BSTR& sAxisName, int iNumberAxis,
                                         int iNumberRegister, int iKindRegister1,
                                         int iKindRegister2, int iKindRegister3, int iKindRegister4,
                                         int* piError) {
  Record("StartAxisBuffer(" + std::to_string(iKindName) + ", \"" + sAxisName.Utf8() + "\", " +
         std::to_string(iNumberAxis) + ", " + std::to_string(iNumberRegister) + ", " +
         std::to_string(iKindRegister1) + ", " + std::to_string(iKindRegister2) + ", " +
         std::to_string(iKindRegister3) + ", " + std::to_string(iKindRegister4) + ")");
  if (piError) *piError = answerError_;
  return answerError_ == 0 ? com::S_OK : com::S_FALSE;
}

com::HRESULT FakeServer::ReadAxesBuffer(com::VARIANT* pVar, int* piNumberElements, int* piError) {
  Record("ReadAxesBuffer()");
  AxesBufferAnswer answer;
  {
    std::lock_guard lock(mutex_);
    // The function is copied so that it runs without the lock and may itself call the server's
    // methods. Since each call runs a fresh copy, a counter captured by value would start again
    // each time; state that advances must be captured by reference or shared pointer.
    answer = axesBuffer_;
  }
  if (piError) *piError = 0;
  if (piNumberElements) *piNumberElements = 0;
  // Calling an empty std::function would throw, so an unscripted buffer returns here with the
  // count already set to 0.
  if (!answer) return com::S_OK;
  // The function gets the caller's pointers as they are, possibly null, and its result is returned
  // unchanged. *piError stays 0 whatever it returns.
  return answer(pVar, piNumberElements);
}

com::HRESULT FakeServer::StopAxisBuffer(int* piError) {
  Record("StopAxisBuffer()");
  if (piError) *piError = 0;
  return com::S_OK;
}

com::HRESULT FakeServer::ReadFieldIO(int iKindName, const com::BSTR& sIOName, int iNumberIO,
                                     int iKindIO, int iKindValue, com::BSTR* sValue, int* piError) {
  Record("ReadFieldIO(" + std::to_string(iKindName) + ", \"" + sIOName.Utf8() + "\", " +
         std::to_string(iNumberIO) + ", " + std::to_string(iKindIO) + ", " +
         std::to_string(iKindValue) + ")");
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    const std::string name = PointName(iKindName, sIOName.Utf8(), iNumberIO, iKindIO);
    auto field =
        fields_.find(std::to_string(iKindIO) + ":" + name + ":" + std::to_string(iKindValue));
    // Taken first, then overwritten below if a listed point has the same name. Several listed
    // points with that name leave the text of the last one.
    if (field != fields_.end()) text = field->second;
    auto list = digital_.find(iKindIO);
    if (list != digital_.end()) {
      for (const DigitalPoint& p : list->second) {
        // The test for an empty name keeps a number without a point from matching a listed point
        // that has no name.
        if (p.name != name || name.empty()) continue;
        // Value kinds other than 1 and 2 give the description. An empty description still counts
        // as an answer, with S_OK.
        text = iKindValue == 1 ? p.name : iKindValue == 2 ? p.configured : p.description;
      }
    }
  }
  if (piError) *piError = text ? 0 : 2;
  if (!text) return com::S_FALSE;
  if (sValue) *sValue = com::BSTR(text->c_str());
  return com::S_OK;
}

void FakeServer::SetProcessRecord(const std::string& process, const std::string& text) {
  std::lock_guard lock(mutex_);
  processRecords_[process] = text;
}

// Looks first for a record under sNameParameter, then for a text under sNameProcess. A record
// found ends the search even when it is scripted to fail, so the process's text is not tried.
com::HRESULT FakeServer::GetSubSystemProcessRecord(
    int iNumberSubSystem, const com::BSTR& sPathProcess, const com::BSTR& sNameProcess,
    const com::BSTR& sNameParameter, com::BSTR* sValue, com::tagELEMENTS* pElements, int* piError) {
  Record("GetSubSystemProcessRecord(" + std::to_string(iNumberSubSystem) + ", \"" +
         sPathProcess.Utf8() + "\", \"" + sNameProcess.Utf8() + "\", \"" + sNameParameter.Utf8() +
         "\")");
  // Cleared before any answer, so a short record, a failure or a text answer leaves no values from
  // an earlier call in the caller's block.
  if (pElements) *pElements = com::tagELEMENTS{};
  std::optional<Scripted> record;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(sNameParameter.Utf8());
    if (it != records_.end()) record = it->second;
  }
  if (record) {
    if (record->result != com::S_OK) {
      if (piError) *piError = 6;
      return record->result;
    }
    // Stops at 32 elements; longer scripts are cut off without an error. sValue is not written in
    // this branch.
    for (size_t i = 0; pElements && i < record->values.size() && i < 32; ++i)
      pElements->dElements[i] = record->values[i];
    if (piError) *piError = 0;
    return com::S_OK;
  }
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    auto it = processRecords_.find(sNameProcess.Utf8());
    if (it != processRecords_.end()) text = it->second;
  }
  if (piError) *piError = text ? 0 : 1;
  if (!text) return com::S_FALSE;
  if (sValue) *sValue = com::BSTR(*text);
  return com::S_OK;
}

// The array's length decides how many globals are written, not iLast or iNumberValue, which are
// only recorded. From iFirst 10, the values 1 and 2.5 go to globals 10 and 11 and are recorded as
// "[1.0, 2.5]". Without an array of doubles nothing is stored and the record shows "[]".
com::HRESULT FakeServer::SetSubSystemRegistry(int iNumberSubSystem, const com::BSTR& sNameRegistry,
                                              int iFirst, int iLast, int iNumberValue,
                                              com::VARIANT* pVar, int* piError) {
  std::string values;
  const com::SafeArray* array = pVar ? pVar->ArrayValue() : nullptr;
  if (array && array->Doubles()) {
    int i = iFirst;
    for (double v : *array->Doubles()) {
      values += (values.empty() ? "" : ", ") + Number(v);
      // Locked anew for each element and released at the end of the loop body, so the lock is free
      // when Record runs.
      std::lock_guard lock(mutex_);
      globals_[i++] = v;
    }
  }
  // Recorded after the values are stored, so a thread that sees this line in Calls also finds the
  // new globals.
  Record("SetSubSystemRegistry(" + std::to_string(iNumberSubSystem) + ", \"" +
         sNameRegistry.Utf8() + "\", " + std::to_string(iFirst) + ", " + std::to_string(iLast) +
         ", " + std::to_string(iNumberValue) + ", [" + values + "])");
  if (piError) *piError = answerError_;
  return com::S_OK;
}

}  // namespace tavix::testing

namespace tavix::testing {

// The name must match the text a method passes to Answer exactly; another name is stored without
// effect. These answers are independent of SetAnswerError.
void FakeServer::SetAnswer(const std::string& method, com::HRESULT result, int error) {
  std::lock_guard lock(mutex_);
  answers_[method] = {result, error};
}

// Writes the error word and returns the result from the same entry, read under one lock. An entry
// stays in force for later calls until SetAnswer replaces it.
com::HRESULT FakeServer::Answer(const std::string& method, int* piError) const {
  std::lock_guard lock(mutex_);
  auto it = answers_.find(method);
  const std::pair<com::HRESULT, int> a =
      it == answers_.end() ? std::pair{com::S_OK, 0} : it->second;
  if (piError) *piError = a.second;
  return a.first;
}

com::HRESULT FakeServer::SubSystemCommand(int iNumberSubSystem, const com::BSTR& sCommandStr,
                                          const com::BSTR& sParameterStr,
                                          int iNumberParameterDouble, com::VARIANT* pdVarParameter,
                                          int* piError) {
  Record("SubSystemCommand(" + std::to_string(iNumberSubSystem) + ", \"" + sCommandStr.Utf8() +
         "\", \"" + sParameterStr.Utf8() + "\", " + std::to_string(iNumberParameterDouble) + ", " +
         VariantNumbers(pdVarParameter) + ")");
  return Answer("SubSystemCommand", piError);
}

com::HRESULT FakeServer::ExecSubSystemProcess(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                              const com::BSTR& sNameProcess,
                                              const com::BSTR& sParameterProcess, int iMaskMode,
                                              int iNumberParameter, com::VARIANT* pVarParameter,
                                              int iKeyNotifyEndProcess, int* piError, int iCookie) {
  // Holds "0x", up to eight hex digits and the terminator. Mask 18 is recorded as "0x12", while
  // ExecSubSystemSequence records its mask in decimal.
  char mask[16];
  std::snprintf(mask, sizeof mask, "0x%X", static_cast<unsigned>(iMaskMode));
  Record("ExecSubSystemProcess(" + std::to_string(iNumberSubSystem) + ", \"" + sPathProcess.Utf8() +
         "\", \"" + sNameProcess.Utf8() + "\", \"" + sParameterProcess.Utf8() + "\", " + mask +
         ", " + std::to_string(iNumberParameter) + ", " + VariantNumbers(pVarParameter) + ", " +
         std::to_string(iKeyNotifyEndProcess) + ", " + std::to_string(iCookie) + ")");
  return Answer("ExecSubSystemProcess", piError);
}

com::HRESULT FakeServer::KillSubSystemProcess(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                              const com::BSTR& sNameProcess, int* piError) {
  Record("KillSubSystemProcess(" + std::to_string(iNumberSubSystem) + ", \"" + sPathProcess.Utf8() +
         "\", \"" + sNameProcess.Utf8() + "\")");
  return Answer("KillSubSystemProcess", piError);
}

com::HRESULT FakeServer::ExecSubSystemSequence(int iNumberSubSystem, const com::BSTR& sPathProcess,
                                               const com::BSTR& sNameProcess,
                                               const com::BSTR& sParameterProcess, int iMaskMode,
                                               int iNumberParameter, com::tagLOCALI* pParameter,
                                               int iKeyNotifyEndProcess, int* piError,
                                               int iCookie) {
  // A negative count becomes 0 before the cast, which would otherwise turn it into a huge size,
  // and a large one is cut to the array's length. The record still shows iNumberParameter as it
  // was passed, so the two can differ.
  const size_t n = pParameter ? std::min<size_t>(static_cast<size_t>(std::max(iNumberParameter, 0)),
                                                 com::kLocaliCount)
                              : 0;
  Record("ExecSubSystemSequence(" + std::to_string(iNumberSubSystem) + ", \"" +
         sPathProcess.Utf8() + "\", \"" + sNameProcess.Utf8() + "\", \"" +
         sParameterProcess.Utf8() + "\", " + std::to_string(iMaskMode) + ", " +
         std::to_string(iNumberParameter) + ", " +
         (pParameter ? Numbers(pParameter->dLocali, n) : std::string("-")) + ", " +
         std::to_string(iKeyNotifyEndProcess) + ", " + std::to_string(iCookie) + ")");
  return Answer("ExecSubSystemSequence", piError);
}

com::HRESULT FakeServer::WriteServiceElementAndContinue(int iNumberSubSystem, const com::BSTR& sMsg,
                                                        int lParam1, int lKey, int iNumberParameter,
                                                        com::tagELEMENTS* pElements, int* piError) {
  // The same limits as in ExecSubSystemSequence, here against the element block. A null block is
  // recorded as "-", a block with count 0 as "[]".
  const size_t n = pElements ? std::min<size_t>(static_cast<size_t>(std::max(iNumberParameter, 0)),
                                                com::kElementsCount)
                             : 0;
  Record("WriteServiceElementAndContinue(" + std::to_string(iNumberSubSystem) + ", \"" +
         sMsg.Utf8() + "\", " + std::to_string(lParam1) + ", " + std::to_string(lKey) + ", " +
         std::to_string(iNumberParameter) + ", " +
         (pElements ? Numbers(pElements->dElements, n) : std::string("-")) + ")");
  return Answer("WriteServiceElementAndContinue", piError);
}

}  // namespace tavix::testing
