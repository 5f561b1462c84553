/*
 * Turns each incoming event into one line of text, so tests can compare whole events as strings.
 * The event methods format their arguments with the helpers at the top and hand the line to
 * Record, which stores it, wakes waiters and calls the optional hook. Tests read through Events or
 * block in WaitForCount; the list and its waiters share one mutex, because events may come in on
 * another thread.
 */
#include "platform/com/tests/fakes/recording_sink.h"

#include <sstream>

namespace com::testing {

namespace {

// Stream formatting keeps six significant digits and drops trailing zeros: 123.0 gives "123",
// where std::to_string would give "123.000000", and 1234567.0 gives "1.23457e+06". Expected
// strings in tests must allow for that rounding.
std::string Number(double value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// Prints just elements 0 and 31, so a difference between them does not show in the recorded line.
std::string DescribeElements(const tagELEMENTS* elements) {
  if (!elements) return "null";
  return Number(elements->dElements[0]) + ".." + Number(elements->dElements[31]);
}

}  // namespace

// A leading "&" marks a by-reference VARIANT. An array of doubles 1 and 2.5 with lower bound 0
// gives "[0]:1,2.5"; an empty array, or one of an element type not handled here, gives only
// "[0]:".
std::string Describe(const VARIANT* variant) {
  if (!variant) return "null";
  std::string out = variant->IsByRef() ? "&" : "";
  if (const SafeArray* array = variant->ArrayValue()) {
    out += "[" + std::to_string(array->LowerBound()) + "]:";
    std::string sep;
    if (auto* d = array->Doubles())
      for (double v : *d) {
        out += sep + Number(v);
        sep = ",";
      }
    if (auto* t = array->Texts())
      for (const auto& v : *t) {
        out += sep + v.Utf8();
        sep = ",";
      }
    if (auto* b = array->Bytes())
      for (auto v : *b) {
        out += sep + std::to_string(v);
        sep = ",";
      }
    if (auto* i = array->Ints())
      for (auto v : *i) {
        out += sep + std::to_string(v);
        sep = ",";
      }
    if (auto* s = array->Shorts())
      for (auto v : *s) {
        out += sep + std::to_string(v);
        sep = ",";
      }
    return out;
  }
  switch (variant->BaseType()) {
    case VarType::Empty:
      return out + "empty";
    // Both widths print alike, so a short 7 and an int 7 are both "i:7" and a test cannot tell
    // them apart by this text.
    case VarType::I2:
    case VarType::I4:
      return out + "i:" + std::to_string(variant->AsInt32());
    case VarType::R8:
      return out + "d:" + Number(variant->AsDouble());
    case VarType::Bstr:
      return out + "s:" + variant->AsText().Utf8();
    case VarType::UI1:
      return out + "b:" + std::to_string(variant->AsByte());
    default:
      return out + "?";
  }
}

// The sink must be owned by a shared_ptr, or shared_from_this throws. With answersEventi_ false it
// still answers IUnknown but refuses the event interface, and the out pointer is cleared so no old
// object is left in it.
HRESULT RecordingSink::QueryInterface(const IID& iid, std::shared_ptr<IUnknown>* object) {
  if (iid == IID_IUnknown || (answersEventi_ && iid == IID__IVelomarchEventi)) {
    *object = shared_from_this();
    return S_OK;
  }
  object->reset();
  return E_NOINTERFACE;
}

void RecordingSink::Record(std::string line) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back(line);
  }
  // The lock is already released here, so the hook can call Events() without blocking on its own
  // thread. The hook runs on the delivering thread before the event method returns, and a waiter
  // may wake before it has finished.
  changed_.notify_all();
  if (onEvent) onEvent(line);
}

std::vector<std::string> RecordingSink::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

bool RecordingSink::WaitForCount(size_t count, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // Counts all events recorded so far, not new ones: after two events, wait for the next with
  // count 3. Returns at once if enough are there, and false if the time runs out first.
  return changed_.wait_for(lock, bound, [&] { return events_.size() >= count; });
}

HRESULT RecordingSink::Evento(short iEvento, const BSTR& sMsg, double dValore) {
  Record("Evento(" + std::to_string(iEvento) + "," + sMsg.Utf8() + "," + Number(dValore) + ")");
  return S_OK;
}

