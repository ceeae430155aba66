// robotsim as a process, with small shell programs in place of the robot's: the folder it
// hands over, the raw wire, the buttons, the pulled cable, and how it ends.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "lib/arduino.h"
#include "platform/sim_folder.h"
#include "protocol/gpio_pins.h"
#include "protocol/request_codes.h"
#include "tests/process/live_sim.h"
#include "tests/robotsim/http_client.h"
#include "tests/support/sim_session.h"

namespace {

using testing::ElementsAre;

// A shell program in `folder`, its path.
std::string shell_program(const temp_folder& folder, const std::string& script) {
    const std::string file = folder.file("program.sh");
    std::FILE* out = std::fopen(file.c_str(), "w");
    std::fprintf(out, "#!/bin/sh\n%s\n", script.c_str());
    std::fclose(out);
    chmod(file.c_str(), 0700);
    return file;
}

// The script runs with $tty and $gpio naming the serial port and the GPIO header of its folder.
sim_run run_shell(const std::vector<std::string>& flags, const std::string& script,
                  const process_options& options = {}) {
    temp_folder folder;
    const std::string files = std::string("tty=\"$ROBOT_SIM_DIR/") + sim_folder::serial_file +
                              "\"\ngpio=\"$ROBOT_SIM_DIR/" + sim_folder::gpio_file + "\"\n";
    return run_sim(flags, shell_program(folder, files + script), options);
}

const std::vector<std::string> page_flags = {"--view", "--port", "0"};

// The frame of a query as printf's octal escapes, for a shell program to write.
std::string query_escapes(std::int16_t code) {
    std::string escapes;
    for (const std::uint8_t byte : arduino_encode1(arduino_encode2({code, 0, 0}))) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\%03o", byte);
        escapes += escape;
    }
    return escapes;
}

TEST(robotsim, hands_the_program_a_fresh_folder_and_removes_it_after) {
    const sim_run run = run_shell({}, R"(d="$ROBOT_SIM_DIR"
echo "$d"
test -L "$tty" && test -c "$tty" && echo tty
wc -c < "$gpio"
cat "$gpio"; echo)");
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    ASSERT_EQ(run.out.size(), 4u) << run.process.out;
    EXPECT_EQ(run.out[1], "tty");
    EXPECT_EQ(run.out[2], std::to_string(sim_folder::gpio_pins));
    EXPECT_EQ(run.out[3], std::string(sim_folder::gpio_pins, sim_folder::high));
    struct stat info;
    EXPECT_NE(stat(run.out[0].c_str(), &info), 0) << run.out[0] << " is still there";
}

TEST(robotsim, passes_every_byte_unchanged_both_ways) {
    // Bytes that a terminal in its usual mode would translate or act on (CR, LF, Ctrl-C,
    // XON/XOFF, DEL), then a battery query whose reply carries CR (0d) as well.
    const sim_run run = run_shell({"--battery", "840,840"}, R"(exec 3<>"$tty"
printf '\200\015\012\003\021\023\177' >&3
printf ')" + query_escapes(request_batt_query) + R"(' >&3
dd bs=7 count=1 <&3 2>/dev/null | od -An -tx1)");
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    EXPECT_THAT(run.out, ElementsAre(" 81 52 00 34 40 0d 10"));
    ASSERT_GE(run.trace.size(), 4u);
    EXPECT_EQ(run.trace[1].who, "prog>ctl");
    EXPECT_EQ(run.trace[1].bytes, "80 0d 0a 03 11 13 7f");
    EXPECT_EQ(run.trace[2].meaning, "battery?");
    EXPECT_EQ(run.trace[3].who, "ctl>prog");
    EXPECT_EQ(run.trace[3].bytes, "81 52 00 34 40 0d 10");
    EXPECT_EQ(run.trace[3].meaning, "battery? -> 8.40, 8.40");
}

using bytes = std::vector<std::uint8_t>;

bytes frame_bytes(arduino_message m) {
    const arduino_frame f = arduino_encode1(arduino_encode2(m));
    return {f.begin(), f.end()};
}

