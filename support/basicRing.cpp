/*
 * Defines the one id counter, starting at zero, for all rings.
 */
#include "basicRing.h"

std::atomic<int> basicRingRing_ID_INTERATOR{0};
