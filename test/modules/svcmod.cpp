// Service module of the build without threads (loaded by the name as given).
#define SVCMOD_TAG "nt"
#include "svcmod_common.h"
