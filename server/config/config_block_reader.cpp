/*
 * Reads the body of one element's block and writes its key lines into a record. RunBlockLoop
 * classifies each line and calls the ElementBlock it was given, which decides what beginning,
 * filling and storing mean. Blocks can pass key lines to ApplyKeyField, which looks the key up in
 * a table and copies the converted value to the row's offset. Problems are logged with the path
 * and line of the file being read, known through a per-thread pointer that the loop sets while it
 * runs.
 */
#include "server/config/config_block_reader.h"

#include <cfloat>
#include <cmath>
#include <cstring>

#include "platform/win32/text.h"
#include "server/records/event_log.h"

namespace {

// Not owned, and null while no ConfigFileBeingRead lives on this thread.
thread_local const ConfigFile* t_fileBeingRead = nullptr;

// A header kind missing here would be skipped as an ignored line, and its keys would go to the
// block still open.
bool IsHeader(ConfigLineKind kind) {
  return kind == ConfigLineKind::AxisHeader || kind == ConfigLineKind::VirtualAxesHeader ||
         kind == ConfigLineKind::IoPointHeader || kind == ConfigLineKind::SpindleHeader;
}

// Ends the block unfinished: the record begun goes, the element is logged.
int16_t DropUnfinished(ElementBlock& block, std::string_view label, std::string_view why) {
  // Also reached before any "{", so Discard must cope with having no record.
  block.Discard();
  LogElementProblem(label, why);
  return 0;
}

// Keeps the low 16 bits instead of clamping: 70000 becomes 4464 and 65535 becomes -1.
int16_t LowBits16(int32_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

// Converting a double beyond the float range is undefined, so 1e39 and infinity become FLT_MAX;
// NaN passes through.
float SaturatedFloat(double value) {
  if (std::isnan(value)) return static_cast<float>(value);
  if (value > FLT_MAX) return FLT_MAX;
  if (value < -FLT_MAX) return -FLT_MAX;
  return static_cast<float>(value);
}

const KeyField* FindKeyField(std::span<const KeyField> fields, std::string_view key) {
  for (const KeyField& field : fields) {
    if (key == field.key) return &field;
  }
  return nullptr;
}

// The resolver gets the whole line, not just its number; a row without one stores the integer as
// read.
int32_t ResolveWith(const KeyField& field, const ConfigLine& line) {
  return field.resolver != nullptr ? field.resolver(line) : line.integerValue;
}

// Copies exactly sizeof(T) bytes, so T must match the field's width or its neighbours are
// overwritten.
template <typename T>
void StoreAt(void* record, uint16_t offset, T value) {
  std::memcpy(static_cast<char*>(record) + offset, &value, sizeof value);
}

// CutText reports success at any length. Text and UpperText are refused when too long, and the
// field keeps what it held.
bool StoreTextField(const KeyField& field, void* record, const ConfigLine& line,
                    std::string_view label) {
  char* target = static_cast<char*>(record) + field.offset;
  std::string value(line.text);
  if (field.type == FieldType::CutText) {
    win32::CopyText(target, field.size, value);
    return true;
  }
  if (field.type == FieldType::UpperText) value = win32::ToUpperAscii(value);
  if (CopyNameField(target, field.size, value)) return true;
  LogElementProblem(label, std::string("key ") + field.key + " ignored: \"" + value +
                               "\" is longer than " + std::to_string(field.size - 1) +
                               " characters");
  return false;
}

}  // namespace

int16_t RunBlockLoop(ConfigFile& file, ElementBlock& block, std::string_view label) {
  // Restores the former file on every return path, and lets messages logged inside ApplyKey or
  // Store name the line.
  const ConfigFileBeingRead reading(file);
  char text[kConfigLineBytes];
  ConfigLine line;
  bool begun = false;
  bool inComment = false;
  for (;;) {
    if (ReadConfigLine(text, file) == 0) {
      return DropUnfinished(block, label, "the file ends before its \"}\"");
    }
    // Tested ahead of the comment state, so such a line ends the block inside a comment too.
    if (ClassifyConfigLine(text, line) == 0) {
      return DropUnfinished(block, label, "a blank or section line stands before its \"}\"");
    }
    // Braces, keys and headers inside a comment have no effect.
    if (inComment) {
      if (line.kind == ConfigLineKind::CommentClose) inComment = false;
      continue;
    }
    switch (line.kind) {
      case ConfigLineKind::CommentOpen:
        inComment = true;
        break;
      case ConfigLineKind::BlockOpen:
        block.Begin();
        begun = true;
        break;
      case ConfigLineKind::KeyLine:
        // Before "{" there is no record to fill, so the key is passed over.
        if (begun) block.ApplyKey(line);
        break;
      case ConfigLineKind::BlockClose:
        if (!begun) return DropUnfinished(block, label, "its block has no \"{\"");
        return block.Store();
      default:
        if (IsHeader(line.kind)) {
          // The next element starts here: it is read by the file loop, not under this name.
          file.UnreadLine(text);
          return DropUnfinished(block, label, "the next element's header stands before its \"}\"");
        }
        break;  // ignored lines and stray "*/"
    }
  }
}

void LogElementProblem(std::string_view label, std::string_view problem) {
  std::string text;
  if (t_fileBeingRead != nullptr) {
    text = t_fileBeingRead->Path() + ", line " + std::to_string(t_fileBeingRead->LineNumber());
  } else {
    text = "sistema.txt";
  }
  text += ": ";
  text += label;
  text += ": ";
  text += problem;
  LogConfigurationEvent(text);
}

// Keeps the outer pointer, so nested readings unwind in order.
ConfigFileBeingRead::ConfigFileBeingRead(const ConfigFile& file) : outer_(t_fileBeingRead) {
  t_fileBeingRead = &file;
}

ConfigFileBeingRead::~ConfigFileBeingRead() { t_fileBeingRead = outer_; }

std::string ElementLabel(std::string_view kind, std::string_view name) {
  std::string label(kind);
  label += " \"";
  label += name;
  label += "\"";
  return label;
}

bool HeaderNameFits(std::string_view label, std::string_view name, size_t fieldSize) {
  // The size is tested first because 0 - 1 would wrap to a huge unsigned limit.
  if (fieldSize > 0 && name.size() <= fieldSize - 1) return true;
  LogElementProblem(
      label, "dropped: the name is longer than " + std::to_string(fieldSize - 1) + " characters");
  return false;
}

// One byte is kept for the terminator: a 16-byte field takes 15 characters. On false the field is
// untouched.
bool CopyNameField(char* field, size_t size, std::string_view name) {
  if (size == 0 || name.size() > size - 1) return false;
  win32::CopyText(field, size, name);
  return true;
}

KeyApplied ApplyKeyField(std::span<const KeyField> fields, void* record, const ConfigLine& line,
                         std::string_view label) {
  const KeyField* field = FindKeyField(fields, line.key);
  if (field == nullptr) return KeyApplied::NoSuchKey;
  switch (field->type) {
    case FieldType::CutText:
    case FieldType::Text:
    case FieldType::UpperText:
      // Returns ahead of the flag below, so a refused text does not mark its field as set.
      if (!StoreTextField(*field, record, line, label)) return KeyApplied::Refused;
      break;
    case FieldType::Int16:
      StoreAt(record, field->offset, LowBits16(line.integerValue));
      break;
    case FieldType::Int32:
      StoreAt(record, field->offset, line.integerValue);
      break;
    case FieldType::Float:
      StoreAt(record, field->offset, SaturatedFloat(line.realValue));
      break;
    case FieldType::Double:
      StoreAt(record, field->offset, line.realValue);
      break;
    case FieldType::Port16:
      StoreAt(record, field->offset, LowBits16(ResolveWith(*field, line)));
      break;
    case FieldType::Port32:
      StoreAt(record, field->offset, ResolveWith(*field, line));
      break;
  }
  // The flag is written as an int16_t, so a flag field must have that width.
  if (field->flagOffset != kNoFlagField) {
    StoreAt(record, static_cast<uint16_t>(field->flagOffset), int16_t{1});
  }
  return KeyApplied::Stored;
}

void ApplyMachineGroup(const ConfigLine& line, int16_t& group, uint32_t& mask) {
  group = LowBits16(line.integerValue);
  // Group 1 gives mask 1 and group 3 gives 4. The & 31 keeps the shift within 0 to 31, so 33
  // shares the bit of 1. Group 0 leaves the mask as it was.
  if (group != 0) mask = 1u << ((static_cast<int32_t>(group) - 1) & 31);
}
