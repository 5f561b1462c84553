#include "platform/win32/tests/fakes/test_environment.h"
