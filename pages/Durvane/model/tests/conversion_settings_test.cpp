/*
 * Checks how the conversion parameters pass to and from a key and value store. An in-memory Ini
 * supplies the two callbacks, so each test sees which keys were looked up with success and what
 * was written, in order. The cases cover an empty store, values that are malformed or too long,
 * and a write followed by a read.
 */
#include "conversion_settings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace durvane {
namespace {

// Reading an empty store and writing the settings back must both yield exactly this many entries;
// the fresh-file test also checks the sequence, and takes index 3 to be Feed.
const std::vector<std::string> kOrder = {"NomeX",
                                         "NomeY",
                                         "NomeZ",
                                         "Feed",
                                         "DistanzaMassimaTraEnti",
                                         "NomeFile",
                                         "ReverseDirection",
                                         "TipoOffset",
                                         "OffsetX",
                                         "OffsetY",
                                         "OffsetZ",
                                         "ExtraOffsetX",
                                         "ExtraOffsetY",
                                         "ExtraOffsetZ",
                                         "MainProgram"};

// The written list is a vector, not a map, so order and repeated keys stay visible. Writes do not
// reach values, so a later Read does not see them. Both callbacks capture this, so the Ini must
// outlive them.
struct Ini {
  std::map<std::string, std::string> values;
  std::vector<std::pair<std::string, std::string>> written;
  SettingRead Read() {
    return [this](const char* key) -> std::optional<std::string> {
      const auto it = values.find(key);
      return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
  }
  SettingWrite Write() {
    return [this](const char* key, const std::string& v) { written.push_back({key, v}); };
  }
};

TEST(ConversionSettingsTest, FreshFileGetsEveryDefaultInOrder) {
  Ini ini;
  ParametriConversione p;
  // Values other than the defaults go in first, to show that reading replaces what the caller
  // held.
  p.Feed = 1;
  std::strcpy(p.NomeX, "Q");
  EXPECT_TRUE(ReadConversionSettings(ini.Read(), ini.Write(), p).empty());
  ASSERT_EQ(ini.written.size(), kOrder.size());
  for (size_t i = 0; i < kOrder.size(); ++i) EXPECT_EQ(ini.written[i].first, kOrder[i]);
  EXPECT_EQ(ini.written[3].second, "5000");
  EXPECT_STREQ(p.NomeX, "X");
  EXPECT_EQ(p.Feed, 5000);
  EXPECT_EQ(p.DistanzaMassimaTraEnti, 5);
  EXPECT_EQ(p.TipoOffset, 1);
  EXPECT_TRUE(p.MainProgram);
  EXPECT_FALSE(p.ReverseDirection);
}

TEST(ConversionSettingsTest, ValuesAsTheCLocaleReadsThem) {
  Ini ini;
  // NomeX has 8 characters and NomeFile 256, each one too many for its field once the terminator
  // is counted. Numbers are read up to the first character that does not fit, so "1,5" gives 1 and
  // "3.9" gives 3 for an integer.
  ini.values = {{"NomeX", "ABCDEFGH"},
                {"NomeY", "V1"},
                {"NomeZ", "W"},
                {"Feed", " +1234.5abc"},
                {"DistanzaMassimaTraEnti", "1,5"},
                {"NomeFile", std::string(256, 'f')},
                {"ReverseDirection", "5"},
                {"TipoOffset", "3.9"},
                {"OffsetX", "abc"},
                {"OffsetY", "-2e1"},
                {"OffsetZ", "nan"},
                {"ExtraOffsetX", "1e999"},
                {"ExtraOffsetY", "+-3"},
                {"ExtraOffsetZ", "0.25"},
                {"MainProgram", "0"}};
  ParametriConversione p;
  // The result names the keys whose text did not fit; numbers that cannot be read become 0 without
  // being listed.
  EXPECT_EQ(ReadConversionSettings(ini.Read(), ini.Write(), p),
            (std::vector<std::string>{"NomeX", "NomeFile"}));
  // Every key was present, so no default is written, not even for the two rejected texts.
  EXPECT_TRUE(ini.written.empty());
  EXPECT_STREQ(p.NomeX, "X");  // too long: the default stands
  EXPECT_STREQ(p.NomeY, "V1");
  EXPECT_STREQ(p.NomeFile, "");
  EXPECT_EQ(p.Feed, 1234.5);
  EXPECT_EQ(p.DistanzaMassimaTraEnti, 1);
  EXPECT_TRUE(p.ReverseDirection);
  EXPECT_EQ(p.TipoOffset, 3);
  EXPECT_EQ(p.OffsetX, 0);
  EXPECT_EQ(p.OffsetY, -20);
  EXPECT_EQ(p.OffsetZ, 0);
  EXPECT_EQ(p.ExtraOffsetX, 0);
  EXPECT_EQ(p.ExtraOffsetY, 0);
  EXPECT_EQ(p.ExtraOffsetZ, 0.25);
  EXPECT_FALSE(p.MainProgram);
}

TEST(ConversionSettingsTest, WrittenBackAfterTheDialog) {
  ParametriConversione p;
  std::strcpy(p.NomeFile, "C:\\CNC\\DXF1.PRG");
  p.TipoOffset = 2;
  // Too small for three decimals: it is written as "-0.000", keeping its sign.
  p.ExtraOffsetY = -0.0004;
  p.ReverseDirection = true;
  Ini ini;
  WriteConversionSettings(ini.Write(), p);
  ASSERT_EQ(ini.written.size(), kOrder.size());
  const std::map<std::string, std::string> got(ini.written.begin(), ini.written.end());
  EXPECT_EQ(got.at("Feed"), "5000.000");
  EXPECT_EQ(got.at("DistanzaMassimaTraEnti"), "5.000");
  EXPECT_EQ(got.at("NomeFile"), "C:\\CNC\\DXF1.PRG");
  EXPECT_EQ(got.at("TipoOffset"), "2");
  EXPECT_EQ(got.at("ReverseDirection"), "1");
  EXPECT_EQ(got.at("MainProgram"), "1");
  EXPECT_EQ(got.at("ExtraOffsetY"), "-0.000");
  // What was written reads back the same.
  Ini back;
  back.values = got;
  ParametriConversione q;
  // An empty result means that no text was rejected as too long.
  EXPECT_TRUE(ReadConversionSettings(back.Read(), back.Write(), q).empty());
  EXPECT_STREQ(q.NomeFile, p.NomeFile);
  EXPECT_EQ(q.TipoOffset, 2);
  EXPECT_TRUE(q.ReverseDirection);
}

}  // namespace
}  // namespace durvane
