// Output buffer and JSON string escaping.
#ifndef TOVREL_STRBUF_H
#define TOVREL_STRBUF_H

#include "tovrel_stage2.h"

#endif
