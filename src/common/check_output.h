// CheckOutput: what one check made, as one value.
//
// VisionProcessor::run_check returns it; the server, `kx71 check`, replay
// and the Python host all run checks through that one call and hand the
// value on whole to whatever records checks (the journal, the operator
// view's feed, later others). A recorder takes the bytes from here and reads
// no file back: the photograph bytes are the very ones the check decoded,
// so there is nothing left to decide about "the same photograph", and the
// result image bytes are the ones this check encoded and wrote.
#pragma once

#include <exception>
#include <vector>

#include "common/check_record.h"

namespace kx71 {

struct CheckOutput {
  // Always made. The reply sent is record.reply ("" for "nodata").
  CheckRecord record;
  // The photograph file's bytes as the check read them; empty when the file
  // could not be read at all (missing, not a regular file, oversized).
  std::vector<unsigned char> photo;
  // The result image (the plan, or the no-defect picture) as encoded and
  // written to the result path; empty when this check wrote none.
  std::vector<unsigned char> result_image;
  // What the check raised (record.outcome is then `error`); null otherwise.
  // The caller rethrows it at its own catch point, after recording.
  std::exception_ptr error;
};

}  // namespace kx71
