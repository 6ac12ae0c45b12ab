// Session anchor of a queue manager: this process's anchor pointer.
#include "xcs.h"
#include "zsl.h"

XCS_DATA_DEF LSAB* labpSessionAnchor = nullptr;
