/*
 * Serves reads and writes of machine I/O points, singly or in batches, and declares points to the
 * driver. Each read or write call passes a constant Operation to the single-point or batch server,
 * which checks the slot against its table and then finds whether the driver or a drive-bus module
 * holds the point. The slot decides the route; the point number is what the driver is sent. Values
 * travel as one 16-bit word, so bits and analog values share the same path. Declarations skip the
 * routing and go straight to the driver link.
 */
#include "server/devicelink/io_points.h"

#include <cstring>
#include <string>

#include "platform/win32/notifier.h"
#include "server/config/system_elements.h"
#include "server/devicelink/device_services.h"
#include "server/devicelink/drive_buses.h"
#include "server/records/command_record.h"
#include "server/records/execution_context.h"
#include "server/records/general_parameters.h"
#include "server/records/message_ids.h"

namespace {

enum class PointTable { DigitalInputs, DigitalOutputs, AnalogInputs, AnalogOutputs };

// Calls the module's function for one value; false when the module lacks it. value is the
// entry's 16-bit word: bits travel in its low byte, analog values as the whole word.
using ModuleCall = bool (*)(const DriveBusIoFunctions& io, int16_t point, int16_t* value, int slot);

// Ties together what one kind of access needs on either route: the table for slot checks and
// routing, the code for the driver request, and the adapter for the module. read decides whether a
// value is expected back, so it must agree with the code and the adapter.
struct Operation {
  PointTable table;
  PlcCode code;
  bool read;
  ModuleCall module;
};

// ---- module adapters ----

uint8_t LowByte(int16_t word) { return static_cast<uint8_t>(word & 0xFF); }
// Replaces the low byte and keeps the high one: word 0x1234 with byte 0x01 gives 0x1201.
int16_t WithLowByte(int16_t word, uint8_t byte) {
  return static_cast<int16_t>((static_cast<uint16_t>(word) & 0xFF00u) | byte);
}

// Field is a pointer to a member of the function table, so one body serves every bit-reading
// entry. The module gets a local byte preloaded with the caller's value; if it writes nothing, the
// word comes back unchanged.
template <auto Field>
bool ReadBitFrom(const DriveBusIoFunctions& io, int16_t point, int16_t* value, int slot) {
  auto function = io.*Field;
  if (function == nullptr) return false;
  uint8_t byte = LowByte(*value);
  function(point, &byte, slot);
  *value = WithLowByte(*value, byte);
  return true;
}

template <auto Field>
bool WriteBitTo(const DriveBusIoFunctions& io, int16_t point, int16_t* value, int slot) {
  auto function = io.*Field;
  if (function == nullptr) return false;
  function(point, LowByte(*value), slot);
  return true;
}

// Word is the type the module entry points to. The copies in and out keep the 16 bits as they are:
// 0xFFFF from an unsigned entry sits in *value as -1, and the caller's cast makes it 65535 again.
template <auto Field, typename Word>
bool ReadWordFrom(const DriveBusIoFunctions& io, int16_t point, int16_t* value, int slot) {
  auto function = io.*Field;
  if (function == nullptr) return false;
  Word word;
  std::memcpy(&word, value, sizeof word);
  function(point, &word, slot);
  std::memcpy(value, &word, sizeof word);
  return true;
}

template <auto Field>
bool WriteWordTo(const DriveBusIoFunctions& io, int16_t point, int16_t* value, int slot) {
  auto function = io.*Field;
  if (function == nullptr) return false;
  function(point, static_cast<uint16_t>(*value), slot);
  return true;
}

using F = DriveBusIoFunctions;

constexpr Operation kReadInputBit{PointTable::DigitalInputs, PlcCode::ReadDigitalInputs, true,
                                  &ReadBitFrom<&F::LeggiInputBit>};
constexpr Operation kReadOutputBit{PointTable::DigitalOutputs, PlcCode::ReadDigitalOutputs, true,
                                   &ReadBitFrom<&F::LeggiOutputBit>};
constexpr Operation kWriteOutputBit{PointTable::DigitalOutputs, PlcCode::WriteDigitalOutputs, false,
                                    &WriteBitTo<&F::ScriviOutputBit>};
// Writing an input has its own driver code, which forces the input; the slot is still looked up in
// the input table, not the output table.
constexpr Operation kWriteInputBit{PointTable::DigitalInputs, PlcCode::ForceDigitalInputs, false,
                                   &WriteBitTo<&F::ScriviInputBit>};
constexpr Operation kReadAnalogInput{PointTable::AnalogInputs, PlcCode::ReadAnalogInputs, true,
                                     &ReadWordFrom<&F::LeggiInputAnalogicoWord, uint16_t>};
// Differs from the unsigned read only in the module entry. On the driver route both send the same
// request and get the same bits.
constexpr Operation kReadAnalogInputSigned{
    PointTable::AnalogInputs, PlcCode::ReadAnalogInputs, true,
    &ReadWordFrom<&F::LeggiInputAnalogicoShortWord, int16_t>};
constexpr Operation kReadAnalogOutput{PointTable::AnalogOutputs, PlcCode::ReadAnalogOutputs, true,
                                      &ReadWordFrom<&F::LeggiOutputAnalogicoWord, uint16_t>};
constexpr Operation kWriteAnalogOutput{PointTable::AnalogOutputs, PlcCode::WriteAnalogOutputs,
                                       false, &WriteWordTo<&F::ScriviOutputAnalogicoWord>};

// ---- routing ----

bool IsDigital(PointTable table) {
  return table == PointTable::DigitalInputs || table == PointTable::DigitalOutputs;
}

int SlotCount(PointTable table) {
  return IsDigital(table) ? kDigitalPointSlots : kAnalogPointSlots;
}

IoPointDefinition* const* Slots(PointTable table) {
  switch (table) {
    case PointTable::DigitalInputs:
      return DigitalInputTable;
    case PointTable::DigitalOutputs:
      return DigitalOutputTable;
    case PointTable::AnalogInputs:
      return AnalogInputTable;
    case PointTable::AnalogOutputs:
      return AnalogOutputTable;
  }
  return DigitalInputTable;
}

int16_t BadSlotStatus(PointTable table) {
  return static_cast<int16_t>(IsDigital(table) ? IoStatus::BadDigitalSlot
                                               : IoStatus::BadAnalogSlot);
}

bool SlotInTable(PointTable table, int slot) { return slot >= 0 && slot < SlotCount(table); }

// Nothing means the point belongs to a drive bus that is not in use: neither the driver nor a
// module is asked.
enum class Route { Driver, Module, Nothing };

// The route of the point at slot (already checked to lie in its table) when some bus has
// points. An empty slot goes to the driver, as any driver kind.
Route RouteOf(PointTable table, int slot, DriveBus& bus) {
  const IoPointDefinition* point = Slots(table)[slot];
  if (point == nullptr) return Route::Driver;
  // bus counts only when this lookup succeeds; for a point routed to the driver, callers must not
  // use it.
  if (!DriveBusOfKind(point->kindBoard, bus)) return Route::Driver;
  return DriveBusOf(bus).inUse ? Route::Module : Route::Nothing;
}

// ---- single points ----

// The driver request of one point: 14 bytes; the value is read back into *value unless
// the device call failed.
int16_t SendOnePoint(const Operation& op, int16_t point, int16_t* value) {
  VosDrvPlcRecord record;
  record.code = static_cast<int16_t>(op.code);
  record.inputLength = PlcRecordBytes(1);
  record.outputLength = op.read ? PlcRecordBytes(1) : 0;
  record.count = 1;
  record.entries[0].point = point;
  // A read sends 0 in the value field, so the caller's old value never reaches the driver.
  record.entries[0].value = op.read ? 0 : *value;
  const int16_t status = CurrentDriverLink().SendPlcRequest(&record);
  // Only a failed device call leaves *value alone. With any other status, even a nonzero one, the
  // answer's value is taken over.
  if (op.read && status != static_cast<int16_t>(IoStatus::CallFailed)) {
    *value = record.entries[0].value;
  }
  return status;
}

// The status comes from the driver or from the slot check. A point routed to a module gives 0 even
// when the module lacks the entry, and so does a point whose bus is not in use; in both cases
// *value stays as it was.
int16_t ServeOnePoint(const Operation& op, int16_t point, int16_t* value, int slot) {
  if (!SlotInTable(op.table, slot)) return BadSlotStatus(op.table);
  // When no bus has points, the tables need not be consulted and everything goes to the driver.
  if (NoDriveBusPoints()) return SendOnePoint(op, point, value);
  DriveBus bus = DriveBus::TwinCat;
  switch (RouteOf(op.table, slot, bus)) {
    case Route::Driver:
      return SendOnePoint(op, point, value);
    case Route::Module:
      op.module(DriveBusOf(bus).io, point, value, slot);
      return 0;
    case Route::Nothing:
      return 0;
  }
  return 0;
}

int16_t ReadBit(const Operation& op, int16_t point, uint8_t* answer, int slot) {
  // Unanswered (a failed call, a module not in use), the value stays the caller's.
  int16_t value = answer ? *answer : 0;
  const int16_t status = ServeOnePoint(op, point, &value, slot);
  if (answer) *answer = LowByte(value);
  return status;
}

// ---- batches ----

void PrepareDriverRecord(const Operation& op, VosDrvPlcRecord& record, int count, bool mixed) {
  // Fills the header except count, which must already be in the record: a whole batch brings its
  // own, a mixed one has it set just before this call.
  record.code = static_cast<int16_t>(op.code);
  record.inputLength = PlcRecordBytes(count);
  // A mixed batch's writes ask for the same buffer back as well.
  record.outputLength = (op.read || mixed) ? PlcRecordBytes(count) : 0;
  record.status = 0;
}

// Splits a batch by route, sends the driver's share as one request, then walks the batch again to
// call the modules and put the driver's answers back. With entries routed module, driver, driver,
// the request holds batch entries 1 and 2 as its entries 0 and 1, and the second walk returns them
// in that order.
int16_t ServeBatch(const Operation& op, VosDrvPlcRecord* batch, const int* slots) {
  if (batch == nullptr || slots == nullptr) return static_cast<int16_t>(IoStatus::BadCount);
  const int count = batch->count;
  if (count < 1 || count > kPlcBatchMaxEntries) return static_cast<int16_t>(IoStatus::BadCount);
  // All slots are checked before anything is sent, so one bad slot refuses the whole batch and no
  // point is touched.
  for (int i = 0; i < count; ++i) {
    if (!SlotInTable(op.table, slots[i])) return BadSlotStatus(op.table);
  }

  if (NoDriveBusPoints()) {
    // Here the caller's own record is the request, so its code, lengths and status are
    // overwritten. In the mixed case below, only the entries of the caller's record can change.
    PrepareDriverRecord(op, *batch, count, false);
    return CurrentDriverLink().SendPlcRequest(batch);
  }

  Route routes[kPlcBatchMaxEntries];
  DriveBus buses[kPlcBatchMaxEntries];
  VosDrvPlcRecord driver;
  int driverCount = 0;
  for (int i = 0; i < count; ++i) {
    buses[i] = DriveBus::TwinCat;
    routes[i] = RouteOf(op.table, slots[i], buses[i]);
    if (routes[i] == Route::Driver) driver.entries[driverCount++] = batch->entries[i];
  }

  int16_t status = 0;
  // With no driver entries there is no request, and the batch returns 0.
  if (driverCount > 0) {
    driver.count = static_cast<int16_t>(driverCount);
    PrepareDriverRecord(op, driver, driverCount, true);
    status = CurrentDriverLink().SendPlcRequest(&driver);
  }
  const bool driverAnswered = status != static_cast<int16_t>(IoStatus::CallFailed);

  int nextDriverEntry = 0;
  for (int i = 0; i < count; ++i) {
    VosDrvPlcEntry& entry = batch->entries[i];
    switch (routes[i]) {
      case Route::Module:
        // The module works directly on the batch entry. This happens even when the driver request
        // failed; the driver's status is still what the batch returns.
        op.module(DriveBusOf(buses[i]).io, entry.point, &entry.value, slots[i]);
        break;
      case Route::Driver:
        if (op.read && driverAnswered) entry.value = driver.entries[nextDriverEntry].value;
        // Counts driver entries only, so it stays in step with the packed request: if batch
        // entries 0 and 1 go to modules, entry 2 takes its answer from driver entry 0.
        ++nextDriverEntry;
        break;
      case Route::Nothing:
        break;
    }
  }
  return status;
}

// ---- declarations ----

MessageId DeclarationMessage(PointClass pointClass, int16_t direction) {
  // An inverted digital input is still an input for the choice of message.
  const bool input = direction == static_cast<int16_t>(PointDirection::Input) ||
                     direction == static_cast<int16_t>(PointDirection::InvertedInput);
  if (pointClass == PointClass::Digital) {
    return input ? MessageId::DigitalInputDeclarationError
                 : MessageId::DigitalOutputDeclarationError;
  }
  return direction == static_cast<int16_t>(PointDirection::Input)
             ? MessageId::AnalogInputDeclarationError
             : MessageId::AnalogOutputDeclarationError;
}

// Sends the declaration and reports a refusal to the operator, unless NoMessageBox is set. The
// status goes back to the caller either way.
int16_t DeclarePoint(PointClass pointClass, const IoPointDeclaration& declaration) {
  // Without a driver device nothing is sent and the status stays 0.
  VosDrvPlcDeclaration record = BuildPointDeclaration(pointClass, declaration);
  const int16_t status = CurrentDriverLink().SendPlcDeclaration(&record);
  if (status != 0 && Settings().NoMessageBox == 0) {
    // For point 12 refused with status 3, the box shows the declaration message followed by 12, a
    // carriage return, then the error code label followed by 3.
    std::string text = MessageText(DeclarationMessage(pointClass, declaration.direction));
    text += std::to_string(declaration.point);
    text += '\r';
    text += MessageText(MessageId::ErrorCodeLabel);
    text += std::to_string(status);
    win32::CurrentNotifier().MessageBox(MessageText(MessageId::PeripheralsCaption), text);
  }
  return status;
}

}  // namespace

