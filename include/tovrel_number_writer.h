// Number formatting: integers and Grisu2.
#ifndef TOVREL_NUMBER_WRITER_H
#define TOVREL_NUMBER_WRITER_H

#include "tovrel_stage2.h"

#endif
