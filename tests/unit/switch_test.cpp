// The push-button panel on the fake GPIO header: the set-up calls and their order, and the three
// levels in the order decide, left, right.
#include <gtest/gtest.h>

#include <vector>

#include "lib/switch.h"
#include "protocol/gpio_pins.h"
#include "tests/unit/fake/fake_platform.h"
#include "tests/unit/fixtures/panel_calls.h"
#include "tests/unit/fixtures/stdout_capture.h"

namespace {

using fake::pin_call;
using fake::pin_op;

// Probe for stdout_capture, which calls it as each newline is written: the number kept with a line
// is how many header calls had been recorded by then.
long pin_calls_so_far() {
    return static_cast<long>(fake::pin_calls().size());
}

TEST(switch_open, sets_up_three_pulled_up_inputs_and_then_says_so) {
    fake::reset();
    stdout_capture out(pin_calls_so_far);
    const int result = switch_open();
    // Printed once the set-up call and all six pin calls have been made.
    EXPECT_EQ(out.lines(), (std::vector<printed_line>{{"GPIO opened\n", 7}}));
    EXPECT_EQ(result, 0);
    EXPECT_EQ(fake::pin_calls(), panel_open_calls);
}

TEST(switch_open, a_failed_gpio_set_up_is_reported_alone_and_touches_no_pin) {
    // Both signs are tried, so a check in switch_open for negative results alone would let the 1
    // through and fail here.
    for (int setup_result : {-1, 1}) {
        SCOPED_TRACE(setup_result);
        fake::reset();
        fake::set_setup_result(setup_result);
        stdout_capture out;
        const int result = switch_open();
        EXPECT_EQ(out.text(), "failed to open GPIO\n");
        EXPECT_EQ(result, -1);
        // The set-up call stands in the record with -1 for its pin; a pinMode or pull-up call made
        // after the failure would add an entry and break the equality.
        EXPECT_EQ(fake::pin_calls(), (std::vector<pin_call>{{pin_op::setup, -1, setup_result}}));
    }
}

TEST(switch_get, gives_the_levels_in_the_order_decide_left_right) {
    // A pressed button reads 0. The row 7, 8, 9 has three different levels, so it shows up swapped
    // outputs as well as any squeezing of a level to 0 or 1.
    const struct {
        const char* name;
        int decide, left, right;
    } cases[] = {
        {"none pressed", 1, 1, 1},        {"all pressed", 0, 0, 0},
        {"right pressed", 1, 1, 0},       {"decide and right pressed", 0, 1, 0},
        {"left pressed", 1, 0, 1},        {"decide pressed", 0, 1, 1},
        {"levels as they come", 7, 8, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty call record, since the comparison at the end expects this
        // case's three reads and nothing else.
        fake::reset();
        fake::set_pin(protocol::decide_pin, c.decide);
        fake::set_pin(protocol::left_pin, c.left);
        fake::set_pin(protocol::right_pin, c.right);
        // No case uses -1, so an output that switch_get left unwritten would fail its check.
        int decide = -1, left = -1, right = -1;
        switch_get(&decide, &left, &right);
        EXPECT_EQ(decide, c.decide);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.right);
        EXPECT_EQ(fake::pin_calls(),
                  (std::vector<pin_call>{{pin_op::read, protocol::decide_pin, c.decide},
                                         {pin_op::read, protocol::left_pin, c.left},
                                         {pin_op::read, protocol::right_pin, c.right}}));
    }
}

}  // namespace
