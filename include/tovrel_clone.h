// Deep copy of values between documents.
#ifndef TOVREL_CLONE_H
#define TOVREL_CLONE_H

#include "tovrel_stage2.h"

#endif
