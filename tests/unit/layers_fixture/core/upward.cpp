// A state file that reaches up into the exports: the check must refuse it.
#include "core/device.h"
#include "api/exports.h"
