/*
 * Tests loading of shared libraries by module name from one fixed folder and binding of their
 * entries by plain or stdcall-decorated name. A loader checks the name and maps it to a .so file,
 * and the module it returns keeps the library loaded until it is released. Most tests use a fake
 * library whose call counters and results are reached through a probe, so they can tell which
 * entry a bound pointer really calls. Failures come back as null with a reason in the optional
 * error string.
 */
#include "platform/win32/module_loader.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>

#include "platform/win32/tests/fakes/fake_module_probe.h"

namespace win32 {
namespace {

namespace fs = std::filesystem;
using testing::FakeModuleProbe;
using testing::TestModuleFolder;

using TCatIoCall = int32_t (*)();
using TCatIoImageCall = int32_t (*)(uint16_t, void**, int32_t);

TEST(ModuleLoader, LoadsAFakeModuleAndBindsItsEntries) {
  ModuleLoader loader(TestModuleFolder());
  std::string error;
  auto module = loader.Load("FakeModule", &error);
  ASSERT_TRUE(module) << error;
  EXPECT_EQ(module->Path(), TestModuleFolder() / "FakeModule.so");
  FakeModuleProbe probe(*module);
  ASSERT_TRUE(probe.Valid());
  // The counters live in the library, so they are set back before the exact counts below.
  probe.Reset();

  // The decorated name is stripped to TCatIoOpen before the lookup, and the probe counts calls
  // under that plain name.
  auto open = module->Bind<TCatIoCall>("_TCatIoOpen@0");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(open(), 0);
  EXPECT_EQ(probe.CallCount("TCatIoOpen"), 2);
  EXPECT_EQ(probe.CallCount("TCatIoClose"), 0);

  probe.SetResult("TCatIoOpen", 1792);
  EXPECT_EQ(open(), 1792);

  // Plain names bind as they are.
  auto refresh = module->Bind<void (*)(uint8_t*, uint8_t*)>("RefreshCanOpenDS");
  ASSERT_NE(refresh, nullptr);
  refresh(nullptr, nullptr);
  EXPECT_EQ(probe.CallCount("RefreshCanOpenDS"), 1);

  auto inputPtr = module->Bind<TCatIoImageCall>("_TCatIoGetInputPtr@12");
  ASSERT_NE(inputPtr, nullptr);
  void* image = nullptr;
  // A request for 64 bytes succeeds. A null output pointer and a size of 1 << 20, or 1048576
  // bytes, each return an error code, but all three calls are counted.
  EXPECT_EQ(inputPtr(301, &image, 64), 0);
  EXPECT_NE(image, nullptr);
  EXPECT_NE(inputPtr(301, nullptr, 64), 0);
  EXPECT_NE(inputPtr(301, &image, 1 << 20), 0);
  EXPECT_EQ(probe.CallCount("TCatIoGetInputPtr"), 3);
}

TEST(ModuleLoader, AMissingEntryIsNull) {
  // The loader is a temporary that is gone after this statement; the module does not depend on it.
  auto module = ModuleLoader(TestModuleFolder()).Load("FakeModule");
  ASSERT_TRUE(module);
  std::string error;
  EXPECT_EQ(module->Bind("_TCatIoNoSuchEntry@4", &error), nullptr);
  // The message holds the name that was really looked up, so it can be searched for without the
  // decoration.
  EXPECT_NE(error.find("TCatIoNoSuchEntry"), std::string::npos) << error;
  EXPECT_EQ(module->Bind("IfDriveCanOpenDS"), nullptr);
  // Counter storage is the module's own, not exported.
  EXPECT_EQ(module->Bind("Called"), nullptr);
}

TEST(ModuleLoader, NamesMapToModuleFilesWithoutRegardToCase) {
  ModuleLoader loader(TestModuleFolder());
  // The extension may be .dll, .so or absent, in any case; each spelling leads to the one
  // FakeModule.so.
  for (const char* name : {"FakeModule.dll", "FAKEMODULE", "fakemodule.DLL", "FakeModule.so"}) {
    SCOPED_TRACE(name);
    std::string error;
    auto module = loader.Load(name, &error);
    ASSERT_TRUE(module) << error;
    EXPECT_EQ(module->Path(), TestModuleFolder() / "FakeModule.so");
  }
}

TEST(ModuleLoader, NamesThatReachOutsideTheFolderAreRefused) {
  ModuleLoader loader(TestModuleFolder());
  // The explicit length of 11 keeps the NUL and what follows it; built from the literal alone, the
  // string would end after "Fake".
  const std::string withNul("Fake\0Module", 11);
  for (std::string name :
       {std::string("../x"), std::string("..\\x"), std::string(".."), std::string("sub/FakeModule"),
        std::string("/usr/lib/libc.so.6"), std::string("C:\\Velomarch\\FakeModule.dll"),
        std::string(""), std::string(".dll"), withNul}) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_EQ(loader.Load(name, &error), nullptr);
    // "refused" sets these apart from a file that is merely missing: the name itself is turned
    // down. That covers both kinds of slash, absolute and drive paths, and names with nothing left
    // before the extension.
    EXPECT_NE(error.find("refused"), std::string::npos) << error;
  }
}

TEST(ModuleLoader, AMissingOrBrokenLibraryIsNullWithTheLoadersReason) {
  const fs::path folder = fs::path(::testing::TempDir()) / "velomarch_module_loader_test";
  fs::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loader tries it.
  std::ofstream(folder / "Broken.so") << "not a shared object\n";
  ModuleLoader loader(folder);

  std::string error;
  EXPECT_EQ(loader.Load("TCatIODrv.dll", &error), nullptr);
  EXPECT_NE(error.find((folder / "TCatIODrv.so").string()), std::string::npos) << error;
  EXPECT_NE(error.find("No such file"), std::string::npos) << error;

  // Emptied so that text from the first failure cannot satisfy the checks on the second.
  error.clear();
  EXPECT_EQ(loader.Load("Broken", &error), nullptr);
  // The loader's own reason follows the path.
  const std::string path = (folder / "Broken.so").string();
  ASSERT_NE(error.find(path + ": "), std::string::npos) << error;
  // The 2 is the length of ": ", so this demands at least one more character after the path and
  // the separator.
  EXPECT_GT(error.size(), error.find(path + ": ") + path.size() + 2) << error;

  // The library is never looked for on the search path.
  EXPECT_EQ(loader.Load("libc.so.6"), nullptr);
  fs::remove_all(folder);
}

TEST(ModuleLoader, AReleasedModuleIsUnloaded) {
  ModuleLoader loader(TestModuleFolder());
  const std::string path = (TestModuleFolder() / "FakeModule.so").string();
  {
    auto module = loader.Load("FakeModule");
    ASSERT_TRUE(module);
    module->Bind<TCatIoCall>("_TCatIoClose@0")();
    EXPECT_EQ(FakeModuleProbe(*module).CallCount("TCatIoClose"), 1);
  }
  // RTLD_NOLOAD never loads anything: it returns a handle only if the library is still in the
  // process, so null proves that releasing the module unloaded it.
  void* stillLoaded = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  EXPECT_EQ(stillLoaded, nullptr);
  // A handle obtained this way holds a reference of its own, which would keep the library loaded
  // during the rest of the test.
  if (stillLoaded) dlclose(stillLoaded);

  // A fresh load starts from fresh counters.
  auto module = loader.Load("FakeModule");
  ASSERT_TRUE(module);
  EXPECT_EQ(FakeModuleProbe(*module).CallCount("TCatIoClose"), 0);
}

// The suffix counts only if "@" is followed by digits up to the end, and the leading underscore
// goes only together with such a suffix. Hence _Name@1x and _PlainUnderscore stay whole. A name is
// never reduced to nothing: @12 is kept, and _@4 becomes "_".
TEST(ModuleLoader, UndecoratesStdcallNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"_TCatIoOpen@0", "TCatIoOpen"},
      {"_TCatIoGetInputPtr@12", "TCatIoGetInputPtr"},
      {"TCatIoReset@0", "TCatIoReset"},
      {"OpenCanOpenDS", "OpenCanOpenDS"},
      {"_PlainUnderscore", "_PlainUnderscore"},
      {"_Name@", "_Name@"},
      {"_Name@1x", "_Name@1x"},
      {"@12", "@12"},
      {"_@4", "_"},
  };
  for (const auto& [decorated, plain] : cases) {
    EXPECT_EQ(UndecoratedName(decorated), plain) << decorated;
  }
}

TEST(ModuleLoader, DefaultFolderIsBesideTheExecutableElseTheBuildsFolder) {
  const fs::path executable = fs::read_symlink("/proc/self/exe");
  const fs::path beside = executable.parent_path() / "modules";
  const fs::path folder = DefaultModuleFolder();
  // Either layout is valid, so the test looks at the disk to know which folder to expect. A
  // modules folder beside the executable wins over the one compiled in.
  if (fs::is_directory(beside)) {
    EXPECT_EQ(folder, beside);
  } else {
    EXPECT_EQ(folder, fs::path(VELOMARCH_MODULE_DIR));
  }
  EXPECT_TRUE(folder.is_absolute());
  // A loader built without a folder uses the default one in normalized form, so the expected path
  // is normalized before comparing.
  EXPECT_EQ(ModuleLoader().Folder(), folder.lexically_normal());
}

}  // namespace
}  // namespace win32