// The bytes as the trace shows them ("80 00 40"), or as od -tx1 prints them, each after a space.
std::string hex(const bytes& b, bool od = false) {
    std::string text;
    for (const std::uint8_t byte : b) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", byte);
        if (od || !text.empty()) {
            text += ' ';
        }
        text += two;
    }
    return text;
}

// The bytes as printf's octal escapes.
std::string escaped(const bytes& b) {
    std::string text;
    for (const std::uint8_t byte : b) {
        char four[5];
        std::snprintf(four, sizeof four, "\\%03o", byte);
        text += four;
    }
    return text;
}

TEST(robotsim, shows_stray_bytes_and_broken_frames_and_still_reads_the_next_frame) {
    const bytes stray{0x01, 0x02};
    bytes cut = frame_bytes({request_straight, 30, 100});
    cut.resize(3);
    const bytes query = frame_bytes({request_runmode_query, 0, 0});
    const sim_run run =
        run_shell({}, "exec 3<>\"$tty\"\nprintf '" + escaped(stray) + escaped(cut) +
                          escaped(query) + "' >&3\ndd bs=7 count=1 <&3 2>/dev/null | od -An -tx1");
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    // At rest, speed 0, and in the second argument the firmware's reset cause: a power-up.
    const bytes at_rest = frame_bytes({request_stop, 0, 1});
    EXPECT_THAT(run.out, ElementsAre(hex(at_rest, true)));
    std::vector<std::string> seen;
    for (const trace_entry& e : run.trace) {
        if (e.who != "ctl") {
            seen.push_back(e.bytes + " | " + e.meaning);
        }
    }
    EXPECT_THAT(seen, ElementsAre(hex(stray) + " | stray bytes without a start mark",
                                  hex(cut) + " | broken frame: 3 of 7 bytes, cut short",
                                  hex(query) + " | run-mode?",
                                  hex(at_rest) + " | run-mode? -> at rest, speed 0"));
}

TEST(robotsim, presses_the_buttons_of_the_scenario_at_their_times) {
    const sim_run run = run_shell({"--buttons", "0.3:decide+right 1.2:none"}, R"(sleep 0.8
cat "$gpio"; echo
sleep 1
cat "$gpio"; echo)");
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    ASSERT_EQ(run.out.size(), 2u);
    std::string pressed(sim_folder::gpio_pins, sim_folder::high);
    pressed[protocol::decide_pin] = sim_folder::low;
    pressed[protocol::right_pin] = sim_folder::low;
    EXPECT_EQ(run.out[0], pressed);
    EXPECT_EQ(run.out[1], std::string(sim_folder::gpio_pins, sim_folder::high));
}

TEST(robotsim, a_pulled_cable_takes_the_device_away) {
    const sim_run run = run_shell({"--unplug-at", "0.3"}, R"(exec 3<>"$tty"
test -e "$tty" && echo plugged
sleep 1
test -e "$tty" || echo gone
printf '\200\002\100\000\000\000\000' >&3 2>/dev/null || echo "write failed")");
    ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
    EXPECT_THAT(run.out, ElementsAre("plugged", "gone", "write failed"));
}

