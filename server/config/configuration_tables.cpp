#include "server/configuration_tables.h"

#include "platform/win32/lock.h"
#include "server/handle_pools.h"
#include "server/head_settings.h"
#include "server/server_globals.h"
#include "server/system_elements.h"

void LoadConfigurationTables() {
  ZeroSystemElementCounters();
  ZeroHeadCounters();
  LoadSystemElements();
  LoadCncHeadSettings();
  LoadLatheHeadSettings();
  LoadDrillHeadSettings();
}

void FreeConfigurationTables() {
  win32::Guard executive(ExecutiveLock());
  FreeSystemElementTables();
  FreeHeadTables();
  FreeHandlePools();
}
