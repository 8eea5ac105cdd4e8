#include "raid/sets/dg_cc_link.h"

// The consistency-check manager is not part of this library yet: until it is, no check runs on
// any group and there is no error mark to clear.

namespace dgcc {

RunningCheck current_check() { return {}; }

void clear_dg_cc_error(int32_t) {}

}  // namespace dgcc
