#pragma once
// The settings of one ISO channel kind: section ParametriCNC, ParametriTORNIO or
// ParametriForatrice of sistema.txt, read once by the head loader of that kind.
#include <string_view>

#include "server/config/head_key_reader.h"
#include "server/config/head_settings.h"

// The channel settings of a kind (CncChannelSettings() ...).
ChannelSettings& ChannelSettingsOf(HeadKind kind);

// Reads the kind's section into its ChannelSettings and the table offsets, writing back the
// default of every missing key.
void LoadChannelSettings(std::string_view file, HeadKind kind);

// NumMaxBlocchiG42G41 as read: 3 or negative gives 128 and the flag, 0 gives 128, above
// 2048 gives 2048; anything else stays.
void NormaliseMaxCompensationBlocks(int32_t value, int32_t& blocks, int16_t& flag);