// The program reads a reply 50 ms after its query: a reply sent later than that is marked, once,
// with how late it went out, counted from its query, and one sent in time is not. Two queries go
// out back to back, so that each reply must be told apart by the query it answers.
TEST(robotsim, marks_every_reply_sent_past_the_window_of_its_query) {
    struct delay_case {
        const char* late_ms;
        bool all_late;
    };
    for (const delay_case& c : {delay_case{"0", false}, {"20", false}, {"80", true}}) {
        SCOPED_TRACE(std::string("--late-replies ") + c.late_ms);
        const sim_run run = run_shell({"--late-replies", c.late_ms}, R"(exec 3<>"$tty"
printf ')" + query_escapes(request_runmode_query) + query_escapes(request_batt_query) +
                                                                         R"(' >&3
head -c 14 <&3 | od -An -tx1)");
        ASSERT_TRUE(run.process.exited_with(0)) << run.process.err;
        std::vector<trace_entry> queries;
        std::vector<trace_entry> replies;
        for (const trace_entry& e : run.trace) {
            if (e.who == "prog>ctl") {
                queries.push_back(e);
            } else if (e.who == "ctl>prog") {
                replies.push_back(e);
            }
        }
        ASSERT_EQ(queries.size(), 2u);
        ASSERT_EQ(replies.size(), 2u);
        const char* const answers[] = {"run-mode? -> at rest", "battery? -> 8.40, 8.40"};
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string& meaning = replies[i].meaning;
            const double gap_ms = (replies[i].t - queries[i].t) * 1000.0;
            int marked_ms = -1;
            const bool marked =
                std::sscanf(meaning.c_str(), "late, %d ms after its query: ", &marked_ms) == 1;
            EXPECT_NE(meaning.find(answers[i]), std::string::npos) << meaning;
            EXPECT_EQ(meaning.find("late"), meaning.rfind("late")) << "said twice: " << meaning;
            if (c.all_late) {
                EXPECT_TRUE(marked) << meaning;
            }
            // The trace's times are rounded to the millisecond: right at the window's edge
            // either way is right.
            if (gap_ms > 51) {
                EXPECT_TRUE(marked) << gap_ms << " ms: " << meaning;
            } else if (gap_ms < 49) {
                EXPECT_FALSE(marked) << gap_ms << " ms: " << meaning;
            }
            if (marked) {
                EXPECT_NEAR(marked_ms, gap_ms, 1.5) << meaning;
            }
        }
    }
}

TEST(robotsim, ends_with_the_exit_status_of_the_program) {
    EXPECT_TRUE(run_shell({}, "exit 3").process.exited_with(3));
    EXPECT_TRUE(run_shell({}, "exit 0").process.exited_with(0));
}

TEST(robotsim, ends_by_the_signal_that_ended_the_program) {
    const process_result result = run_shell({}, "kill -TERM $$").process;
    ASSERT_FALSE(result.timed_out);
    ASSERT_TRUE(WIFSIGNALED(result.wait_status)) << result.wait_status;
    EXPECT_EQ(WTERMSIG(result.wait_status), SIGTERM);
}

TEST(robotsim, a_program_that_is_not_there_ends_with_127) {
    const process_result result = run_process({ROBOTSIM, "--", "/no/such/program"});
    EXPECT_TRUE(result.exited_with(127));
    EXPECT_NE(result.err.find("robotsim: cannot start /no/such/program"), std::string::npos);
}

TEST(robotsim, a_wrong_option_ends_with_2_and_help_with_0) {
    const process_result wrong = run_process({ROBOTSIM, "--speed-up", "0", "prog"});
    EXPECT_TRUE(wrong.exited_with(2));
    EXPECT_NE(wrong.err.find("--speed-up"), std::string::npos);
    const process_result help = run_process({ROBOTSIM, "--help"});
    EXPECT_TRUE(help.exited_with(0));
    EXPECT_EQ(help.out.rfind("Usage: robotsim [OPTIONS] [--] PROGRAM [ARG...]", 0), 0u);
}

TEST(robotsim, with_its_page_it_stays_after_the_program_until_a_signal_ends_it) {
    // The program leaves behind a process of its group that ends robotsim a second later.
    const sim_run run =
        run_shell({"--view", "--port", "0"}, R"((sleep 1; kill -INT $PPID) >/dev/null 2>&1 &
exit 3)");
    ASSERT_FALSE(run.process.timed_out);
    EXPECT_TRUE(run.process.exited_with(3)) << run.process.err;
    EXPECT_GE(run.process.seconds, 0.9);
    EXPECT_THAT(run.process.err, testing::HasSubstr("robotsim: the page: http://127.0.0.1:"));
    EXPECT_THAT(
        run.process.err,
        testing::HasSubstr("the program has ended; the page stays until robotsim is ended"));
}