HRESULT RecordingSink::EventoArray(short iEvento, SAFEARRAY* psa) {
  std::string bytes;
  // Each byte is followed by a space, so event 5 with bytes 1 and 2 gives "EventoArray(5,1 2 )". A
  // null array or one without bytes gives "EventoArray(5,)".
  if (psa && psa->Bytes())
    for (auto b : *psa->Bytes()) bytes += std::to_string(b) + " ";
  Record("EventoArray(" + std::to_string(iEvento) + "," + bytes + ")");
  return S_OK;
}

HRESULT RecordingSink::OnSystemEvent(const BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                                     VARIANT* pParam3) {
  Record("OnSystemEvent(" + sMsg.Utf8() + "," + std::to_string(iParam1) + "," +
         std::to_string(iParam2) + "," + std::to_string(iNumElem) + "," + Describe(pParam3) + ")");
  return S_OK;
}

HRESULT RecordingSink::OnCompleteCommand(const BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                                         VARIANT* pParam3) {
  Record("OnCompleteCommand(" + sMsg.Utf8() + "," + std::to_string(iParam1) + "," +
         std::to_string(iParam2) + "," + std::to_string(iNumElem) + "," + Describe(pParam3) + ")");
  return S_OK;
}

HRESULT RecordingSink::OnCompleteElement(const BSTR& sMsg, int iParam1, int iParam2, int iNumElem,
                                         tagELEMENTS* pElements) {
  Record("OnCompleteElement(" + sMsg.Utf8() + "," + std::to_string(iParam1) + "," +
         std::to_string(iParam2) + "," + std::to_string(iNumElem) + "," +
         DescribeElements(pElements) + ")");
  return S_OK;
}

HRESULT RecordingSink::OnRequestServiceEvent(const BSTR& sMsg, const BSTR& sMsgFunz, int iParam1,
                                             int iParam2, int iNumElem, VARIANT* pParam3) {
  Record("OnRequestServiceEvent(" + sMsg.Utf8() + "," + sMsgFunz.Utf8() + "," +
         std::to_string(iParam1) + "," + std::to_string(iParam2) + "," + std::to_string(iNumElem) +
         "," + Describe(pParam3) + ")");
  return S_OK;
}

HRESULT RecordingSink::OnRequestServiceEventElement(const BSTR& sMsg, const BSTR& sMsgFunz,
                                                    int iParam1, int iParam2, int iNumElem,
                                                    tagELEMENTS* pElements) {
  Record("OnRequestServiceEventElement(" + sMsg.Utf8() + "," + sMsgFunz.Utf8() + "," +
         std::to_string(iParam1) + "," + std::to_string(iParam2) + "," + std::to_string(iNumElem) +
         "," + DescribeElements(pElements) + ")");
  return S_OK;
}

HRESULT RecordingSink::EventError(short iErrorCode, short iNumVal, double dVal1, double dVal2,
                                  double dVal3, double dVal4, double dVal5, short iNumStr,
                                  const BSTR& sStr1, const BSTR& sStr2, const BSTR& sStr3,
                                  const BSTR& sStr4, const BSTR& sStr5) {
  // All five numbers and five texts are printed whatever iNumVal and iNumStr say, so the line
  // keeps the same fields in the same order.
  Record("EventError(" + std::to_string(iErrorCode) + "," + std::to_string(iNumVal) + "," +
         Number(dVal1) + "," + Number(dVal2) + "," + Number(dVal3) + "," + Number(dVal4) + "," +
         Number(dVal5) + "," + std::to_string(iNumStr) + "," + sStr1.Utf8() + "," + sStr2.Utf8() +
         "," + sStr3.Utf8() + "," + sStr4.Utf8() + "," + sStr5.Utf8() + ")");
  return S_OK;
}

HRESULT RecordingSink::EventoDoppio(short iEvento, const BSTR& sMsg, double dValore1,
                                    double dValore2) {
  Record("EventoDoppio(" + std::to_string(iEvento) + "," + sMsg.Utf8() + "," + Number(dValore1) +
         "," + Number(dValore2) + ")");
  return S_OK;
}

}  // namespace com::testing
