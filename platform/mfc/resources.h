#pragma once
// Resource modules: string, bitmap, icon and cursor resources by id, and the texts of
// dialogs (forms are built in code; their captions are resources so that a language can
// replace them).
//
// A module's own resources are compiled in as Qt resources below ":/modules/<Name>/"; a
// language module is a Qt binary resource file (.rcc), loaded by absolute path, with the
// same layout at its root:
//   strings.txt        "id=text" lines (UTF-8), the string table
//   dialogs.txt        "dialog.control=text" lines (control 0: the caption)
//   bitmaps/<id>.bmp, icons/<id>.png, cursors/<id>.png
// A language module answers what it lacks from the module it translates.
//
// One module is current in the process (AfxGetResourceHandle); ResourceScope makes another
// current for a while.
#include <QCursor>
#include <QIcon>
#include <QImage>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace mfc {

class ResourceModule {
 public:
  ~ResourceModule();
  ResourceModule(const ResourceModule&) = delete;
  ResourceModule& operator=(const ResourceModule&) = delete;

  // The compiled-in resources of the module named (file name without folder or extension:
  // "TestPage" for "C:\Pages\TestPage.dll"); one object per name for the process's life.
  // Null when no code of the process carries resources under that name.
  static ResourceModule* Own(const std::string& moduleName);
  // A language module from a .rcc file; null (and why in error) when it does not load.
  static std::unique_ptr<ResourceModule> LoadLanguage(const std::string& hostPath,
                                                      const ResourceModule* translates,
                                                      std::string* error = nullptr);

  const std::string& Name() const { return name_; }
  // Windows-1252 texts; nullopt when neither this module nor the one it translates has it.
  std::optional<std::string> String(int id) const;
  std::optional<std::string> DialogText(int dialog, int control) const;
  QImage Bitmap(int id) const;
  QIcon Icon(int id) const;
  QCursor Cursor(int id) const;

 private:
  ResourceModule(std::string name, QString root, const ResourceModule* translates);
  const std::map<std::string, std::string>& Table(const char* file) const;
  QString Find(const QString& relative) const;

  std::string name_;
  QString root_;  // ":/modules/Name" or the .rcc's mapping root
  QString rccPath_;
  const ResourceModule* translates_;
  mutable std::map<std::string, std::map<std::string, std::string>> tables_;
};

// The process's current resource module (null: none).
ResourceModule* AfxGetResourceHandle();
void AfxSetResourceHandle(ResourceModule* module);

// Makes a module current for the scope and restores the previous one after.
class ResourceScope {
 public:
  explicit ResourceScope(ResourceModule* module) : saved_(AfxGetResourceHandle()) {
    AfxSetResourceHandle(module);
  }
  ~ResourceScope() { AfxSetResourceHandle(saved_); }
  ResourceScope(const ResourceScope&) = delete;
  ResourceScope& operator=(const ResourceScope&) = delete;

 private:
  ResourceModule* saved_;
};

// A string resource of the current module ("" when absent), cut to maxChars as LoadString
// cuts to its buffer.
std::string LoadString(int id, size_t maxChars = 255);

// "C:\Pages\Setup.dll" -> "Setup"; also for "/" and a name without extension.
std::string ModuleBaseName(const std::string& moduleName);

}  // namespace mfc
