// autocourse's whole course 3 against the firmware on the emulated board beside the same run
// against the model: a minute and more in real time.
#include <gtest/gtest.h>

#include "firmware_runs.h"

namespace {

TEST(firmware, autocourse_course_3_to_its_end) {
    expect_same_run(run_both({"--speed-up", "20"}, {}, AUTOCOURSE, typed("")), true);
}

}  // namespace
