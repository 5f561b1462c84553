/*
 * Applies lists of key writes and deletions to one section and checks the resulting text or file.
 * Fixed examples pin down where lines land; a seeded random test compares TextWithSectionBatch
 * with the same steps done one at a time through ProfileDocument. The remaining tests run
 * UpdateProfileSection on real files, once with batches that must be refused and once with a good
 * one read back through a ProfileFile. TextWithSectionBatch returns no value when the text would
 * stay the same, so a caller falls back to the text it had.
 */
#include "platform/win32/profile_batch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "platform/win32/profile_document.h"
#include "platform/win32/profile_file.h"
#include "platform/win32/tests/fakes/temp_folder.h"

namespace win32 {
namespace {

using Action = ProfileBatchStep::Action;

// Section B lies between two others, so a batch that strays over its borders shows up in [A], its
// note or [C].
const std::string kText =
    "[A]\r\nk=1\r\n; note\r\n[B]\r\ni=HEAD\r\nb={\r\nx=1\r\ne=}\r\n[C]\r\nz=3\r\n";

TEST(ProfileBatch, EmptiedSectionIsRewrittenWhereItStands) {
  // The batch says "b" but the header stays [B]. The second field empties the section first, which
  // is why x=1 is gone although no step deletes it.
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
  // Deleting e makes x the last key, so w=5 lands after x. Writing x changes its line in place,
  // and e=} is then new and goes after w. Without the deletion, w would have followed the closing
  // brace.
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

// Runs of new keys go in at once: over seeded files and batches (keys new, present, repeated
// in another case, deleted; sections missing or doubled; last lines without an end) the text
// is the one the steps leave when each is applied to the text the one before left.
TEST(ProfileBatch, AtOnceEqualsStepByStep) {
  // The fixed seed makes a failing round repeatable, though the distributions may draw other
  // numbers with another standard library.
  std::mt19937 random(20261217);
  auto pick = [&random](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
  };
  const std::vector<std::string> lines = {"[A]", "[b]",   " [ B ] ", "[C]",  "k=1",       "K = 2",
                                          "x=",  "; k=3", "",        "junk", " y =' q '", "{"};
  const std::vector<std::string> ends = {"\r\n", "\n", "\r"};
  const std::vector<std::string> keys = {"k", "K", " y", "x", "n1", "N1", "n2", "n3", "n4", "n5"};
  const std::vector<std::string> values = {"1", "", " v ", "2=3", "\"q\""};
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int lineCount = std::uniform_int_distribution<int>(0, 8)(random);
    for (int l = 0; l < lineCount; ++l) {
      text += pick(lines);
      // An end always stands between two lines, but the last line gets one only about half the
      // time.
      if (l + 1 < lineCount || random() % 2) text += pick(ends);
    }
    // No line above opens a section D, so that choice exercises the missing section. About one
    // round in four empties the section first.
    ProfileSectionBatch batch{pick({"A", "b", " B", "D"}), random() % 4 == 0, {}};
    const int stepCount = std::uniform_int_distribution<int>(1, 9)(random);
    for (int n = 0; n < stepCount; ++n) {
      const bool remove = random() % 5 == 0;
      batch.steps.push_back(
          {remove ? Action::DeleteKey : Action::Write, pick(keys), remove ? "" : pick(values)});
    }
    std::string expected = text;
    // Each edit parses the text as the previous one left it. An edit without a result means no
    // change, so the expected text stays as it is.
    auto apply = [&expected](const auto& edit) {
      const ProfileDocument document(expected);
      if (std::optional<std::string> next = edit(document)) expected = std::move(*next);
    };
    // Emptying comes before the steps; done later it would remove keys the batch has just written.
    if (batch.emptyFirst) {
      apply([&](const ProfileDocument& d) { return d.WithSectionEmptied(batch.section); });
    }
    for (const ProfileBatchStep& step : batch.steps) {
      apply([&](const ProfileDocument& d) {
        return step.action == Action::Write ? d.WithValue(batch.section, step.key, step.value)
                                            : d.WithoutKey(batch.section, step.key);
      });
    }
    const std::optional<std::string> got = TextWithSectionBatch(text, batch);
    ASSERT_EQ(got.value_or(text), expected)
        << "round " << round << " in " << ::testing::PrintToString(text);
    // Only the end result counts: steps that change the text and then undo it must also yield no
    // value.
    ASSERT_EQ(got.has_value(), expected != text) << "round " << round;
  }
}

TEST(ProfileBatch, InvalidBatchLeavesTheFileAlone) {
  testing::TempFolder folder;
  const std::string path = folder.File("s.ini");
  std::ofstream(path, std::ios::binary) << kText;
  // The second batch begins with a valid step, so applying steps before checking all of them would
  // alter the file. In the third, the line break in the value would open a new section [X].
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
  // Opened and read before the update, so the later reads have to notice the replaced file instead
  // of repeating what was parsed.
  ProfileFile file(path);
  EXPECT_EQ(file.ReadString("B", "x"), "1");
  ASSERT_TRUE(UpdateProfileSection(path, {"B", true, {{Action::Write, "x", "7"}}}));
  EXPECT_EQ(file.ReadString("B", "x"), "7");
  // The batch emptied B before writing x, so i is gone, while the section keeps its place between
  // A and C.
  EXPECT_FALSE(file.ReadString("B", "i"));
  EXPECT_EQ(file.SectionNames(), (std::vector<std::string>{"A", "B", "C"}));
  // A missing folder cannot be written.
  EXPECT_FALSE(
      UpdateProfileSection(folder.File("none/s.ini"), {"B", false, {{Action::Write, "x", "1"}}}));
}

}  // namespace
}  // namespace win32
