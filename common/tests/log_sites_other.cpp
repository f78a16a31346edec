// The second file of log_sites_test: the same kinds of call site as the first, in another
// translation unit, on the same line numbers as the first file's.
#include "common/log.h"
#include "common/tests/log_sites.h"

namespace {
const zyk::log vlog("test.sites.b");
}  // namespace

#line 1000
bool other_file_first_time() { return vlog.first_time(); }
void other_file_paced_line() { vlog.every_second().always("site in the other file\n"); }
