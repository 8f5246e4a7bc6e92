// The page that browses a camera's recordings: timeline/page.html, built
// into the module.
#ifndef LUMBREL_TIMELINE_PAGE_H
#define LUMBREL_TIMELINE_PAGE_H

#include "answer.h"

// The page as an answer to /<camera>/. It is the same for every camera (it
// reads the camera from its own address), so no name is written into its
// markup, and its tag follows its bytes.
answer_t timeline_page_answer();

#endif
