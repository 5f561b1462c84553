/*
 * Turns mail text into a tree of parts and writes such a tree back as text. LoadAt reads a part's
 * header, decodes the body up to the first boundary delimiter into content_, then runs itself on
 * the stretch after each delimiter to build the children. Store goes the other way: header,
 * encoded content, then the children between delimiters. Field values and content are kept
 * decoded; coders chosen by field name or by Content-Transfer-Encoding convert them on the way in
 * and out. The Content-Type field steers the tree, since the media type and the boundary are both
 * taken from its value.
 */
#include "server/remote/mime_message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace {

// The casts to unsigned char are needed because tolower is undefined for negative char values,
// which bytes above 127 may give.
bool StartsNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  return true;
}

// Position of the CRLF at or after from, npos without one.
size_t FindCrLf(std::string_view text, size_t from) { return text.find("\r\n", from); }

// The order must match CMailPart::MediaType: GetMediaType returns the index found here as the enum
// value.
constexpr std::array<std::string_view, 7> kMediaTypes = {
    "text", "image", "audio", "video", "application", "multipart", "message"};

}  // namespace

int CMailHeaderField::Load(const char* text, int available) {
  name.clear();
  value.clear();
  charset.clear();
  if (available <= 0) return 0;
  std::string_view t(text, static_cast<size_t>(available));
  size_t pos = 0;
  // Lines that begin with white space belong to no field; a CR there is the empty line.
  while (pos < t.size() && mime::IsWhite(static_cast<unsigned char>(t[pos]))) {
    if (t[pos] == '\r') return 0;
    size_t end = FindCrLf(t, pos);
    if (end == t.npos) return 0;
    pos = end + 2;
  }
  if (pos >= t.size()) return 0;
  size_t lineEnd = FindCrLf(t, pos);
  if (lineEnd == t.npos) return 0;
  // The colon is looked for on this line only: a header of many lines without one stays linear.
  size_t colon = t.substr(0, lineEnd).find(':', pos);
  // A line without a colon still makes a field: its name stays empty and the whole line is the
  // value.
  size_t valueStart = pos;
  if (colon != t.npos) {
    name = t.substr(pos, colon - pos);
    valueStart = colon + 1;
    while (valueStart < lineEnd && (t[valueStart] == ' ' || t[valueStart] == '\t')) ++valueStart;
  }
  // Folded lines are part of the raw value.
  size_t end = lineEnd;
  // For "Subject: a", CRLF, " b", CRLF, "To: x", CRLF, the first line ends at 10. Position 12 is a
  // blank, so end moves to 14; position 16 is 'T' and stops the loop. The raw value is the 5 bytes
  // from 9 to 13, and 16 bytes are consumed.
  while (end + 2 < t.size() && (t[end + 2] == ' ' || t[end + 2] == '\t')) {
    end = FindCrLf(t, end + 2);
    // A folded line without its CRLF makes the whole field fail, just as an unfinished first line
    // does.
    if (end == t.npos) return 0;
  }
  std::unique_ptr<HeaderFieldCoder> coder = FindFieldCoder(name);
  coder->SetInput(t.data() + valueStart, static_cast<int>(end - valueStart));
  value = coder->Decoded();
  charset = coder->Charset();
  return static_cast<int>(end + 2);
}

// The charset goes to the coder before the text is encoded, so that the value can go out in the
// charset it was loaded or added with.
void CMailHeaderField::Store(std::string* out) const {
  std::unique_ptr<HeaderFieldCoder> coder = FindFieldCoder(name);
  coder->SetCharset(charset);
  coder->SetInput(value.data(), static_cast<int>(value.size()));
  *out += name;
  *out += ": ";
  *out += coder->Encoded();
  *out += "\r\n";
}

