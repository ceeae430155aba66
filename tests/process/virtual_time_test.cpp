// robotsim --virtual-time: runs repeat byte for byte, agree with the same runs in real time, a stop
// request wakes a sleeping worker at once, both threads of autocourse share the link, replies
// come at their line time and exact delay, a program's exit takes none of the run's time, and a
// stopping signal from outside stops the program at rest without a wait the clock cannot keep.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "protocol/frame_codec.h"
#include "protocol/serial_line.h"
#include "tests/support/sim_session.h"

namespace {

using std::chrono::milliseconds;

// A frame on the line, each byte ten bits (8N1): the model hears a query once its frame is in,
// and its reply is in one frame later.
constexpr double line_time = protocol::frame_size * 10.0 / protocol::baud;
constexpr double query_to_reply = 2 * line_time;
// How long the program waits for a query's reply; the battery watch settles 10 ms more, and a
// poll pauses 100 ms after it.
constexpr double reply_wait = protocol::reply_window_us / 1e6;

process_options typed(const std::string& text) {
    process_options options;
    options.input = {{milliseconds(0), text}};
    return options;
}

struct program_case {
    const char* name;
    std::vector<std::string> flags;
    const char* program;
    std::string input;
};

// Each of the three programs, the faults and the button scenario among them.
const program_case cases[] = {
    {"autocourse_course_3", {}, AUTOCOURSE, ""},
    {"benchcheck_square_with_faults",
     {"--noise", "0.3", "--drop-replies", "0.1", "--late-replies", "20", "--seed", "5"},
     BENCHCHECK,
     "1\n1\n"},
    {"buttondrive_scenario",
     {"--buttons", "1.0:decide 2.0:none 3.0:left 3.5:none 4.5:all"},
     BUTTONDRIVE,
     "30\n45\n0\n0\n"},
};

sim_run run_virtual(const program_case& c) {
    std::vector<std::string> flags = c.flags;
    flags.push_back("--virtual-time");
    return run_sim(flags, c.program, typed(c.input));
}

TEST(virtual_time, two_runs_give_the_same_trace_picture_and_output_byte_for_byte) {
    for (const program_case& c : cases) {
        SCOPED_TRACE(c.name);
        const sim_run first = run_virtual(c);
        const sim_run second = run_virtual(c);
        ASSERT_TRUE(first.process.exited_with(0)) << first.process.err;
        ASSERT_TRUE(second.process.exited_with(0)) << second.process.err;
        EXPECT_FALSE(first.trace.empty());
        EXPECT_EQ(first.trace_text, second.trace_text);
        EXPECT_EQ(first.svg, second.svg);
        EXPECT_EQ(first.process.out, second.process.out);
    }
}

TEST(virtual_time, a_run_asks_the_same_and_prints_the_same_as_in_real_time) {
    // Runs whose requests and lines do not hang on a few milliseconds either way, nor on the
    // second that a program on a busy machine can go without a look at its buttons.
    for (const program_case& c :
         {program_case{"buttondrive_scenario_in_two_second_steps",
                       {"--buttons", "1.0:decide 3.0:none 5.0:left 7.0:none 9.0:all"},
                       BUTTONDRIVE,
                       "30\n45\n0\n0\n"},
          program_case{"benchcheck_course_v2", {"--speed-up", "4"}, BENCHCHECK, "4\n25\n"}}) {
        SCOPED_TRACE(c.name);
        const sim_run real = run_sim(c.flags, c.program, typed(c.input));
        const sim_run virtual_run = run_virtual(c);
        ASSERT_TRUE(real.process.exited_with(0)) << real.process.err;
        ASSERT_TRUE(virtual_run.process.exited_with(0)) << virtual_run.process.err;
        EXPECT_FALSE(requests_of(real.trace).empty());
        EXPECT_EQ(requests_of(virtual_run.trace), requests_of(real.trace));
        EXPECT_EQ(virtual_run.process.out, real.process.out);
    }
}

double time_of(const std::vector<trace_entry>& trace, const std::string& meaning) {
    const auto e = std::find_if(trace.begin(), trace.end(),
                                [&meaning](const trace_entry& x) { return x.meaning == meaning; });
    return e == trace.end() ? NAN : e->t;
}

TEST(virtual_time, a_stop_request_wakes_the_worker_in_its_marker_pause_at_once) {
    // Where the first marker pause of course 3 begins, then a battery that is empty from half a
    // second into it: the battery watch's next query finds it so, within the 3 s pause.
    const sim_run full = run_virtual(cases[0]);
    const double marker = time_of(full.trace, "marker 90");
    ASSERT_FALSE(std::isnan(marker));
    const sim_run run =
        run_sim({"--virtual-time", "--drain", std::to_string(marker + 0.5)}, AUTOCOURSE);
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    const auto empty = std::find_if(run.trace.begin(), run.trace.end(), [](const trace_entry& e) {
        return e.meaning == "battery? -> 0.00, 0.00";
    });
    ASSERT_NE(empty, run.trace.end());
    const auto query = std::find_if(std::make_reverse_iterator(empty), run.trace.rend(),
                                    [](const trace_entry& e) { return e.meaning == "battery?"; });
    ASSERT_NE(query, run.trace.rend());
    const std::vector<trace_entry> after(empty + 1, run.trace.end());
    const std::vector<std::string> rest = requests_of(after);
    EXPECT_EQ(rest, (std::vector<std::string>{"stop", "line 0", "marker 0"}));
    const auto stop = std::find_if(after.begin(), after.end(),
                                   [](const trace_entry& e) { return e.meaning == "stop"; });
    ASSERT_NE(stop, after.end());
    EXPECT_GT(query->t, marker);
    EXPECT_LT(stop->t, marker + 3.0) << "before the pause's end";
    // The reply wait (50 ms) and the watch's settle (10 ms), then at once the stop: the trace's
    // times are rounded to the millisecond.
    EXPECT_NEAR(stop->t - query->t, reply_wait + 0.010, 0.0011);
}

TEST(virtual_time, both_threads_of_autocourse_share_the_link_one_exchange_at_a_time) {
    const sim_run run = run_virtual(cases[0]);
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    std::vector<trace_entry> frames;  // both ways, without robotsim's notes
    std::copy_if(run.trace.begin(), run.trace.end(), std::back_inserter(frames),
                 [](const trace_entry& e) { return e.who != "ctl"; });
    std::vector<double> battery_queries;
    double last_poll = NAN;  // the course's last poll in the motion under way
    int polls_held_up = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const trace_entry& e = frames[i];
        if (e.who != "prog>ctl") {
            continue;
        }
        if (e.meaning.back() != '?') {
            last_poll = NAN;  // a new motion, or a marker and its pause
            continue;
        }
        // The query's lock is held across the reply's wait: its reply comes next, the query's
        // frame and its own on the line after it.
        ASSERT_LT(i + 1, frames.size());
        const trace_entry& reply = frames[i + 1];
        EXPECT_EQ(reply.meaning.rfind(e.meaning + " -> ", 0), 0u) << e.t << ": " << reply.meaning;
        EXPECT_NEAR(reply.t - e.t, query_to_reply, 0.0011);
        if (e.meaning == "battery?") {
            battery_queries.push_back(e.t);
        } else if (!std::isnan(last_poll)) {
            // 50 ms for the reply and 100 ms pause, and up to 50 ms more while the battery
            // watch's exchange holds the link.
            const double gap = e.t - last_poll;
            const double poll = reply_wait + 0.100;
            EXPECT_GE(gap, poll - 0.0011) << e.t;
            EXPECT_LE(gap, poll + reply_wait + 0.0011) << e.t;
            polls_held_up += gap > poll + 0.0011;
        }
        if (e.meaning == "run-mode?") {
            last_poll = e.t;
        }
    }
    // 2 s apart, plus the reply wait and the settle, plus at most one of the course's exchanges
    // that held the link when the watch came.
    ASSERT_GE(battery_queries.size(), 30u);
    for (std::size_t i = 1; i < battery_queries.size(); ++i) {
        const double gap = battery_queries[i] - battery_queries[i - 1];
        const double cycle = 2 + reply_wait + 0.010;
        EXPECT_GE(gap, cycle - 0.0011);
        EXPECT_LE(gap, cycle + reply_wait + 0.0011);
    }
    EXPECT_GT(polls_held_up, 0) << "the watch's exchanges came between the course's polls";
}