int16_t ReadInputBit(int16_t point, uint8_t* answer, int slot) {
  return ReadBit(kReadInputBit, point, answer, slot);
}
int16_t ReadOutputBit(int16_t point, uint8_t* answer, int slot) {
  return ReadBit(kReadOutputBit, point, answer, slot);
}
int16_t WriteOutputBit(int16_t point, uint8_t value, int slot) {
  // Widened to the common word with a zero high byte: value 1 travels as 0x0001. Modules are given
  // only the low byte, the driver the whole word.
  int16_t word = value;
  return ServeOnePoint(kWriteOutputBit, point, &word, slot);
}
int16_t WriteInputBit(int16_t point, uint8_t value, int slot) {
  int16_t word = value;
  return ServeOnePoint(kWriteInputBit, point, &word, slot);
}
int16_t ReadAnalogInput(int16_t point, uint16_t* answer, int slot) {
  // Starting from the caller's value means an unanswered read hands it back unchanged. A null
  // answer is allowed: the read still runs and its value is dropped.
  int16_t word = answer ? static_cast<int16_t>(*answer) : 0;
  const int16_t status = ServeOnePoint(kReadAnalogInput, point, &word, slot);
  if (answer) *answer = static_cast<uint16_t>(word);
  return status;
}
int16_t ReadAnalogInputSigned(int16_t point, int16_t* answer, int slot) {
  int16_t word = answer ? *answer : 0;
  const int16_t status = ServeOnePoint(kReadAnalogInputSigned, point, &word, slot);
  if (answer) *answer = word;
  return status;
}
int16_t WriteAnalogOutput(int16_t point, uint16_t value, int slot) {
  // The cast keeps the bits: 40000 travels as -25536, and the module adapter turns it back into
  // 40000.
  auto word = static_cast<int16_t>(value);
  return ServeOnePoint(kWriteAnalogOutput, point, &word, slot);
}

