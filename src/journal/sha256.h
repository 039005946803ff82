// SHA-256 lives in common/sha256.h (the pipeline fingerprints photographs
// too); this include keeps the journal's own paths working.
#pragma once

#include "common/sha256.h"