// Walks the "name=value" pairs after the first ';'. In multipart/mixed; boundary="a;b" the closing
// quote is found first, so the ';' inside belongs to the value and the result is a;b.
std::string CMailHeaderField::GetParameter(std::string_view parameter) const {
  std::string_view v = value;
  size_t pos = v.find(';');
  if (pos == v.npos) return {};
  ++pos;
  while (pos < v.size()) {
    while (pos < v.size() && (mime::IsWhite(static_cast<unsigned char>(v[pos])) || v[pos] == ';'))
      ++pos;
    size_t equals = v.find('=', pos);
    if (equals == v.npos) return {};
    std::string_view candidate = v.substr(pos, equals - pos);
    size_t valueStart = equals + 1;
    size_t valueEnd = valueStart;
    // An opening quote without a closing one leaves close at npos; the value is then read as
    // unquoted and loses its quote further down.
    size_t close =
        valueStart < v.size() && v[valueStart] == '"' ? v.find('"', valueStart + 1) : v.npos;
    if (close != v.npos) {
      valueEnd = close + 1;
    } else {
      // Unquoted values run to white space or ';' ("report.txt", "iso-8859-1").
      while (valueEnd < v.size() && v[valueEnd] != ';' &&
             !mime::IsWhite(static_cast<unsigned char>(v[valueEnd])) &&
             (mime::CharClass(static_cast<unsigned char>(v[valueEnd])) & mime::kControl) == 0)
        ++valueEnd;
    }
    // The name must match in full, though white space may stand before the '=': "name =x" answers
    // to "name", while "name2=x" does not.
    if (StartsNoCase(candidate, parameter) &&
        (candidate.size() == parameter.size() ||
         mime::IsWhite(static_cast<unsigned char>(candidate[parameter.size()])))) {
      std::string_view result = v.substr(valueStart, valueEnd - valueStart);
      if (!result.empty() && result.front() == '"') result.remove_prefix(1);
      if (!result.empty() && result.back() == '"') result.remove_suffix(1);
      return std::string(result);
    }
    pos = std::max(valueEnd, valueStart);
  }
  return {};
}

// Store is virtual, so for a CMailPart this is the length of the whole part with content and
// children. The text is built anew on every call.
int CMailHeader::GetLength() const {
  std::string text;
  Store(&text);
  return static_cast<int>(text.size());
}

void CMailHeader::Store(std::string* out) const {
  for (const CMailHeaderField& field : fields_) field.Store(out);
  *out += "\r\n";
}

int CMailHeader::Load(const char* text, int length) {
  fields_.clear();
  int pos = 0;
  while (pos < length && text[pos] != '\r') {
    CMailHeaderField field;
    int n = field.Load(text + pos, length - pos);
    // One field that cannot be read fails the whole header; the fields before it stay in the list.
    if (n < 1) return n;
    fields_.push_back(std::move(field));
    pos += n;
  }
  // The empty line; a text that ends with the last field has none to count.
  return std::min(pos + 2, length);
}

// Equal sizes turn the prefix test into a comparison of whole names without regard to case. Of
// several fields with one name the first is found.
const CMailHeaderField* CMailHeader::FindField(std::string_view name) const {
  for (const CMailHeaderField& field : fields_)
    if (field.name.size() == name.size() && StartsNoCase(field.name, name)) return &field;
  return nullptr;
}

const char* CMailHeader::GetFieldValue(std::string_view name) const {
  const CMailHeaderField* field = FindField(name);
  return field == nullptr ? nullptr : field->value.c_str();
}

// The reference points into the vector, so it holds only until the next field is added or the
// fields are cleared.
CMailHeaderField& CMailHeader::AddField(std::string_view name, std::string_view value,
                                        std::string_view charset) {
  CMailHeaderField& field = fields_.emplace_back();
  field.name = name;
  field.value = value;
  field.charset = charset;
  return field;
}

void CMailPart::Clear() {
  CMailHeader::Clear();
  content_.assign(1, '\0');
  length_ = 0;
  children_.clear();
}

