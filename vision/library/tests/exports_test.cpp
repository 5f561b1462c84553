// The shared library as the vision page loads it: by dlopen, each name of the table bound.
#include <dlfcn.h>

#include <string>

#include "vision/library/export_table.h"
#include "vision/library/tests/elf_reader.h"
#include "vision/library/tests/library_fixture.h"

namespace pixora {
namespace {

TEST(PixoraExports, TheTableIsWhatTheLibraryExports) {
  const testing::ElfExports elf = testing::ReadElfExports(PIXORA_LIBRARY);
  ASSERT_TRUE(elf.read) << PIXORA_LIBRARY;
  std::set<std::string> table;
  std::set<int> ordinals;
  for (const ExportRow& row : kExportTable) {
    table.insert(std::string(row.name));
    // A set refuses a second insert of the same ordinal, so a duplicate in the table fails here.
    EXPECT_TRUE(ordinals.insert(row.ordinal).second) << row.ordinal;
    EXPECT_TRUE(row.ordinal >= 1 && row.ordinal <= 92) << row.ordinal;
  }
  // Equal sets work both ways: a table name the library lacks fails, and so does an extra export
  // that the table leaves out.
  EXPECT_EQ(elf.defined, table);
  for (const std::string& needed : elf.needed) {
    EXPECT_EQ(needed.find("opencv"), std::string::npos) << needed;
    EXPECT_EQ(needed.find("Qt"), std::string::npos) << needed;
  }
}

TEST(PixoraExports, BindsEveryNameAndOpensThroughTheLoader) {
  // RTLD_NOW resolves the undefined functions at once, so one that cannot be found fails here
  // rather than at its first call.
  void* library = dlopen(PIXORA_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const ExportRow& row : kExportTable) {
    EXPECT_NE(dlsym(library, std::string(row.name).c_str()), nullptr) << row.name;
  }
  // The types come from the declared prototypes, so the calls below follow the header.
  auto open = reinterpret_cast<decltype(&OpenCPixora)>(dlsym(library, "OpenCPixora"));
  auto close = reinterpret_cast<decltype(&CloseCPixora)>(dlsym(library, "CloseCPixora"));
  uint8_t* buffer = nullptr;
  int slot = -1;
  // Asking for slot -1 lets the library choose; with nothing open it reports slot 0.
  ASSERT_EQ(open(768, 575, &buffer, -1, &slot), 1);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(close(0), 1);
  EXPECT_EQ(close(0), 0);
  dlclose(library);
}

}  // namespace
}  // namespace pixora
