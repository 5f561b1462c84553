#pragma once
// A mail as a tree of parts: each part a header (an ordered list of fields) with its decoded
// content and, for a multipart type, its child parts. Parsed from the text a POP3 server
// gives and written back as text for sending. Input of any shape gives a result or 0/-1.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/remote/mime_coders.h"

constexpr int kMimeMaxDepth = 32;  // nested multipart levels a message may hold

class CMailHeaderField {
 public:
  std::string name;
  std::string value;    // decoded
  std::string charset;  // of the first encoded word in the value, else empty

  // Bytes consumed up to and including the field's final CRLF; 0 ends the header (the empty
  // line, or a field without a CRLF).
  int Load(const char* text, int available);
  void Store(std::string* out) const;
  // The parameter's value without its quotes, empty when missing.
  std::string GetParameter(std::string_view parameter) const;
};

class CMailHeader {
 public:
  virtual ~CMailHeader() = default;
  virtual void Clear() { fields_.clear(); }
  virtual int GetLength() const;
  virtual void Store(std::string* out) const;
  virtual int Load(const char* text, int length);

  const CMailHeaderField* FindField(std::string_view name) const;
  // Null without such a field, "" for an empty value.
  const char* GetFieldValue(std::string_view name) const;
  CMailHeaderField& AddField(std::string_view name, std::string_view value,
                             std::string_view charset = {});
  const std::vector<CMailHeaderField>& Fields() const { return fields_; }

 private:
  std::vector<CMailHeaderField> fields_;
};

class CMailPart : public CMailHeader {
 public:
  enum MediaType { kText, kImage, kAudio, kVideo, kApplication, kMultipart, kMessage, kOther };

  void Clear() override;
  void Store(std::string* out) const override;
  // Bytes consumed, or 0 or a negative value on failure.
  int Load(const char* text, int length) override;

  std::string GetParameter(std::string_view field, std::string_view parameter) const;
  std::string GetName() const { return GetParameter("Content-Type", "name"); }
  bool HasName() const { return !GetName().empty(); }
  std::string GetBoundary() const { return GetParameter("Content-Type", "boundary"); }
  int GetMediaType() const;
  std::string GetMainType() const;

  // The leaves: a multipart part gives its children's leaves in order, any other part itself.
  int CollectParts(std::vector<CMailPart*>* list);
  int GetContent(char* buffer, int max) const;
  std::string_view Content() const { return {content_.data(), static_cast<size_t>(length_)}; }
  void SetContent(std::string_view bytes);
  // Owner read and write only; a part without content succeeds without touching the file.
  bool WriteToFile(const char* path) const;

  bool AllocContent(int n);
  CMailPart* AddChildForType(std::string_view mediaType, const CMailPart* before = nullptr);
  void RemoveChild(const CMailPart* child);
  void DeleteChildren() { children_.clear(); }
  const std::vector<std::unique_ptr<CMailPart>>& Children() const { return children_; }

 private:
  int LoadAt(const char* text, int length, int depth);
  std::vector<char> content_ = std::vector<char>(1, '\0');  // always NUL-terminated
  int length_ = 0;
  std::vector<std::unique_ptr<CMailPart>> children_;
};

class CMailMessage : public CMailPart {
 public:
  ~CMailMessage() override = default;
};
