// Tree writer and file output.
#ifndef TOVREL_WRITER_H
#define TOVREL_WRITER_H

#include "tovrel_stage2.h"

#endif
