// Each program run without robotsim on a half-made simulator folder: the open that cannot be made
// is reported as the program's only failure line, and the program ends with 255.
#include <gtest/gtest.h>

#include "tests/support/sim_session.h"

namespace {

struct open_case {
    const char* name;
    const char* program;
    sim_files files;
    std::vector<std::string> out;
    friend void PrintTo(const open_case& c, std::ostream* os) { *os << c.name; }
};

class program_open : public testing::TestWithParam<open_case> {};

TEST_P(program_open, a_failed_open_ends_the_program_with_255) {
    const process_result result = run_without_robotsim(GetParam().program, GetParam().files);
    EXPECT_TRUE(result.exited_with(255)) << result.out;
    EXPECT_EQ(lines_of(result.out), GetParam().out);
}

// autocourse opens the panel first, the other two the link first.
INSTANTIATE_TEST_SUITE_P(
    cases, program_open,
    testing::Values(
        open_case{"autocourse_empty_folder", AUTOCOURSE, sim_files::none, {"failed to open GPIO"}},
        open_case{"autocourse_no_serial_device",
                  AUTOCOURSE,
                  sim_files::gpio_only,
                  {"GPIO opened", "failed to open Arduino"}},
        open_case{
            "benchcheck_empty_folder", BENCHCHECK, sim_files::none, {"failed to open Arduino"}},
        open_case{"benchcheck_no_gpio_file",
                  BENCHCHECK,
                  sim_files::tty_only,
                  {"Arduino opened", "failed to open GPIO"}},
        open_case{
            "buttondrive_empty_folder", BUTTONDRIVE, sim_files::none, {"failed to open Arduino"}},
        open_case{"buttondrive_no_gpio_file",
                  BUTTONDRIVE,
                  sim_files::tty_only,
                  {"Arduino opened", "failed to open GPIO"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
