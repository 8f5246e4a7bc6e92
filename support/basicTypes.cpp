#include "basicTypes.h"

// Kept as the appliance has always listed them: the lists are not strictly of
// their named ratio (176x144 and 352x288 sit with 16:9, 720x480 and 720x576
// with 4:3), and callers index them by position.
const int g_iStandardFrameSizesCount = 9;

const int32_t g_aFrameWidthStandard_16_9[9] = {-1, 176, 352, 424, 640, 800, 960, 1280, 1920};
const int32_t g_aFrameHeightStandard_16_9[9] = {-1, 144, 288, 240, 360, 448, 544, 720, 1080};
const char* const g_aFrameSizeStandardNames_16_9[9] = {
    "Automatic", "176x144", "352x288", "424x240", "640x360",
    "800x448",   "960x544", "1280x720", "1920x1080"};

const int32_t g_aFrameWidthStandard_4_3[9] = {-1, 160, 320, 640, 720, 720, 800, 1024, 1280};
const int32_t g_aFrameHeightStandard_4_3[9] = {-1, 120, 240, 480, 480, 576, 600, 768, 960};
const char* const g_aFrameSizeStandardNames_4_3[9] = {
    "Automatic", "160x120", "320x240", "640x480", "720x480",
    "720x576",   "800x600", "1024x768", "1280x960"};
