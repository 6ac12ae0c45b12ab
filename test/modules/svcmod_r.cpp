// Service module of the threaded build (loaded as <name>_r).
#define SVCMOD_TAG "r"
#include "svcmod_common.h"
