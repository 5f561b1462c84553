// Items of a command are separated by commas outside quotes. A number item is an
// expression (a quoted text counts as 0); a text item is a quoted text as written or an
// expression's value written as "%lg" writes it; a name item is its text without blanks.
#include "server/iso/block/iso_paren_command.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "server/iso/block/iso_block.h"
#include "server/iso/block/iso_parse_error.h"

namespace {

constexpr int16_t kSyntax = static_cast<int16_t>(IsoParseError::Syntax);

// A view into the line's text: it owns nothing, has no NUL of its own and is valid only as long as
// that text.
struct Item {
  const char* text = nullptr;
  int length = 0;
};

// Walks the items of the content behind the key's comma.
class Items {
 public:
  // pos is where the first item starts; a pos equal to length means that there are no items.
  Items(const char* text, int length, int pos) : text_(text), length_(length), pos_(pos) {}
  bool AtEnd() const { return pos_ >= length_; }
  // The item up to the next comma outside quotes; the cursor goes behind that comma.
  Item Next() {
    Item item{text_ + pos_, 0};
    bool quoted = false;
    // A comma inside quotes does not split: "A,B",C gives "A,B" and then C. An unclosed quote
    // takes everything to the end.
    while (pos_ < length_ && (quoted || text_[pos_] != ',')) {
      if (text_[pos_] == '"') quoted = !quoted;
      ++pos_;
      ++item.length;
    }
    // After a trailing comma the cursor is at the end, so AtEnd holds and no empty item follows.
    if (pos_ < length_) ++pos_;  // the comma
    return item;
  }
  // Passes over one character and says which.
  char Skip() { return pos_ < length_ ? text_[pos_++] : '\0'; }
  // Takes all that is left, commas included, for a caller that does its own splitting.
  Item Rest() {
    Item item{text_ + pos_, length_ - pos_};
    pos_ = length_;
    return item;
  }

