// autocourse's whole course 3 against the firmware on the emulated board beside the same run
// against the model: 71 s of the run's time, a few seconds in virtual time.
#include <gtest/gtest.h>

#include "tests/board/firmware_runs.h"

namespace {

TEST(firmware, autocourse_course_3_to_its_end) {
    expect_same_run(run_both({}, AUTOCOURSE, typed("")), true);
}

}  // namespace