// As `timeout`, systemd or a script end it: one signal, while the program runs. The program
// comes to rest its own way and ends, and robotsim with it: its page does not keep it.
TEST(robotsim, with_its_page_it_ends_with_the_program_when_a_signal_ended_both) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        temp_folder folder;
        live_sim sim(
            page_flags,
            shell_program(folder, "trap 'echo at rest; exit 5' " + std::string(sigabbrev_np(sig)) +
                                      "\necho running\nwhile :; do sleep 0.1; done"),
            "");
        ASSERT_GT(sim.page_port(), 0) << sim.err();
        for (int i = 0; i < 500 && sim.out().empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(kill(sim.robotsim(), sig), 0);
        const std::optional<int> status = sim.wait_end(15s);
        ASSERT_TRUE(status) << "robotsim stays after its program has ended\n" << sim.err();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 5) << describe_status(status);
        EXPECT_THAT(sim.out(), ElementsAre("running", "at rest"));
    }
}

// After a program that ended by itself, robotsim stays with its page: one signal ends it at
// once, whatever the page's connections are doing (a feed, an idle connection, a request head
// still coming a byte at a time).
TEST(robotsim, with_its_page_after_the_program_it_ends_at_once_on_a_signal) {
    temp_folder folder;
    live_sim sim(page_flags, shell_program(folder, "exit 0"), "");
    const int port = sim.page_port();
    ASSERT_GT(port, 0) << sim.err();
    ASSERT_TRUE(sim.wait_for_trace("the program ended with exit status 0"));
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const int feed = connect_loopback(port);
    ASSERT_TRUE(send_text(feed, "GET /events HTTP/1.1\r\n" + host + "\r\n"));
    receive_until(feed, [](const std::string& got) { return got.find("retry:") != got.npos; });
    const int idle = connect_loopback(port);
    const int slow = connect_loopback(port);
    ASSERT_GE(idle, 0);
    ASSERT_GE(slow, 0);
    std::optional<trickling_clients> trickle;
    trickle.emplace(std::vector<int>{slow}, "GET / HTTP/1.1\r\n" + host + "X-Slow: ", 200ms);
    std::this_thread::sleep_for(500ms);
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(sim.robotsim(), SIGTERM), 0);
    const std::optional<int> status = sim.wait_end(15s);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    trickle.reset();
    for (const int fd : {feed, idle, slow}) {
        close(fd);
    }
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(status);
    // It takes milliseconds; a limit well clear of a busy machine's delays, and of the seconds
    // that a connection's time-out would take.
    EXPECT_LT(seconds, 3.0);
}

// A gigabyte of zeros, compressed with brotli into less than a kilobyte.
std::string brotli_of_zeros(std::size_t megabytes) {
    BrotliEncoderState* state = BrotliEncoderCreateInstance(nullptr, nullptr, nullptr);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_QUALITY, 5);
    BrotliEncoderSetParameter(state, BROTLI_PARAM_LGWIN, 24);
    const std::vector<std::uint8_t> zeros(std::size_t{1} << 20, 0);
    std::string out;
    for (std::size_t i = 0; i <= megabytes; ++i) {
        const bool last = i == megabytes;
        const BrotliEncoderOperation op = last ? BROTLI_OPERATION_FINISH : BROTLI_OPERATION_PROCESS;
        std::size_t in_left = last ? 0 : zeros.size();
        const std::uint8_t* in = zeros.data();
        do {
            std::uint8_t chunk[4096];
            std::size_t out_left = sizeof chunk;
            std::uint8_t* next = chunk;
            BrotliEncoderCompressStream(state, op, &in_left, &in, &out_left, &next, nullptr);
            out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - out_left);
        } while (in_left > 0 || BrotliEncoderHasMoreOutput(state) ||
                 (last && !BrotliEncoderIsFinished(state)));
    }
    BrotliEncoderDestroyInstance(state);
    return out;
}

// The most memory a process has held since its peak was last reset, in kB.
long peak_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

