// The check record lives in common/check_record.h, where the pipeline that
// fills it can reach it; this include keeps the journal's own paths working.
#pragma once

#include "common/check_record.h"
