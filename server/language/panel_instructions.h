#pragma once
// The panel (LCD, keypad, LEDs, relay, infrared) of the module Elvash for the ED family: OHI
// drives it, IHI polls its keys and infrared receiver. While the panel is not open (ModuloHID
// off, or the module not opened) both do nothing and give 0; a missing entry does nothing.
#include <cstdint>

struct CommandRecord;

int16_t ExecPanelOutput(CommandRecord& command);
int16_t ExecPanelInput(CommandRecord& command);