int16_t ReadInputBits(VosDrvPlcRecord* batch, const int* slots) {
  return ServeBatch(kReadInputBit, batch, slots);
}
int16_t ReadOutputBits(VosDrvPlcRecord* batch, const int* slots) {
  return ServeBatch(kReadOutputBit, batch, slots);
}
int16_t WriteOutputBits(VosDrvPlcRecord* batch, const int* slots) {
  return ServeBatch(kWriteOutputBit, batch, slots);
}
int16_t WriteInputBits(VosDrvPlcRecord* batch, const int* slots) {
  return ServeBatch(kWriteInputBit, batch, slots);
}
int16_t ReadAnalogInputs(VosDrvPlcRecord* batch, const int* slots) {
  return ServeBatch(kReadAnalogInput, batch, slots);
}
int16_t ReadAnalogOutputs(VosDrvPlcRecord* batch, const int* slots) {
  return ServeBatch(kReadAnalogOutput, batch, slots);
}
int16_t WriteAnalogOutputs(VosDrvPlcRecord* batch, const int* slots) {
  return ServeBatch(kWriteAnalogOutput, batch, slots);
}

// Only fills the record and sends nothing, so the layout can be examined without a driver.
VosDrvPlcDeclaration BuildPointDeclaration(PointClass pointClass,
                                           const IoPointDeclaration& declaration) {
  VosDrvPlcDeclaration record;
  record.code = static_cast<int16_t>(PlcCode::Declare);
  record.inputLength = static_cast<int16_t>(kPlcDeclarationBytes);
  record.outputLength = static_cast<int16_t>(kPlcDeclarationAnswerBytes);
  record.status = 0;
  record.pointClass = static_cast<int16_t>(pointClass);
  record.kindBoard = declaration.kindBoard;
  record.boardNumber = declaration.boardNumber;
  // Keeps the low 16 bits in a signed field: 0xA000 is stored as -24576.
  record.addressPort = static_cast<int16_t>(declaration.addressPort & 0xFFFF);  // sign-extended
  record.direction = declaration.direction;
  record.physicalNumber = declaration.physicalNumber;
  record.point = declaration.point;
  return record;
}

int16_t DeclareDigitalPoint(const IoPointDeclaration& declaration) {
  return DeclarePoint(PointClass::Digital, declaration);
}

int16_t DeclareAnalogPoint(const IoPointDeclaration& declaration) {
  return DeclarePoint(PointClass::Analog, declaration);
}

// Walks the task's linked contexts and returns 1 at the first whose program has this name, else 0.
// *found is written only on a match, so the caller must check the result before using it; found
// may be null when only the existence matters.
int16_t FindHeadProgram(const CommandRecord* task, const char* name, ExecutionContext** found) {
  if (task == nullptr || name == nullptr) return 0;
  for (ExecutionContext* context = task->programContext; context != nullptr;
       context = context->next) {
    const ProgramRecord* program = context->program;
    // A context without a program is skipped, and the search goes on behind it.
    if (program == nullptr) continue;
    // The comparison is case-sensitive and stops at the size of the record's name field, so a
    // stored name that fills the field needs no terminating zero.
    if (std::strncmp(program->name, name, sizeof program->name) == 0) {
      if (found) *found = context;
      return 1;
    }
  }
  return 0;
}
