#pragma once

// An upward include: a drive knows nothing of the groups above it.
#include "raid/sets/group.h"
