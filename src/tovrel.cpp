// The single source unit of the core: it includes every area's header with
// TOVREL_BUILDING_LIBRARY set, which makes each header emit the exported
// functions it owns. Everything else in the headers is inline.
#define TOVREL_BUILDING_LIBRARY 1

#include "tovrel.h"
#include "tovrel_stage1.h"
#include "tovrel_stage2.h"
#include "tovrel_builder.h"
