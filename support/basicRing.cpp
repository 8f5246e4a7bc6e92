#include "basicRing.h"

int basicRingRing_ID_INTERATOR = 0;