// The boundary comes from the Content-Type field as it stands, so a part with children needs one
// set there before it is stored. The CRLF in front of each delimiter belongs to the delimiter, and
// LoadAt likewise leaves it out of the content.
void CMailPart::Store(std::string* out) const {
  CMailHeader::Store(out);
  const char* encoding = GetFieldValue("Content-Transfer-Encoding");
  std::unique_ptr<MimeCoder> coder = FindTransferCoder(encoding == nullptr ? "" : encoding);
  coder->SetInput(content_.data(), length_);
  *out += coder->Encoded();
  if (children_.empty()) return;
  std::string boundary = GetBoundary();
  for (const auto& child : children_) {
    *out += "\r\n--" + boundary + "\r\n";
    child->Store(out);
  }
  *out += "\r\n--" + boundary + "--\r\n";
}

int CMailPart::Load(const char* text, int length) { return LoadAt(text, length, 0); }

int CMailPart::LoadAt(const char* text, int length, int depth) {
  if (text == nullptr || length <= 0) return 0;
  int headerLength = CMailHeader::Load(text, length);
  if (headerLength < 1) return headerLength;
  content_.assign(1, '\0');
  length_ = 0;
  children_.clear();
  std::string_view t(text, static_cast<size_t>(length));
  std::string boundary = GetMediaType() == kMultipart ? GetBoundary() : std::string();
  std::string delimiter = "\r\n--" + boundary;
  size_t first = t.npos;
  if (!boundary.empty()) {
    // The depth limit bounds the recursion on nested input. The -1 passes up through every level,
    // so the whole load fails.
    if (depth >= kMimeMaxDepth) return -1;
    // From two characters before the body, so that a body which begins with "--B" is found.
    first = t.find(delimiter, static_cast<size_t>(std::max(headerLength - 2, 0)));
  }
  size_t bodyStart = static_cast<size_t>(headerLength);
  // A delimiter that begins with the header's last CRLF lies before the body; max then makes the
  // content empty instead of negative in length.
  size_t contentEnd = first == t.npos ? t.size() : std::max(first, bodyStart);
  if (contentEnd > bodyStart) {
    const char* encoding = GetFieldValue("Content-Transfer-Encoding");
    std::unique_ptr<MimeCoder> coder = FindTransferCoder(encoding == nullptr ? "" : encoding);
    coder->SetInput(text + bodyStart, static_cast<int>(contentEnd - bodyStart));
    // AllocContent adds one byte to the bound, which leaves room for the NUL even when the decoder
    // fills the bound.
    int bound = coder->DecodedLength() + 4;
    if (!AllocContent(bound)) return -1;
    length_ =
        std::min(coder->Decode(content_.data(), bound), static_cast<int>(contentEnd - bodyStart));
    content_[static_cast<size_t>(length_)] = '\0';
  }
  if (first == t.npos) return length;
  size_t at = first;
  while (true) {
    size_t after = at + delimiter.size();
    // Two hyphens right after the delimiter close the multipart. The count returned ends with that
    // line, so text after it is not consumed.
    if (t.substr(after, 2) == "--") {
      size_t lineEnd = FindCrLf(t, after);
      return lineEnd == t.npos ? length : static_cast<int>(lineEnd + 2);
    }
    size_t lineEnd = FindCrLf(t, after);
    if (lineEnd == t.npos) return length;
    size_t childStart = lineEnd + 2;
    size_t next = t.find(delimiter, childStart);
    // Without a further delimiter the last child takes the rest of the text, so a message cut
    // short still gives its parts.
    size_t childEnd = next == t.npos ? t.size() : next;
    // The child's header once, for its main type.
    CMailHeader probe;
    probe.Load(text + childStart, static_cast<int>(childEnd - childStart));
    const char* type = probe.GetFieldValue("Content-Type");
    std::string_view main = type == nullptr ? "text" : std::string_view(type);
    main = main.substr(0, main.find('/'));
    std::unique_ptr<CMailPart> child = CreatePartForType(main);
    int r = child->LoadAt(text + childStart, static_cast<int>(childEnd - childStart), depth + 1);
    // Only a negative result stops the load; a child that gives 0, such as an empty stretch, is
    // still added to the tree.
    if (r < 0) return r;
    children_.push_back(std::move(child));
    if (next == t.npos) return length;
    at = next;
  }
}