TEST(virtual_time, a_late_reply_comes_at_its_exact_delay_after_its_line_time) {
    // The program waits 50 ms for its reply. The course's first poll goes out behind the line
    // tool's and the straight's frames, so its reply is in four frames' line time (2.4 ms) after
    // it: 47 ms late it is in time, every time; 48 ms late never.
    constexpr double first_poll_to_reply = 2 * line_time + query_to_reply;
    constexpr double in_time_ms = protocol::reply_window_us / 1000.0 - first_poll_to_reply * 1000.0;
    const int last_in_time_ms = static_cast<int>(std::floor(in_time_ms));
    struct late_case {
        std::string late_ms;
        bool in_time;
    };
    for (const late_case& c : {late_case{std::to_string(last_in_time_ms), true},
                               late_case{std::to_string(last_in_time_ms + 1), false}}) {
        SCOPED_TRACE(std::string("--late-replies ") + c.late_ms);
        const sim_run run =
            run_sim({"--virtual-time", "--late-replies", c.late_ms}, BENCHCHECK, typed("4\n25\n"));
        ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
        const svg_xml svg(run.svg);
        ASSERT_TRUE(svg.ok());
        const std::string drawn = svg.legend("distance drawn: ");
        if (c.in_time) {
            EXPECT_EQ(drawn, "distance drawn: 50.0 cm");
        } else {
            // The first poll finds no reply and takes it for the end of the run.
            EXPECT_LT(std::stod(drawn.substr(drawn.find(':') + 1)), 10) << drawn;
        }
        const auto late = std::count_if(run.trace.begin(), run.trace.end(), [](const auto& e) {
            return e.meaning.rfind("late, ", 0) == 0;
        });
        EXPECT_EQ(late > 0, !c.in_time);
    }
}

