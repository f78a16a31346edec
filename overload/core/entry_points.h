#pragma once

#include "overload/front/core_api.h"

// The replaced entry points' bodies, for the front.
void fill_core_entries(zyk_core_entries* out);
