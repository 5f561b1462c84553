/*
 * Serves strings, dialog texts, pictures, icons and cursors by number out of a folder in Qt's
 * resource system. A lookup tries the module's own root first and then asks the module it
 * translates, so a language file may be partial. Text tables are parsed on first use and kept per
 * module, while pictures are read again on each request. One pointer for the process names the
 * current module; the free string loader reads it, so without a current module it gives empty
 * text.
 */
#include "platform/mfc/resources.h"

#include <QDir>
#include <QFile>
#include <QResource>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "platform/win32/text.h"

namespace mfc {
namespace {

ResourceModule* g_current = nullptr;

// The first '=' divides the line, so "12=a=b" gives key "12" and text "a=b". The key is trimmed
// but the text keeps its blanks. A line with no '=' or with nothing before it is skipped, and a
// repeated key keeps its last text.
std::map<std::string, std::string> ParseLines(const QByteArray& bytes) {
  std::map<std::string, std::string> table;
  for (const QByteArray& raw : bytes.split('\n')) {
    QByteArray line = raw;
    if (line.endsWith('\r')) line.chop(1);
    const int eq = line.indexOf('=');
    if (eq <= 0 || line.startsWith('#')) continue;
    table[line.left(eq).trimmed().toStdString()] =
        win32::Utf8ToCp1252(line.mid(eq + 1).toStdString());
  }
  return table;
}

}  // namespace

// The translated module is held as a bare pointer, so it has to outlive this one.
ResourceModule::ResourceModule(std::string name, QString root, const ResourceModule* translates)
    : name_(std::move(name)), root_(std::move(root)), translates_(translates) {}

ResourceModule::~ResourceModule() {
  // Keeps the process-wide pointer from dangling when the current module goes away.
  if (g_current == this) g_current = nullptr;
  // Qt wants the same file and mapping root as at registration, so the ':' is taken off again:
  // ":/languages/0" becomes "/languages/0". Modules made by Own have no rccPath_ and skip this.
  if (!rccPath_.isEmpty()) QResource::unregisterResource(rccPath_, root_.mid(1));
}

ResourceModule* ResourceModule::Own(const std::string& moduleName) {
  static std::mutex mutex;
  static std::map<std::string, std::unique_ptr<ResourceModule>> modules;
  // The upper-case key lets names that differ only in ASCII case share one object.
  const std::string key = win32::ToUpperAscii(moduleName);
  std::lock_guard lock(mutex);
  auto it = modules.find(key);
  if (it != modules.end()) return it->second.get();
  const QString root = QStringLiteral(":/modules/") + QString::fromStdString(moduleName);
  // A miss is not remembered, so a later call looks again.
  if (!QDir(root).exists()) return nullptr;
  auto module = std::unique_ptr<ResourceModule>(new ResourceModule(moduleName, root, nullptr));
  return modules.emplace(key, std::move(module)).first->second.get();
}

std::unique_ptr<ResourceModule> ResourceModule::LoadLanguage(const std::string& hostPath,
                                                             const ResourceModule* translates,
                                                             std::string* error) {
  static std::atomic<int> counter{0};
  const QString path = QString::fromStdString(hostPath);
  if (!QFile::exists(path)) {
    if (error) *error = "no such file: " + hostPath;
    return nullptr;
  }
  // A root of its own for each load keeps files with the same inner layout apart.
  const QString mapRoot = QStringLiteral("/languages/%1").arg(counter++);
  if (!QResource::registerResource(path, mapRoot)) {
    if (error) *error = "not a resource file: " + hostPath;
    return nullptr;
  }
  auto module = std::unique_ptr<ResourceModule>(new ResourceModule(
      std::filesystem::path(hostPath).stem().string(), ":" + mapRoot, translates));
  // Set only once registration has succeeded, because a filled path makes the destructor
  // unregister.
  module->rccPath_ = path;
  return module;
}

const std::map<std::string, std::string>& ResourceModule::Table(const char* file) const {
  auto it = tables_.find(file);
  if (it == tables_.end()) {
    QFile in(root_ + "/" + QString::fromLatin1(file));
    QByteArray bytes;
    if (in.open(QIODevice::ReadOnly)) bytes = in.readAll();
    // A file that cannot be opened leaves an empty table, which is kept too and not tried again.
    // Map nodes do not move, so references handed out earlier stay valid when another table is
    // added.
    it = tables_.emplace(file, ParseLines(bytes)).first;
  }
  return it->second;
}

std::optional<std::string> ResourceModule::String(int id) const {
  const auto& table = Table("strings.txt");
  auto it = table.find(std::to_string(id));
  // An entry with empty text counts as found and hides the translated module's text.
  if (it != table.end()) return it->second;
  return translates_ ? translates_->String(id) : std::nullopt;
}

std::optional<std::string> ResourceModule::DialogText(int dialog, int control) const {
  const auto& table = Table("dialogs.txt");
  auto it = table.find(std::to_string(dialog) + "." + std::to_string(control));
  if (it != table.end()) return it->second;
  return translates_ ? translates_->DialogText(dialog, control) : std::nullopt;
}

QString ResourceModule::Find(const QString& relative) const {
  const QString path = root_ + "/" + relative;
  if (QFile::exists(path)) return path;
  return translates_ ? translates_->Find(relative) : QString();
}

QImage ResourceModule::Bitmap(int id) const {
  const QString path = Find(QStringLiteral("bitmaps/%1.bmp").arg(id));
  return path.isEmpty() ? QImage() : QImage(path);
}

QIcon ResourceModule::Icon(int id) const {
  const QString path = Find(QStringLiteral("icons/%1.png").arg(id));
  return path.isEmpty() ? QIcon() : QIcon(path);
}

QCursor ResourceModule::Cursor(int id) const {
  const QString path = Find(QStringLiteral("cursors/%1.png").arg(id));
  return path.isEmpty() ? QCursor(Qt::ArrowCursor) : QCursor(QPixmap(path));
}

ResourceModule* AfxGetResourceHandle() { return g_current; }
void AfxSetResourceHandle(ResourceModule* module) { g_current = module; }

std::string LoadString(int id, size_t maxChars) {
  const ResourceModule* module = AfxGetResourceHandle();
  if (module == nullptr) return std::string();
  std::string text = module->String(id).value_or(std::string());
  // Cuts bytes, which are whole characters here because the tables hold Windows-1252.
  if (text.size() > maxChars) text.resize(maxChars);
  return text;
}

std::string ModuleBaseName(const std::string& moduleName) {
  const size_t slash = moduleName.find_last_of("\\/");
  std::string file = slash == std::string::npos ? moduleName : moduleName.substr(slash + 1);
  // The first dot ends the name, so "a.b.dll" gives "a".
  const size_t dot = file.find('.');
  return dot == std::string::npos ? file : file.substr(0, dot);
}

}  // namespace mfc
