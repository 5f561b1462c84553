/*
 * Looks message texts up by number in the string table that is current at each call, keeping no
 * copy.
 */
#include "server/devicelink/device_link_messages.h"

#include "platform/win32/string_table.h"

std::string LinkMessageText(uint32_t id) { return win32::CurrentStringTable().Load(id); }

std::string LinkMessageText(LinkMessage id) { return LinkMessageText(static_cast<uint32_t>(id)); }