 private:
  const char* text_;
  int length_;
  int pos_;
};

// Only the view shrinks; the line's text is not changed.
Item Trimmed(Item item) {
  while (item.length > 0 && IsIsoBlank(item.text[0])) {
    ++item.text;
    --item.length;
  }
  while (item.length > 0 && IsIsoBlank(item.text[item.length - 1])) --item.length;
  return item;
}

bool IsQuoted(Item item) {
  item = Trimmed(item);
  return item.length >= 1 && item.text[0] == '"';
}

bool NumberItem(const IsoLineScan& scan, Item item, double& value) {
  if (IsQuoted(item)) {
    value = 0.0;
    return true;
  }
  return EvaluateIsoText(scan, item.text, item.length, value) == IsoValueKind::Ok;
}

// Appends a text item to out; false when it cannot be read.
bool AppendTextItem(const IsoLineScan& scan, Item item, char* out, int capacity) {
  item = Trimmed(item);
  if (IsQuoted(item)) {
    // The text runs to the closing quote or to the item's end. Whatever stands behind the closing
    // quote is dropped.
    int end = 1;
    while (end < item.length && item.text[end] != '"') ++end;
    AppendIsoText(out, capacity, item.text + 1, end - 1);
    return true;
  }
  double value = 0.0;
  if (EvaluateIsoText(scan, item.text, item.length, value) != IsoValueKind::Ok) return false;
  char number[32];
  constexpr int kPrecision = 6;
  // General format with 6 significant digits writes 2.50 as 2.5 and 1234567 as 1.23457e+06,
  // whatever the locale. The longest such text is far below 32 characters, so the conversion
  // cannot run out of room.
  const auto result =
      std::to_chars(number, number + sizeof number, value, std::chars_format::general, kPrecision);
  AppendIsoText(out, capacity, number, static_cast<int>(result.ptr - number));
  return true;
}

// Appends a name item without its blanks; false when it is empty.
bool AppendNameItem(Item item, char* out, int capacity) {
  bool any = false;
  for (int i = 0; i < item.length; ++i) {
    // Blanks inside the name go too: MY PROG becomes MYPROG.
    if (IsIsoBlank(item.text[i])) continue;
    AppendIsoText(out, capacity, item.text + i, 1);
    any = true;
  }
  return any;
}

// Limits instead of wrapping: 3000000000 becomes 2147483647. The comparison is made in 64 bits,
// before the narrowing.
int32_t Int32Part(double value) {
  const int64_t n = IsoIntegerPart(value);
  if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(n);
}

// Limits in two steps, first to 32 bits and then to 16, so 40000 becomes 32767.
int16_t Int16Part(double value) {
  const int32_t n = Int32Part(value);
  if (n > std::numeric_limits<int16_t>::max()) return std::numeric_limits<int16_t>::max();
  if (n < std::numeric_limits<int16_t>::min()) return std::numeric_limits<int16_t>::min();
  return static_cast<int16_t>(n);
}

// Takes one name or two, joined again by a comma: CLS,PROG,SUB 1 gives PROG,SUB1. A third item is
// an error. The block is written only when all items are read.
int16_t Call(Items& items, IsoBlock& block) {
  char target[kIsoText2Chars] = {};
  if (items.AtEnd() || !AppendNameItem(items.Next(), target, sizeof target)) return kSyntax;
  if (!items.AtEnd()) {
    AppendIsoText(target, sizeof target, ",", 1);
    if (!AppendNameItem(items.Next(), target, sizeof target) || !items.AtEnd()) return kSyntax;
  }
  block.jumpKind = static_cast<int16_t>(IsoJumpKind::Call);
  CopyIsoText(block.text2, sizeof block.text2, target, sizeof target);
  return 0;
}

int16_t Display(const IsoLineScan& scan, Items& items, IsoBlock& block) {
  char text[kIsoText2Chars] = {};
  if (items.AtEnd()) return kSyntax;
  // The items follow each other with nothing between them: "X=",2.5 shows X=2.5. The text is
  // collected locally, so an unreadable item leaves the block as it was.
  while (!items.AtEnd()) {
    if (!AppendTextItem(scan, items.Next(), text, sizeof text)) return kSyntax;
  }
  block.messageFlag = 1;
  CopyIsoText(block.text2, sizeof block.text2, text, sizeof text);
  return 0;
}

int16_t Output(const IsoLineScan& scan, Items& items, IsoBlock& block) {
  int32_t args[6] = {};
  for (int i = 0; i < 5; ++i) {
    double value = 0.0;
    if (items.AtEnd() || !NumberItem(scan, items.Next(), value)) return kSyntax;
    args[i] = Int32Part(value);
  }
  // The character behind the fifth number's comma is passed over: a sixth number is
  // written behind '/'.
  if (items.Skip() == '/') {
    double value = 0.0;
    if (!NumberItem(scan, items.Next(), value)) return kSyntax;
    args[5] = Int32Part(value);
  }
  char text[kIsoText2Chars] = {};
  if (items.AtEnd()) return kSyntax;
  while (!items.AtEnd()) {
    if (!AppendTextItem(scan, items.Next(), text, sizeof text)) return kSyntax;
  }
  block.messageFlag = 1;
  block.outFlag = 1;
  // Copies six int32_t, so outArgs must hold at least that many.
  std::memcpy(block.outArgs, args, sizeof args);
  CopyIsoText(block.text2, sizeof block.text2, text, sizeof text);
  return 0;
}

int16_t ToolRequest(const IsoLineScan& scan, Items& items, IsoBlock& block) {
  double tool = 0.0;
  double corrector = 0.0;
  if (items.AtEnd() || !NumberItem(scan, items.Next(), tool)) return kSyntax;
  if (!NumberItem(scan, items.Next(), corrector)) return kSyntax;
  // An option that is not given keeps 0.
  double options[3] = {};  // L, I, d
  const Item rest = items.Rest();
  for (int i = 0; i < rest.length; ++i) {
    const char c = rest.text[i];
    // The letters count only as written here: l, i and D are passed over like any other character.
    const int option = c == 'L' ? 0 : c == 'I' ? 1 : c == 'd' ? 2 : -1;
    if (option < 0) continue;
    int end = i + 1;
    while (end < rest.length && rest.text[end] != ',' && !IsIsoBlank(rest.text[end])) ++end;
    // An option's value ends at a comma or blank, so its expression can contain neither. A letter
    // with nothing behind it keeps its 0.
    if (end > i + 1 &&
        EvaluateIsoText(scan, rest.text + i + 1, end - i - 1, options[option]) != IsoValueKind::Ok)
      return kSyntax;
    // The loop's ++i then lands on the separator: in L10 d8 the value ends at 3, i becomes 2, and
    // the scan goes on at the blank.
    i = end - 1;
  }
  block.hasWords = 1;
  block.words.tFlag = 1;
  block.words.tNumber = Int16Part(tool);
  block.toolCorrFlag = 1;
  block.toolCorrNumber = Int32Part(corrector);
  block.toolDataFlag = 1;
  block.toolLength = options[0];
  block.toolI = options[1];
  // The d value is halved: d8 gives a radius of 4.
  block.toolRadius = options[2] / 2.0;
  return 0;
}

int16_t OriginRequest(const IsoLineScan& scan, Items& items, IsoBlock& block) {
  double origin = 0.0;
  // Exactly one number is allowed; a further item is an error.
  if (items.AtEnd() || !NumberItem(scan, items.Next(), origin) || !items.AtEnd()) return kSyntax;
  block.hasWords = 1;
  block.words.oFlag = 1;
  block.words.oNumber = Int16Part(origin);
  return 0;
}

int16_t GoTo(const IsoLineScan& scan, Items& items, IsoBlock& block) {
  char label[kIsoText2Chars] = {};
  if (items.AtEnd() || !AppendNameItem(items.Next(), label, sizeof label)) return kSyntax;
  bool holds = true;
  if (!items.AtEnd()) {
    const Item condition = items.Next();
    if (!items.AtEnd()) return kSyntax;
    // The first of = < > splits the condition, and the operator is one character long: whatever
    // follows it belongs to the right side. A condition without an operator is an error.
    int op = 0;
    while (op < condition.length && std::strchr("=<>", condition.text[op]) == nullptr) ++op;
    if (op == condition.length) return kSyntax;
    double left = 0.0;
    double right = 0.0;
    if (EvaluateIsoText(scan, condition.text, op, left) != IsoValueKind::Ok ||
        EvaluateIsoText(scan, condition.text + op + 1, condition.length - op - 1, right) !=
            IsoValueKind::Ok)
      return kSyntax;
    const char c = condition.text[op];
    // The doubles are compared exactly, without a tolerance, so a computed value may miss an
    // equality by its last digit.
    holds = c == '=' ? left == right : c == '>' ? left > right : left < right;
  }
  // The label is stored even when the condition fails; jumpKind alone tells whether the block
  // jumps.
  CopyIsoText(block.text2, sizeof block.text2, label, sizeof label);
  if (holds) block.jumpKind = static_cast<int16_t>(IsoJumpKind::Jump);
  return 0;
}

}  // namespace

