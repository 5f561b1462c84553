#pragma once
// The block loop that the four element readers of sistema.txt share, and the table-driven
// application of a key line to a record field.
//
// A block is what follows an element header, up to its "}":
//
//   header ─► [comment lines] ─► "{" ─► key lines ... ─► "}"      stored by the reader
//                                 │                       │
//                                 └─ a further "{" drops the record begun, starts afresh
//
// The block ends unfinished, and its record is dropped and logged, on end of file, on a
// line that holds nothing (a blank or a section line), and on the next element's header,
// which is handed back to the file loop. Key lines before the "{" and keys the reader does
// not know are ignored; "/*" ... "*/" comments work as in the file loop.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "server/config/config_line.h"
#include "server/records/pool_memory.h"

// One element reader's side of the block loop.
class ElementBlock {
 public:
  virtual ~ElementBlock() = default;
  // "{": a fresh zero-filled record with the reader's defaults, replacing any begun.
  virtual void Begin() = 0;
  // A key line after the "{".
  virtual void ApplyKey(const ConfigLine& line) = 0;
  // "}": stores the record (the table then owns it) or frees it; 1 when stored. Logs why
  // an element is not stored.
  virtual int16_t Store() = 0;
  // Frees the record begun, if any.
  virtual void Discard() = 0;
};

// An ElementBlock that builds one record of type Record (a zeroed block of AllocateBlock).
template <typename Record>
class RecordBlock : public ElementBlock {
 public:
  ~RecordBlock() override { Free(); }
  void Discard() override { Free(); }

 protected:
  // A fresh zero-filled record in place of any begun.
  Record* Fresh() {
    Free();
    record_ = static_cast<Record*>(AllocateBlock(sizeof(Record)));
    return record_;
  }
  // Hands the record over (to its table); the block holds none afterwards.
  Record* Take() {
    Record* record = record_;
    record_ = nullptr;
    return record;
  }

  Record* record_ = nullptr;

 private:
  void Free() {
    ReleaseBlock(record_);
    record_ = nullptr;
  }
};

// Runs the loop over the lines after a header. label names the element in the log
// ("axis \"X\"").
int16_t RunBlockLoop(ConfigFile& file, ElementBlock& block, std::string_view label);

// Logs once, with the element's label, why an element (or one of its keys) was refused.
// While a file is being read (ConfigFileBeingRead) the text begins with its path and the
// number of the line just read: "<path>, line 12: axis \"X\": ...".
void LogElementProblem(std::string_view label, std::string_view problem);

// Names the file whose lines LogElementProblem reports, for its lifetime (nested uses
// restore the outer file). Only the thread that reads the configuration sees it.
class ConfigFileBeingRead {
 public:
  explicit ConfigFileBeingRead(const ConfigFile& file);
  ~ConfigFileBeingRead();
  ConfigFileBeingRead(const ConfigFileBeingRead&) = delete;
  ConfigFileBeingRead& operator=(const ConfigFileBeingRead&) = delete;

 private:
  const ConfigFile* outer_;
};
// "axis \"X\"", as the log names an element.
std::string ElementLabel(std::string_view kind, std::string_view name);

// How a key line's value goes into a record field.
enum class FieldType : uint8_t {
  CutText,    // description or kind text: cut to the field
  Text,       // a name or label: refused (key ignored, logged) when it does not fit
  UpperText,  // a program name: upper-cased, refused when it does not fit
  Int16,      // low 16 bits of the integer value
  Int32,      // the integer value
  Float,      // the real value, saturated to the float range
  Double,     // the real value
  Port16,     // a switch port resolved by the field's resolver, low 16 bits
  Port32,     // a switch port resolved by the field's resolver
};

using PortResolver = int32_t (*)(const ConfigLine&);

constexpr int16_t kNoFlagField = -1;

// One key of a reader: where its value goes. flagOffset names an int16 field set to 1 when
// the key is stored (the error-task and point-task flags), or kNoFlagField.
struct KeyField {
  const char* key;  // upper-case key of sistema.txt
  FieldType type;
  uint16_t offset;
  uint16_t size;
  PortResolver resolver = nullptr;
  int16_t flagOffset = kNoFlagField;
};

// Every field lies inside the record and its size fits its type.
constexpr bool KeyFieldsAreSane(std::span<const KeyField> fields, size_t recordSize) {
  for (const KeyField& f : fields) {
    if (f.key == nullptr || static_cast<size_t>(f.offset) + f.size > recordSize) return false;
    if (f.flagOffset != kNoFlagField && static_cast<size_t>(f.flagOffset) + 2 > recordSize)
      return false;
    switch (f.type) {
      case FieldType::CutText:
      case FieldType::Text:
      case FieldType::UpperText:
        if (f.size < 2) return false;
        break;
      case FieldType::Int16:
        if (f.size != 2) return false;
        break;
      case FieldType::Int32:
        if (f.size != 4) return false;
        break;
      case FieldType::Float:
        if (f.size != 4) return false;
        break;
      case FieldType::Double:
        if (f.size != 8) return false;
        break;
      case FieldType::Port16:
        if (f.size != 2) return false;
        break;
      case FieldType::Port32:
        if (f.size != 4) return false;
        break;
    }
  }
  return true;
}

enum class KeyApplied {
  NoSuchKey,  // not among the fields
  Stored,
  Refused,  // a text that does not fit its field (logged)
};

// Applies line to the record through the field of its key.
KeyApplied ApplyKeyField(std::span<const KeyField> fields, void* record, const ConfigLine& line,
                         std::string_view label);

// A header's name that does not fit its field drops the element (logged): false then.
bool HeaderNameFits(std::string_view label, std::string_view name, size_t fieldSize);

// Copies a name into a fixed field; false (field unchanged) when it does not fit.
bool CopyNameField(char* field, size_t size, std::string_view name);

// The machine-group keys of axes and spindles: the low 16 bits of the value; a group not 0
// sets the mask to 1 << ((group - 1) mod 32), a group 0 leaves the mask as it was.
void ApplyMachineGroup(const ConfigLine& line, int16_t& group, uint32_t& mask);

// Table rows for a member of Record: a plain field, a switch port with its resolver, and a
// field that also sets an int16 flag member when stored.
#define KEY_FIELD(Record, key, type, member)                               \
  KeyField {                                                               \
    key, FieldType::type, static_cast<uint16_t>(offsetof(Record, member)), \
        static_cast<uint16_t>(sizeof(Record::member))                      \
  }
#define PORT_FIELD(Record, key, type, member, resolver)                    \
  KeyField {                                                               \
    key, FieldType::type, static_cast<uint16_t>(offsetof(Record, member)), \
        static_cast<uint16_t>(sizeof(Record::member)), resolver            \
  }
#define FLAGGED_FIELD(Record, key, type, member, flag)                     \
  KeyField {                                                               \
    key, FieldType::type, static_cast<uint16_t>(offsetof(Record, member)), \
        static_cast<uint16_t>(sizeof(Record::member)), nullptr,            \
        static_cast<int16_t>(offsetof(Record, flag))                       \
  }