std::string CMailPart::GetParameter(std::string_view field, std::string_view parameter) const {
  const CMailHeaderField* f = FindField(field);
  return f == nullptr ? std::string() : f->GetParameter(parameter);
}

// A missing Content-Type counts as text. Only the start of the value is compared, so "IMAGE/png"
// gives kImage.
int CMailPart::GetMediaType() const {
  const char* type = GetFieldValue("Content-Type");
  if (type == nullptr) return kText;
  for (size_t i = 0; i < kMediaTypes.size(); ++i)
    if (StartsNoCase(type, kMediaTypes[i])) return static_cast<int>(i);
  return kOther;
}

std::string CMailPart::GetMainType() const {
  const char* type = GetFieldValue("Content-Type");
  if (type == nullptr) return "text";
  std::string_view v(type);
  return std::string(v.substr(0, v.find('/')));
}

// The pointers stay owned by the tree and end with it. A multipart part without children adds
// nothing and counts 0.
int CMailPart::CollectParts(std::vector<CMailPart*>* list) {
  if (GetMediaType() != kMultipart) {
    list->push_back(this);
    return 1;
  }
  int count = 0;
  for (const auto& child : children_) count += child->CollectParts(list);
  return count;
}

// Copies at most max bytes and adds no NUL; a negative max copies nothing.
int CMailPart::GetContent(char* buffer, int max) const {
  int n = std::clamp(max, 0, length_);
  if (n > 0) std::memcpy(buffer, content_.data(), static_cast<size_t>(n));
  return n;
}

void CMailPart::SetContent(std::string_view bytes) {
  content_.assign(bytes.begin(), bytes.end());
  content_.push_back('\0');
  length_ = static_cast<int>(bytes.size());
}

// The buffer is filled with NULs and length_ becomes 0, so the caller sets the length after
// writing. When memory runs out the part is left empty but still terminated.
bool CMailPart::AllocContent(int n) {
  if (n < 0) return false;
  try {
    content_.assign(static_cast<size_t>(n) + 1, '\0');
  } catch (const std::bad_alloc&) {
    content_.assign(1, '\0');
    length_ = 0;
    return false;
  }
  length_ = 0;
  return true;
}

bool CMailPart::WriteToFile(const char* path) const {
  if (length_ == 0) return true;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A file that existed keeps its mode from open; it is narrowed to the owner as well.
  bool ok = ::fchmod(fd, 0600) == 0;
  for (int done = 0; ok && done < length_;) {
    // A short write is no failure: done advances by what was taken and the loop goes on from
    // there.
    ssize_t n =
        ::write(fd, content_.data() + done, static_cast<size_t>(std::min(512, length_ - done)));
    if (n <= 0)
      ok = false;
    else
      done += static_cast<int>(n);
  }
  // close stands first so that the descriptor is released after a failed write too. The file
  // itself then remains, possibly incomplete.
  return ::close(fd) == 0 && ok;
}

// A before that is not among the children, the default null included, leaves find_if at the end,
// so the new part is appended. The tree owns the part returned.
CMailPart* CMailPart::AddChildForType(std::string_view mediaType, const CMailPart* before) {
  auto it = std::find_if(children_.begin(), children_.end(),
                         [&](const auto& c) { return c.get() == before; });
  return children_.insert(it, CreatePartForType(mediaType))->get();
}

// Destroys the child with everything below it, so pointers to those parts, as from CollectParts,
// must not be used afterwards.
void CMailPart::RemoveChild(const CMailPart* child) {
  std::erase_if(children_, [&](const auto& c) { return c.get() == child; });
}
