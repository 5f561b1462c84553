#include "platform/win32/profile_batch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/win32/profile_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace win32 {
namespace {

using Action = ProfileBatchStep::Action;

const std::string kText =
    "[A]\r\nk=1\r\n; note\r\n[B]\r\ni=HEAD\r\nb={\r\nx=1\r\ne=}\r\n[C]\r\nz=3\r\n";

TEST(ProfileBatch, EmptiedSectionIsRewrittenWhereItStands) {
  ProfileSectionBatch batch{"b",
                            true,
                            {{Action::Write, "i", "HEAD2"},
                             {Action::Write, "b", "{"},
                             {Action::Write, "y", "2"},
                             {Action::Write, "e", "}"}}};
  const std::optional<std::string> text = TextWithSectionBatch(kText, batch);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "[A]\r\nk=1\r\n; note\r\n[B]\r\ni=HEAD2\r\nb={\r\ny=2\r\ne=}\r\n[C]\r\nz=3\r\n");
}

TEST(ProfileBatch, StepsApplyInOrderAndNewKeysFollowTheLastKey) {
  ProfileSectionBatch batch{"B",
                            false,
                            {{Action::DeleteKey, "e", ""},
                             {Action::Write, "w", "5"},
                             {Action::Write, "x", "9"},
                             {Action::Write, "e", "}"}}};
  const std::optional<std::string> text = TextWithSectionBatch(kText, batch);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[A]\r\nk=1\r\n; note\r\n[B]\r\ni=HEAD\r\nb={\r\nx=9\r\nw=5\r\ne=}\r\n[C]\r\nz=3\r\n");
  // A batch that ends where it began changes nothing.
  ProfileSectionBatch same{"B", false, {{Action::DeleteKey, "e", ""}, {Action::Write, "e", "}"}}};
  EXPECT_FALSE(TextWithSectionBatch(kText, same));
}

TEST(ProfileBatch, InvalidBatchLeavesTheFileAlone) {
  testing::TempFolder folder;
  const std::string path = folder.File("s.ini");
  std::ofstream(path, std::ios::binary) << kText;
  const std::vector<ProfileSectionBatch> bad = {
      {"B]", false, {{Action::Write, "k", "v"}}},
      {"B", false, {{Action::Write, "e", "}"}, {Action::Write, "k=", "v"}}},
      {"B", false, {{Action::Write, "k", "a\r\n[X]"}}},
      {"", false, {{Action::Write, "k", "v"}}},
  };
  for (const ProfileSectionBatch& batch : bad) {
    std::string error;
    EXPECT_FALSE(UpdateProfileSection(path, batch, &error)) << batch.section;
    EXPECT_FALSE(error.empty());
  }
  std::ostringstream now;
  now << std::ifstream(path, std::ios::binary).rdbuf();
  EXPECT_EQ(now.str(), kText);
}

TEST(ProfileBatch, UpdateReplacesTheFileAndReadsSeeIt) {
  testing::TempFolder folder;
  const std::string path = folder.File("s.ini");
  std::ofstream(path, std::ios::binary) << kText;
  ProfileFile file(path);
  EXPECT_EQ(file.ReadString("B", "x"), "1");
  ASSERT_TRUE(UpdateProfileSection(path, {"B", true, {{Action::Write, "x", "7"}}}));
  EXPECT_EQ(file.ReadString("B", "x"), "7");
  EXPECT_FALSE(file.ReadString("B", "i"));
  EXPECT_EQ(file.SectionNames(), (std::vector<std::string>{"A", "B", "C"}));
  // A missing folder cannot be written.
  EXPECT_FALSE(
      UpdateProfileSection(folder.File("none/s.ini"), {"B", false, {{Action::Write, "x", "1"}}}));
}

}  // namespace
}  // namespace win32
