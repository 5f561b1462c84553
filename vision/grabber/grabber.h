#pragma once
// The module's state and its seams: where the SDK's libraries load from and where its
// message boxes go.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace lumagra {

// A message box with no owner window: caption and text. The default writes a line on
// standard error; the vision page installs its own.
using MessageBoxSeam = std::function<void(std::string_view caption, std::string_view text)>;
__attribute__((visibility("default"))) void SetMessageBox(MessageBoxSeam seam);

// The folder the SDK's libraries load from (the module folder unless set).
void UseModuleFolder(const std::filesystem::path& folder);

// The open count (tests).
int OpenCount();

}  // namespace lumagra
