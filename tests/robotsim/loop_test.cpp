// The loop that a run turns, with parts made for the test, and the program's console on real
// pipes.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "run/console.h"
#include "run/loop.h"

namespace {

using testing::ElementsAre;

// Keeps what the loop asked of it, under a name, in a log shared by the parts of a test.
class logging_part final : public loop_part {
  public:
    logging_part(std::string name, std::vector<std::string>* log) : name_(name), log_(log) {}

    void watch(std::vector<int>* fds) const override {
        if (fd >= 0) {
            fds->push_back(fd);
        }
    }
    std::optional<double> deadline() const override { return due; }
    void on_time(double t) override {
        if (due && t >= *due) {
            log_->push_back(name_ + " due");
            woke_at = t;
            due.reset();
        }
    }
    void on_ready(int ready) override {
        char byte;
        [[maybe_unused]] const ssize_t n = read(ready, &byte, 1);
        log_->push_back(name_ + " ready");
    }
    void on_stop() override { log_->push_back(name_ + " stop"); }
    void on_continue() override { log_->push_back(name_ + " continue"); }

    int fd = -1;
    std::optional<double> due;
    double woke_at = -1;

  private:
    std::string name_;
    std::vector<std::string>* log_;
};

struct pipe_pair {
    pipe_pair() {
        int fds[2];
        if (pipe(fds) == 0) {
            read_end = fds[0];
            write_end = fds[1];
        }
    }
    ~pipe_pair() {
        for (int fd : {read_end, write_end}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int read_end = -1;
    int write_end = -1;
};

TEST(event_loop, wakes_no_sooner_than_the_first_deadline_and_serves_only_that_part) {
    sim_clock clock;
    event_loop loop(clock);
    std::vector<std::string> log;
    logging_part soon("soon", &log);
    logging_part later("later", &log);
    soon.due = clock.now() + 0.03;
    later.due = clock.now() + 30;
    loop.add(soon);
    loop.add(later);
    ASSERT_TRUE(loop.wait());
    EXPECT_THAT(log, ElementsAre("soon due"));
    EXPECT_GE(soon.woke_at, 0.03);
}

// After a wait every part first acts on what is due, in the order the parts were added, and only
// then does each readable descriptor go to the part that watches it.
TEST(event_loop, serves_what_is_due_first_then_each_ready_descriptor_to_its_own_part) {
    sim_clock clock;
    event_loop loop(clock);
    std::vector<std::string> log;
    logging_part first("first", &log);
    logging_part second("second", &log);
    logging_part third("third", &log);
    pipe_pair for_first;
    pipe_pair for_third;
    first.fd = for_first.read_end;
    third.fd = for_third.read_end;
    loop.add(first);
    loop.add(second);
    loop.add(third);
    second.due = 0;
    third.due = 0;
    ASSERT_EQ(write(for_third.write_end, "x", 1), 1);
    ASSERT_TRUE(loop.wait());
    EXPECT_THAT(log, ElementsAre("second due", "third due", "third ready"));

    log.clear();
    ASSERT_EQ(write(for_first.write_end, "x", 1), 1);
    ASSERT_TRUE(loop.wait());
    EXPECT_THAT(log, ElementsAre("first ready"));

    log.clear();
    loop.tell_stop();
    loop.tell_continue();
    EXPECT_THAT(log, ElementsAre("first stop", "second stop", "third stop", "first continue",
                                 "second continue", "third continue"));
}

// The console with the program's standard output and input on pipes; robotsim's own standard
// output on a third one for the time of the test.
class console_test : public testing::Test {
  protected:
    void SetUp() override {
        std::fflush(stdout);  // the test's own report stays out of the relay
        saved_stdout_ = dup(STDOUT_FILENO);
        ASSERT_GE(dup2(relayed_.write_end, STDOUT_FILENO), 0);
        child_.output = program_out_.read_end;
        program_out_.read_end = -1;  // the console closes it
        child_.input = program_in_.write_end;
        program_in_.write_end = -1;
        fcntl(program_in_.read_end, F_SETFL, O_NONBLOCK);
        fcntl(relayed_.read_end, F_SETFL, O_NONBLOCK);
        console_.on_line([this](double, std::string_view line) { lines_.emplace_back(line); });
        loop_.add(console_);
    }
    void TearDown() override {
        std::fflush(stdout);
        dup2(saved_stdout_, STDOUT_FILENO);
        close(saved_stdout_);
    }

    // The program writes `text`; the loop turns until the console has read it all.
    void program_writes(const std::string& text) {
        ASSERT_EQ(write(program_out_.write_end, text.data(), text.size()),
                  static_cast<ssize_t>(text.size()));
        std::string got;
        while (got.size() < text.size()) {
            ASSERT_TRUE(loop_.wait());
            got += drain(relayed_.read_end);
        }
        EXPECT_EQ(got, text) << "the relay changed the program's bytes";
    }
    static std::string drain(int fd) {
        std::string got;
        char bytes[8192];
        ssize_t n;
        while ((n = read(fd, bytes, sizeof bytes)) > 0) {
            got.append(bytes, static_cast<std::size_t>(n));
        }
        return got;
    }

    pipe_pair program_out_;
    pipe_pair program_in_;
    pipe_pair relayed_;
    int saved_stdout_ = -1;
    child_process child_;
    sim_clock clock_;
    event_loop loop_{clock_};
    program_console console_{child_, clock_};
    std::vector<std::string> lines_;
};

TEST_F(console_test, cuts_what_the_program_writes_into_whole_lines_across_reads) {
    program_writes("Arduino opened\r\nstr_");
    program_writes("speed? [cm/s]\n\nEnd");
    EXPECT_THAT(lines_, ElementsAre("Arduino opened", "str_speed? [cm/s]", ""));
    program_writes("\n");
    EXPECT_THAT(lines_, ElementsAre("Arduino opened", "str_speed? [cm/s]", "", "End"));
}

TEST_F(console_test, keeps_the_start_of_a_line_too_long_to_keep_whole) {
    const std::string longest(4096, 'a');
    program_writes(longest + "bbbb\nnext\n");
    EXPECT_THAT(lines_, ElementsAre(longest, "next"));
}

TEST_F(console_test, types_for_the_program_until_its_input_is_closed) {
    console_.type("30\n");
    console_.type("45\n");
    EXPECT_EQ(drain(program_in_.read_end), "30\n45\n");
    console_.close_input();
    console_.type("0\n");
    char byte;
    EXPECT_EQ(read(program_in_.read_end, &byte, 1), 0) << "the program's input did not end";
}

}  // namespace
