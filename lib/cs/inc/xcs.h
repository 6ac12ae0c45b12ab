// Common services: the one header every component includes.
#pragma once

#include "xcsbase.h"
#include "xcsrc.h"
#include "xcshandles.h"
#include "xcsxiht.h"
#include "xcstrace.h"
#include "xcsffst.h"
#include "xcsnames.h"
#include "xcsmem.h"
#include "xcslock.h"
#include "xcsinit.h"
#include "xcsos.h"
#include "xcsmsg.h"
#include "xcsini.h"
#include "xcsconv.h"
