#pragma once
// The document reader the network descriptions are read with: a local XML file, nodes picked
// by relative XPath on a context node in document order, a node's text, and the number
// conversions of the automation variant (text to I4, UI1, UI2).
//
// Only local files are read: no DTD is processed and no external entity is fetched.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace com {

class XmlNode {
 public:
  XmlNode() = default;

  bool IsNull() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The first node the path selects from this one, in document order; null when none (or
  // the path does not compile).
  XmlNode SelectSingle(std::string_view path) const;
  // Every node the path selects, in document order; empty when none.
  std::vector<XmlNode> SelectList(std::string_view path) const;
  // The string value (all text below, CDATA included), trimmed at both ends.
  std::string Text() const;

 private:
  friend class XmlDocument;
  explicit XmlNode(const void* node) : node_(node) {}
  const void* node_ = nullptr;  // a pugi::xml_node_struct of the owning document
};

class XmlDocument {
 public:
  XmlDocument();
  ~XmlDocument();
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // False with a reason when the file is missing or not well formed.
  bool LoadFile(const std::string& hostPath, std::string* error = nullptr);
  bool LoadText(std::string_view text, std::string* error = nullptr);
  // Null before a load and for a document without an element.
  XmlNode DocumentElement() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The variant conversions of a node's text: trimmed decimal with an optional sign, or
// hexadecimal written "#x..." or "0x..."; nothing else converts (no fraction, no separators).
// I4 takes -2^31 .. 2^31-1 in decimal and up to 0xFFFFFFFF in hexadecimal (its bit pattern).
std::optional<std::int32_t> TextToI4(std::string_view text);
std::optional<std::uint8_t> TextToUI1(std::string_view text);
std::optional<std::uint16_t> TextToUI2(std::string_view text);

}  // namespace com
