// Node builder and container mutation.
#ifndef TOVREL_NODE_BUILDER_H
#define TOVREL_NODE_BUILDER_H

#include "tovrel_stage2.h"

#endif
