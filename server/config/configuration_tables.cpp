/*
 * Start-up clears the counters before the readers run, since new records are stored at the index
 * those counters give; shutdown keeps the executive lock until the pools are released.
 */
#include "server/config/configuration_tables.h"

#include "platform/win32/lock.h"
#include "server/config/head_settings.h"
#include "server/config/system_elements.h"
#include "server/records/handle_pools.h"
#include "server/records/server_globals.h"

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
