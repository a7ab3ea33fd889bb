// Building, copying, merge patch and serialisation, plus file reading and
// writing. Each area has its own header; this one gathers them.
#ifndef TOVREL_BUILDER_H
#define TOVREL_BUILDER_H

#include "tovrel_stage2.h"
#include "tovrel_read_file.h"
#include "tovrel_node_builder.h"
#include "tovrel_clone.h"
#include "tovrel_merge_patch.h"
#include "tovrel_strbuf.h"
#include "tovrel_number_writer.h"
#include "tovrel_writer.h"

#endif
