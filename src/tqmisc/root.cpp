/*
 * Makes each base key operation a fatal report, reached when a class has not overridden it; no
 * body returns a value, so HssFatal() must not come back.
 */
#include "tqmisc/root.h"

#include "tqmisc/hssreport.h"

namespace {
constexpr char kModule[] = "root";
}

bool root::keymatch(rootkey, rootkey) {
    HssFatal(HSM_ERROR_GENERAL, "dual keymatch called", kModule, __LINE__);
}

bool root::keymatch(rootkey) {
    HssFatal(HSM_ERROR_GENERAL, "single keymatch called", kModule, __LINE__);
}

rootorder root::keyget() {
    HssFatal(HSM_ERROR_GENERAL, "keyget called", kModule, __LINE__);
}

int root::keycompare(rootorder) {
    HssFatal(HSM_ERROR_GENERAL, "keycompare called", kModule, __LINE__);
}