// Reads the text in parentheses at pos as a command or passes it over as a comment. The commands
// write to the block in every parse mode, as none of them asks scan.Acts().
int16_t ReadParenCommand(const IsoLineScan& scan, IsoBlock& block, int pos, int& next) {
  // The first ')' ends the command, even one inside quotes, so no item can contain one.
  int end = pos + 1;
  while (end < scan.length && scan.text[end] != ')') ++end;
  next = end < scan.length ? end + 1 : end;
  const char* content = scan.text + pos + 1;
  const int length = end - pos - 1;
  // The length limit is checked before the key, so it holds for comments as well.
  if (length < 1 || length > kIsoLabelChars) return kSyntax;

  // The key is the first three characters that are not blank, in capitals: "c l s" is CLS. The
  // fourth place stays NUL for strcmp.
  char key[4] = {};
  int keyChars = 0;
  int i = 0;
  for (; i < length && keyChars < 3; ++i) {
    if (!IsIsoBlank(content[i])) key[keyChars++] = IsoUpper(content[i]);
  }
  while (i < length && IsIsoBlank(content[i])) ++i;
  // Behind the key only a comma or the end may follow: in (DISPLAY) a P comes after DIS, so it is
  // a comment.
  if (keyChars < 3 || (i < length && content[i] != ',')) return 0;  // a comment
  // A key alone puts the cursor at the end, and each of the commands below answers that with a
  // syntax error.
  Items items(content, length, i < length ? i + 1 : length);
  if (std::strcmp(key, "CLS") == 0) return Call(items, block);
  if (std::strcmp(key, "DIS") == 0) return Display(scan, items, block);
  if (std::strcmp(key, "OUT") == 0) return Output(scan, items, block);
  if (std::strcmp(key, "RQP") == 0) return ToolRequest(scan, items, block);
  if (std::strcmp(key, "UAO") == 0) return OriginRequest(scan, items, block);
  if (std::strcmp(key, "GTO") == 0) return GoTo(scan, items, block);
  // An unknown key is a comment too, even with a comma behind it.
  return 0;
}
