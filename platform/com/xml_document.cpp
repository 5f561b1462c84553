/*
 * Hides pugixml behind plain node handles, so callers load a document, take its root, select nodes
 * by XPath and turn their text into numbers. XmlDocument owns the tree and each XmlNode is a bare
 * pointer into it, so a handle is good only until the document is loaded again or destroyed.
 * Failures come back as null nodes, empty lists, nullopt or false; XPath exceptions stop here.
 */
#include "platform/com/xml_document.h"

#include <charconv>
#include <cstring>
#include <pugixml.hpp>

namespace com {
namespace {

// The header stores a const void pointer so that it need not include pugixml; the cast only
// rebuilds pugixml's own light handle.
pugi::xml_node NodeOf(const void* p) {
  return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(p)));
}

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The texts below node in document order. A walk, not a recursion: a file may nest elements
// deeper than the stack can follow.
void AppendText(pugi::xml_node node, std::string& out) {
  pugi::xml_node at = node.first_child();
  while (at && at != node) {
    if (at.type() == pugi::node_pcdata || at.type() == pugi::node_cdata) out += at.value();
    // Only an element with children is entered. Text x, a child holding y, then text z gives
    // "xyz".
    if (at.type() == pugi::node_element && at.first_child()) {
      at = at.first_child();
      continue;
    }
    while (at != node && !at.next_sibling()) at = at.parent();
    // The climb above stops at node itself, so the siblings of node are never visited.
    if (at != node) at = at.next_sibling();
  }
}

// A whole number in the text, as a 64-bit value; nullopt when the text is not one.
std::optional<std::int64_t> TextToNumber(std::string_view text, bool* hex) {
  text = Trim(text);
  *hex = false;
  int base = 10;
  // A bare "0x" is too short for this branch and fails below as a decimal.
  if (text.size() > 2 && (text.substr(0, 2) == "#x" || text.substr(0, 2) == "0x")) {
    text.remove_prefix(2);
    base = 16;
    *hex = true;
  }
  bool negative = false;
  // from_chars takes no sign for an unsigned value, so the one sign is removed here; "--5" and
  // "0x-1" are refused.
  if (base == 10 && !text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The 16 characters are counted without prefix and sign but with leading zeros. Sixteen digits
  // of either base fit in 64 bits.
  if (text.empty() || text.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // Anything left after the digits refuses the whole text: "12a" and "1.5" do not convert.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // Keeps the negation below from overflowing and lets TextToI4 narrow a hexadecimal value to 32
  // bits without loss.
  if (value > 0xFFFFFFFFull) return std::nullopt;
  return negative ? -static_cast<std::int64_t>(value) : static_cast<std::int64_t>(value);
}

}  // namespace

// The path as a C string, on the stack for the short paths the readers use.
class PathText {
 public:
  explicit PathText(std::string_view path) {
    // Strictly less, to leave room for the terminator: 95 characters fit, 96 go to the string.
    if (path.size() < sizeof buffer_) {
      std::memcpy(buffer_, path.data(), path.size());
      buffer_[path.size()] = '\0';
      text_ = buffer_;
    } else {
      long_.assign(path);
      text_ = long_.c_str();
    }
  }
  const char* c_str() const { return text_; }

 private:
  char buffer_[96];
  std::string long_;
  // Points into this object, so it lasts only as long as the object does.
  const char* text_;
};

XmlNode XmlNode::SelectSingle(std::string_view path) const {
  if (!node_) return {};
  try {
    const pugi::xpath_node hit = NodeOf(node_).select_node(PathText(path).c_str());
    // A path that selects an attribute has no node here and gives null.
    return hit.node() ? XmlNode(hit.node().internal_object()) : XmlNode();
  } catch (const pugi::xpath_exception&) {
    return {};
  }
}

std::vector<XmlNode> XmlNode::SelectList(std::string_view path) const {
  std::vector<XmlNode> nodes;
  if (!node_) return nodes;
  try {
    pugi::xpath_node_set set = NodeOf(node_).select_nodes(PathText(path).c_str());
    // pugixml does not promise document order for a node set until it is sorted.
    set.sort();
    for (const pugi::xpath_node& hit : set) {
      if (hit.node()) nodes.push_back(XmlNode(hit.node().internal_object()));
    }
  } catch (const pugi::xpath_exception&) {
    nodes.clear();
  }
  return nodes;
}

std::string XmlNode::Text() const {
  if (!node_) return {};
  std::string text;
  AppendText(NodeOf(node_), text);
  // Trim returns a view into the local string, so the result is copied before that string goes.
  return std::string(Trim(text));
}

struct XmlDocument::Impl {
  pugi::xml_document doc;
};

XmlDocument::XmlDocument() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
XmlDocument::~XmlDocument() = default;

namespace {
// The parser expands only the five predefined entities and never reads a DTD or an outside
// file, so a document cannot make the reader fetch anything.
constexpr unsigned kParseOptions = pugi::parse_default;

bool Report(const pugi::xml_parse_result& result, std::string* error) {
  if (result) return true;
  if (error) {
    *error = std::string(result.description()) + " at byte " + std::to_string(result.offset);
  }
  return false;
}
}  // namespace

bool XmlDocument::LoadFile(const std::string& hostPath, std::string* error) {
  // Nodes taken from the previous tree dangle from here on, even when the new load fails.
  impl_->doc.reset();
  if (Report(impl_->doc.load_file(hostPath.c_str(), kParseOptions), error)) return true;
  impl_->doc.reset();  // nothing half-read stays
  return false;
}

bool XmlDocument::LoadText(std::string_view text, std::string* error) {
  impl_->doc.reset();
  // load_buffer works on its own copy, so text need not outlive the call.
  if (Report(impl_->doc.load_buffer(text.data(), text.size(), kParseOptions), error)) return true;
  impl_->doc.reset();
  return false;
}

XmlNode XmlDocument::DocumentElement() const {
  const pugi::xml_node element = impl_->doc.document_element();
  return element ? XmlNode(element.internal_object()) : XmlNode();
}

std::optional<std::int32_t> TextToI4(std::string_view text) {
  bool hex = false;
  const std::optional<std::int64_t> value = TextToNumber(text, &hex);
  if (!value) return std::nullopt;
  // Hexadecimal is a bit pattern: "0xFFFFFFFF" becomes -1, while decimal "4294967295" is refused
  // below.
  if (hex) return static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
  if (*value < INT32_MIN || *value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(*value);
}

std::optional<std::uint8_t> TextToUI1(std::string_view text) {
  bool hex = false;
  const std::optional<std::int64_t> value = TextToNumber(text, &hex);
  // Hexadecimal gets no bit-pattern reading here: "0xFF" is 255, "-1" and "256" are refused.
  if (!value || *value < 0 || *value > 0xFF) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}

std::optional<std::uint16_t> TextToUI2(std::string_view text) {
  bool hex = false;
  const std::optional<std::int64_t> value = TextToNumber(text, &hex);
  if (!value || *value < 0 || *value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace com
