// Pin 18, which benchcheck's square course raises for its run and sets low at its end: every
// other ending of the square course leaves it low as well, a crash's among them.
#include "platform/sim_folder.h"
#include "protocol/gpio_pins.h"
#include "tests/process/direct_run.h"

namespace {

using protocol::bench_output_pin;

// Reads the level straight from the simulator's GPIO file, one character per pin, indexed by pin
// number. For pin 18 the text needs at least 19 characters; a shorter or empty one gives '?'.
char pato_level(const controller_peer& peer) {
    const std::string header = read_file(peer.sim_dir() + "/" + sim_folder::gpio_file);
    return header.size() > bench_output_pin ? header[bench_output_pin] : '?';
}

struct ending {
    const char* name;
    int sig;  // 0: the output's reader goes away
    // GoogleTest finds this by its name and prints a case by name in failure messages.
    friend void PrintTo(const ending& e, std::ostream* os) { *os << e.name; }
};

class square_course_ended : public testing::TestWithParam<ending> {};

TEST_P(square_course_ended, leaves_pin_18_low) {
    const ending& e = GetParam();
    int out[2];
    // O_CLOEXEC keeps the read end out of the started program; if it were inherited, closing
    // out[0] here would still leave a reader and no SIGPIPE would come.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    direct_run run(benchcheck_square_case, out[1]);
    close(out[1]);
    ASSERT_TRUE(wait_until_moving(run.peer, benchcheck_square_case));
    // Without this check, a pin that was never raised would pass the final check for low.
    EXPECT_EQ(pato_level(run.peer), sim_folder::high) << "the square course raises pin 18";
    if (e.sig != 0) {
        ASSERT_EQ(kill(run.pid, e.sig), 0);
        EXPECT_TRUE(took_its_course(run.wait_end(), e.sig)) << describe_status(run.status);
        // Held open until the program has ended, so that a lost reader cannot be what ended it.
        close(out[0]);
    } else {
        close(out[0]);
        EXPECT_TRUE(ended_by_signal(run.wait_end(), SIGPIPE)) << describe_status(run.status);
    }
    expect_rest_at_end(run.peer, benchcheck_square_case);
    EXPECT_EQ(pato_level(run.peer), sim_folder::low);
}

// Names become part of the test names, so they must be unique and without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(endings, square_course_ended,
                         testing::Values(ending{"sigterm", SIGTERM}, ending{"sigint", SIGINT},
                                         ending{"sighup", SIGHUP}, ending{"sigquit", SIGQUIT},
                                         ending{"reader_gone", 0}, ending{"sigsegv", SIGSEGV},
                                         ending{"sigbus", SIGBUS}, ending{"sigfpe", SIGFPE},
                                         ending{"sigill", SIGILL}, ending{"sigtrap", SIGTRAP},
                                         ending{"sigabrt", SIGABRT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
