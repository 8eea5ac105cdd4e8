#pragma once

#include "hw/drives/member.h"