TEST(virtual_time, the_run_s_time_stands_still_once_the_program_has_begun_to_exit) {
    // The program ends 0.1 s into a straight run of over 3 s and then sleeps half a second on its
    // way out, as ThreadSanitizer's runtime does at exit. The clock must not take that sleep for
    // a wait on the run's time and move on to the end of the motion: the program ends at 0.1 s,
    // during the run, which then runs on to its end without it.
    for (const char* how : {"outside", "platform"}) {
        SCOPED_TRACE(how);
        const sim_run run =
            run_sim({"--virtual-time"}, std::vector<std::string>{EXIT_PROGRAM, how});
        ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
        EXPECT_NEAR(time_of(run.trace, "the program ended with exit status 0"), 0.1, 0.0011)
            << run.trace_text;
        EXPECT_FALSE(std::isnan(time_of(
            run.trace, "the program has ended during a straight, which runs on to its end")))
            << run.trace_text;
        EXPECT_NEAR(end_pose(run.svg).x, 100, 0.5) << "the run on to its end, 100 cm";
    }
}

// A file of /proc/PID; empty once the process has gone (a stream would throw on the failed read).
std::string proc_file(pid_t pid, const char* name) {
    const int fd =
        open(("/proc/" + std::to_string(pid) + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    char buf[4096];
    for (ssize_t n = 0; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) {
        text.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) {
        close(fd);
    }
    return text;
}

// The state letter of process `pid` (R, S, T, ...); '?' once it has gone.
char state_of(pid_t pid) {
    const std::string stat = proc_file(pid, "stat");
    const std::size_t after_name = stat.rfind(") ");
    return after_name == std::string::npos ? '?' : stat[after_name + 2];
}

// The number of threads of process `pid`; 0 once it has gone.
int threads_of(pid_t pid) {
    const std::string status = proc_file(pid, "status");
    const std::size_t at = status.find("Threads:");
    return at == std::string::npos ? 0 : std::atoi(status.c_str() + at + 8);
}

// robotsim's first child, the program; -1 if it has not started within 10 s.
pid_t program_of(pid_t robotsim) {
    const std::string children =
        "/proc/" + std::to_string(robotsim) + "/task/" + std::to_string(robotsim) + "/children";
    for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < give_up;
         std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
        pid_t child = -1;
        if (std::ifstream(children) >> child) {
            return child;
        }
    }
    return -1;
}

class stopping_signal_from_outside : public testing::TestWithParam<int> {};

TEST_P(stopping_signal_from_outside, stops_the_program_at_rest_and_it_goes_on) {
    // `kill -TTIN` (say) from outside, over and over through the course, each stop continued: the
    // thread that takes the signal must not wait for the stop in a way the clock cannot keep
    // (a timed sleep, which robotsim refuses by ending the run), whatever it was doing.
    const int sig = GetParam();
    temp_folder folder;
    const int err_file = open(folder.file("err.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const pid_t sim =
        start_process({ROBOTSIM, "--virtual-time", "--trace", folder.file("trace.txt"), "--svg",
                       folder.file("run.svg"), "--", AUTOCOURSE},
                      {.in = null_stream, .out = null_stream, .err = err_file});
    close(err_file);
    ASSERT_GT(sim, 0);
    const pid_t program = program_of(sim);
    ASSERT_GT(program, 0);
    // Its course has begun, the stop armed before: the watch thread, the worker and the battery
    // watch besides the main thread. (Before that, a stop is the signal's default, at rest.)
    while (threads_of(program) > 0 && threads_of(program) < 4) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // The trace is written line by line as the run goes: what the program has sent so far.
    const auto sent = [&folder] {
        return requests_of(read_trace(read_file(folder.file("trace.txt"))));
    };
    const auto until = [program](const auto& done) {
        for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
             !done() && state_of(program) != '?' && std::chrono::steady_clock::now() < give_up;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    };
    const int course_threads = threads_of(program);
    int stops = 0;
    // While the course runs, its threads there (a sanitizer's runtime may add one of its own
    // early): once the battery watch and the worker have gone, the link closes.
    for (int i = 0; i < 30 && threads_of(program) >= course_threads; ++i) {
        kill(program, sig);
        if (!until([program] { return state_of(program) == 'T'; })) {
            continue;
        }
        ++stops;
        // At rest before it stopped: its last requests are the rest frames.
        EXPECT_TRUE(until([&sent] {
            const std::vector<std::string> now = sent();
            return now.size() >= 3 && std::vector<std::string>(now.end() - 3, now.end()) ==
                                          std::vector<std::string>{"stop", "line 0", "marker 0"};
        })) << "stop "
            << stops << ": " << testing::PrintToString(sent());
        const std::size_t at_rest = sent().size();
        kill(program, SIGCONT);
        // It goes on: its next request (after that it has taken the link again).
        until([&] { return sent().size() > at_rest; });
    }
    const std::optional<int> status = wait_child(sim, std::chrono::seconds(60));
    const std::string err = read_file(folder.file("err.txt"));
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("cannot keep such a wait")));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << describe_status(status) << err;
    EXPECT_GE(stops, 5) << "the program did not stop";
    const std::vector<trace_entry> trace = read_trace(read_file(folder.file("trace.txt")));
    EXPECT_FALSE(std::isnan(time_of(trace, "the program ended with exit status 0")));
}

// Not SIGTTOU: robotsim starts the program with it ignored, and so it stays.
INSTANTIATE_TEST_SUITE_P(virtual_time, stopping_signal_from_outside,
                         testing::Values(SIGTSTP, SIGTTIN),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
