/*
 * Each of these root key methods does no work: it passes HssFatal a general error with its own
 * text, this module's name and the line.
 */
#include "hss/root.h"

#include "hss/hssreport.h"

namespace {
constexpr char kModule[] = "root";
}

bool root::keymatch(rootkey, rootkey) {
    HssFatal(HSS_STATUS_GENERAL_ERROR, "dual keymatch called", kModule, __LINE__);
}

bool root::keymatch(rootkey) {
    HssFatal(HSS_STATUS_GENERAL_ERROR, "single keymatch called", kModule, __LINE__);
}

rootorder root::keyget() {
    HssFatal(HSS_STATUS_GENERAL_ERROR, "keyget called", kModule, __LINE__);
}

int root::keycompare(rootorder) {
    HssFatal(HSS_STATUS_GENERAL_ERROR, "keycompare called", kModule, __LINE__);
}
