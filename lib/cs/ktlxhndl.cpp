// The exported null and well-known handles.
#include "xcsint.h"

XCS_DATA_DEF const HSUBPOOL xcsIC_NULL_SUBPOOL = {0, 0, 0, -1};
XCS_DATA_DEF const HSUBPOOL xcsIC_SYSTEM_SUBPOOL = {1, 0, 0, -1};
XCS_DATA_DEF const HSUBPOOL xcsIC_MINI_SUBPOOL = {2, 0, 0, -1};
XCS_DATA_DEF const HSHMEMS NULL_HSHMEMS = {0, 0, -1, {0, 0, 0, -1}};
XCS_DATA_DEF const HSHMEMB NULL_HSHMEMB = {0, -1, {0, 0, -1, {0, 0, 0, -1}}};
XCS_DATA_DEF const HQC NULL_HQC = {0, 0, {0, -1, {0, 0, -1, {0, 0, 0, -1}}}};
XCS_DATA_DEF const HQCB NULL_HQCB = {0, -1, {0, 0, -1, {0, 0, 0, -1}}};
XCS_DATA_DEF const HMTX NULL_HMTX = {0, 0, {0, -1, {0, 0, -1, {0, 0, 0, -1}}}};
XCS_DATA_DEF const HEV NULL_HEV = {0, 0, {0, -1, {0, 0, -1, {0, 0, 0, -1}}}};
XCS_DATA_DEF const IDHDL NULL_IDHDL = 0;
