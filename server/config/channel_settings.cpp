#include "server/config/channel_settings.h"

#include <cmath>

#include "platform/win32/text.h"
#include "server/config/settings_convention.h"
#include "server/records/event_log.h"

namespace {

// The table offsets and Multiprocesso stand in the file with their own marker: a key that
// reads as this text takes its default, which is written back.
constexpr std::string_view kWideMarker = "-999999";

class ChannelSectionReader {
 public:
  ChannelSectionReader(std::string_view file, std::string_view section)
      : file_(file), section_(section) {}

  double Double(std::string_view key, std::string_view defaultValue) const {
    return ReadSettingDouble(file_, section_, key, defaultValue);
  }
  int16_t Int16(std::string_view key, std::string_view defaultValue) const {
    return ReadSettingInt16(file_, section_, key, defaultValue);
  }
  int32_t Int32(std::string_view key, std::string_view defaultValue) const {
    return ReadSettingInt32(file_, section_, key, defaultValue);
  }
  std::string Text(std::string_view key, std::string_view defaultValue) const {
    return ReadSetting(file_, section_, key, defaultValue);
  }
  // The same convention with the wide marker.
  std::string WideMarkerText(std::string_view key, std::string_view defaultValue) const {
    std::string text = ReadSettingRaw(file_, section_, key, kWideMarker);
    if (text != kWideMarker) return text;
    WriteSetting(file_, section_, key, defaultValue);
    return std::string(defaultValue);
  }
  std::string_view Section() const { return section_; }

 private:
  std::string_view file_;
  std::string_view section_;
};

// The extension is kept with one leading "."; one already written is not doubled. A value
// that does not fit the field keeps the extension held (".PRG" by default).
void StoreProgramExtension(const ChannelSectionReader& reader, ChannelSettings& settings) {
  std::string extension = reader.Text("EstensioneNomeFileProgrammi", "PRG");
  if (extension.empty() || extension[0] != '.') extension.insert(extension.begin(), '.');
  if (extension.size() + 1 > sizeof settings.EstensioneNomeFileProgrammi) {
    std::string text = "sistema.txt [";
    text += reader.Section();
    text += "] EstensioneNomeFileProgrammi: value longer than ";
    text += std::to_string(sizeof settings.EstensioneNomeFileProgrammi - 2);
    text += " characters, ignored";
    LogConfigurationEvent(text);
    return;
  }
  win32::CopyText(settings.EstensioneNomeFileProgrammi, sizeof settings.EstensioneNomeFileProgrammi,
                  extension);
}

}  // namespace

ChannelSettings& ChannelSettingsOf(HeadKind kind) {
  switch (kind) {
    case HeadKind::Cnc:
      return CncChannelSettings();
    case HeadKind::Lathe:
      return LatheChannelSettings();
    case HeadKind::Drill:
      return DrillChannelSettings();
  }
  return CncChannelSettings();
}

void NormaliseMaxCompensationBlocks(int32_t value, int32_t& blocks, int16_t& flag) {
  flag = 0;
  if (value == 3 || value < 0) {
    blocks = 128;
    flag = 1;
  } else if (value == 0) {
    blocks = 128;
  } else if (value > 2048) {
    blocks = 2048;
  } else {
    blocks = value;
  }
}

void LoadChannelSettings(std::string_view file, HeadKind kind) {
  const ChannelSectionReader reader(file, ChannelSectionOf(kind));
  ChannelSettings& s = ChannelSettingsOf(kind);
  const bool cnc = kind == HeadKind::Cnc;

  s.Rapido = reader.Double("Rapido", "0");
  s.FlagM00 = reader.Int16("FlagM00", "0");
  NormaliseMaxCompensationBlocks(reader.Int32("NumMaxBlocchiG42G41", "0"), s.NumMaxBlocchiG42G41,
                                 s.FlagNumMaxBlocchiG42G41);
  if (cnc) {  // the chord height is a setting of the CNC channel only
    s.FlagFreccia = reader.Int16("FlagFreccia", "0");
    s.ValoreFreccia = reader.Double("ValoreFreccia", "0");
  }
  s.MoltiplicatoreG4 = reader.Int16("MoltiplicatoreG4", "1");
  s.AvviamentoInG1 = reader.Int16("AvviamentoInG1", cnc ? "1" : "0");
  s.STC = reader.Double("STC", "1");
  s.Feed = reader.Double("Feed", "5000");
  s.MemorizzaBloccoInEsecuzione = reader.Int16("MemorizzaBloccoInEsecuzione", "1");
  StoreProgramExtension(reader, s);
  s.Speed = reader.Double("Speed", "1000");
  // One set of table offsets for the machine: the last channel read (drilling) holds.
  TableOffset().x = SettingToDouble(reader.WideMarkerText("X_offsetTavola", "0"));
  TableOffset().y = SettingToDouble(reader.WideMarkerText("Y_offsetTavola", "0"));
  TableOffset().z = SettingToDouble(reader.WideMarkerText("Z_offsetTavola", "0"));
  s.Multiprocesso = SettingToInt16(reader.WideMarkerText("Multiprocesso", "1"));
  s.FlagErrorMGT_Axes = reader.Int16("FlagErrorMGT_Axes", "0");
  // An arc whose centre misses its end by more is refused; a value that is no positive number
  // keeps the default.
  const double tolerance = reader.Double("ToleranzaArco", "0.01");
  s.ToleranzaArco = std::isfinite(tolerance) && tolerance > 0.0 ? tolerance : 0.01;
  // A call deeper is refused; below 1 keeps the default.
  const int32_t levels = reader.Int32("MaxLivelliSottoprogrammi", "64");
  s.MaxLivelliSottoprogrammi = levels >= 1 ? levels : 64;
}