// A compressed body (here a gigabyte of zeros as 1 kB of brotli, on the console line) is refused
// as it comes, and robotsim's memory stays where it was.
TEST(robotsim, with_its_page_a_compressed_body_is_refused_and_leaves_its_memory_as_it_was) {
    const std::string bomb = brotli_of_zeros(1024);
    ASSERT_LT(bomb.size(), 4096u) << "small enough for any body the page takes";
    temp_folder folder;
    live_sim sim(page_flags, shell_program(folder, "exec sleep 30"), "");
    const int port = sim.page_port();
    ASSERT_GT(port, 0) << sim.err();
    const std::string at = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(http_request(port, "GET", "/", "Host: " + at + "\r\n").status, 200);
    std::ofstream("/proc/" + std::to_string(sim.robotsim()) + "/clear_refs") << "5";
    const long before = peak_kb(sim.robotsim());
    ASSERT_GT(before, 0);
    for (const char* encoding : {"br", "gzip"}) {
        const http_reply reply = http_request(port, "POST", "/line",
                                              "Host: " + at + "\r\nOrigin: http://" + at +
                                                  "\r\nContent-Encoding: " + encoding + "\r\n",
                                              bomb);
        EXPECT_EQ(reply.status, 415) << encoding;
    }
    const long after = peak_kb(sim.robotsim());
    EXPECT_LT(after - before, 64 * 1024)
        << "peak " << before << " kB before, " << after << " kB after";
    EXPECT_EQ(http_request(port, "GET", "/", "Host: " + at + "\r\n").status, 200);
    ASSERT_EQ(kill(sim.robotsim(), SIGTERM), 0);
    EXPECT_TRUE(sim.wait_end(15s));
}

TEST(robotsim, with_its_page_orders_after_the_program_ended_are_answered_so) {
    temp_folder folder;
    live_sim sim(page_flags, shell_program(folder, "exit 0"), "");
    const int port = sim.page_port();
    ASSERT_GT(port, 0) << sim.err();
    ASSERT_TRUE(sim.wait_for_trace("the program ended with exit status 0"));
    const std::string at = "127.0.0.1:" + std::to_string(port);
    for (const char* path : {"/line", "/end-input"}) {
        const http_reply reply = http_request(
            port, "POST", path, "Host: " + at + "\r\nOrigin: http://" + at + "\r\n", "1");
        EXPECT_EQ(reply.status, 409) << path;
        EXPECT_EQ(reply.body, "the program has ended\n") << path;
    }
    ASSERT_EQ(kill(sim.robotsim(), SIGTERM), 0);
    EXPECT_TRUE(sim.wait_end(15s));
}

// Standard input piped into robotsim reaches the program as it would without the page.
TEST(robotsim, with_its_page_piped_input_reaches_the_program) {
    process_options options;
    options.input = {{0ms, "7\n"}};
    options.limit = 20s;
    const sim_run run = run_shell(page_flags, R"(read x; echo "got $x"
(sleep 0.3; kill -TERM $PPID) >/dev/null 2>&1 &
exit 0)",
                                  options);
    ASSERT_FALSE(run.process.timed_out) << run.process.err;
    EXPECT_TRUE(run.process.exited_with(0)) << run.process.err;
    EXPECT_THAT(run.out, ElementsAre("got 7"));
}

TEST(robotsim, a_taken_port_for_its_page_ends_it_before_the_program_starts) {
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&at), &size), 0);
    const std::string port = std::to_string(ntohs(at.sin_port));
    const sim_run run = run_shell({"--view", "--port", port}, "echo started");
    close(taken);
    EXPECT_TRUE(run.process.exited_with(125)) << run.process.err;
    EXPECT_THAT(run.process.err, testing::HasSubstr("cannot listen on 127.0.0.1:" + port));
    EXPECT_TRUE(run.out.empty());
}

TEST(robotsim, writes_its_picture_into_the_working_folder_by_default) {
    temp_folder folder;
    process_options options;
    options.folder = folder.path();
    const process_result result = run_process({ROBOTSIM, "/bin/true"}, options);
    ASSERT_TRUE(result.exited_with(0)) << result.err;
    EXPECT_NE(result.err.find("robotsim: picture of the run: robotsim-true.svg"),
              std::string::npos);
    EXPECT_TRUE(svg_xml(read_file(folder.file("robotsim-true.svg"))).ok());
}

}  // namespace
