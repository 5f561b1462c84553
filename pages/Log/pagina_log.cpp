#include "pages/Log/pagina_log.h"
