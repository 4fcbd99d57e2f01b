// For death tests of the base objects and the storage manager: makes the calling
// thread's reports reach standard error as trace lines and a fatal report end
// by abort, so the test can match the report's text.
#pragma once

void TraceReportsToStderr();
