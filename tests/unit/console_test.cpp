// Numbers typed at the console: what a line yields, what is left for the next read, and the
// prompt that comes before each read.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/console.h"
#include "tests/unit/fixtures/stdout_capture.h"

namespace {

// Standard input holding exactly `text`, for as long as the object lives.
class stdin_from {
  public:
    // The text goes through a temporary file, which the library deletes when it is closed. The
    // rewind is needed between writing and reading: it flushes the text and moves back to its
    // start. The text must hold no zero byte, since fputs stops at one.
    explicit stdin_from(const std::string& text) : saved_(stdin), file_(std::tmpfile()) {
        std::fputs(text.c_str(), file_);
        std::rewind(file_);
        stdin = file_;
    }
    ~stdin_from() {
        // The old stream is put back before the file is closed, so that stdin never refers to a
        // closed one.
        stdin = saved_;
        std::fclose(file_);
    }
    // A copy would close the same file a second time.
    stdin_from(const stdin_from&) = delete;
    stdin_from& operator=(const stdin_from&) = delete;

  private:
    FILE* saved_;
    FILE* file_;
};

// No input below spells this number, so finding it in the target afterwards shows that the read
// stored nothing.
constexpr int untouched = -77;

struct read_case {
    const char* input;
    console_result result;
    int value;
};

const read_case read_cases[] = {
    {"42\n", console_result::number, 42},
    {"   -17\n", console_result::number, -17},
    {"\t+5\n", console_result::number, 5},
    {"12abc 34\n", console_result::number, 12},
    {"0\n", console_result::number, 0},
    {"7", console_result::number, 7},
    {"2147483647\n", console_result::number, INT_MAX},
    {"-2147483648\n", console_result::number, INT_MIN},
    {"40000\n", console_result::number, 40000},  // within int: the 16-bit wrap is the wire's
    // Beyond int no number at all, where a limit or a wrap would send a value nobody typed.
    {"2147483648\n", console_result::no_number, untouched},
    {"99999999999\n", console_result::no_number, untouched},
    {"99999999999999999999999999\n", console_result::no_number, untouched},
    {"-2147483649\n", console_result::no_number, untouched},
    {"-99999999999\n", console_result::no_number, untouched},
    {"-99999999999999999999999999\n", console_result::no_number, untouched},
    {"abc\n", console_result::no_number, untouched},
    {"\n", console_result::no_number, untouched},
    {"- 5\n", console_result::no_number, untouched},
    {"", console_result::end, untouched},
};

TEST(console_read_int, takes_one_number_from_the_line) {
    for (const read_case& c : read_cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        stdin_from input(c.input);
        int target = untouched;
        stdout_capture out;
        const console_result result = console_read_int("speed?", &target);
        EXPECT_EQ(out.text(), "speed?\n");
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(target, c.value);
    }
}

// Three lines and four calls: the empty line uses up a call of its own instead of being skipped,
// and the fourth call finds the end.
TEST(console_read_int, reads_one_line_per_call) {
    stdin_from input("1\n\n-2\n");
    std::vector<console_result> results;
    std::vector<int> values;
    stdout_capture out;
    for (int i = 0; i < 4; ++i) {
        // Set anew for each call, so that a number from the call before cannot pass for an
        // untouched target.
        int target = untouched;
        results.push_back(console_read_int("n?", &target));
        values.push_back(target);
    }
    EXPECT_EQ(out.text(), "n?\nn?\nn?\nn?\n");
    EXPECT_EQ(results, (std::vector{console_result::number, console_result::no_number,
                                    console_result::number, console_result::end}));
    EXPECT_EQ(values, (std::vector{1, untouched, -2, untouched}));
}

// A read that fails is no end of input: it is said, and told apart.
TEST(console_read_int, a_failed_read_is_a_failure_not_the_end_of_input) {
    FILE* saved = stdin;
    stdin = std::fopen("/", "r");  // opened, but every read fails (EISDIR)
    ASSERT_NE(stdin, nullptr);
    int target = untouched;
    testing::internal::CaptureStderr();
    const console_result result = [&] {
        stdout_capture out;
        return console_read_int("speed?", &target);
    }();
    const std::string err = testing::internal::GetCapturedStderr();
    std::fclose(stdin);
    stdin = saved;
    EXPECT_EQ(result, console_result::failed);
    EXPECT_EQ(target, untouched);
    EXPECT_EQ(err, "failed to read standard input: Is a directory\n");
}

// A line longer than the buffer gives no number at all, however it would split, and the next read
// takes the next line. One that just fits is read as usual.
TEST(console_read_int, a_line_longer_than_the_buffer_holds_no_number_and_is_consumed_whole) {
    // The limit is 255 characters without the newline: "12" and 253 letters still give 12, one
    // letter more gives nothing. Split after 255 characters, the first row would yield 1 and then
    // 00.
    const struct {
        const char* name;
        std::string line;  // without its newline
        console_result result;
        int value;
    } cases[] = {
        {"254 blanks, then 100", std::string(254, ' ') + "100", console_result::no_number,
         untouched},
        {"a number, then blanks past the buffer", "5" + std::string(300, ' '),
         console_result::no_number, untouched},
        {"300 digits", std::string(300, '9'), console_result::no_number, untouched},
        {"256 characters", "12" + std::string(254, 'x'), console_result::no_number, untouched},
        {"255 characters", "12" + std::string(253, 'x'), console_result::number, 12},
        {"254 characters", std::string(251, ' ') + "-42", console_result::number, -42},
        {"a whole buffer of input", std::string(5000, '7'), console_result::no_number, untouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The line is tried both with another line after it and as the very end of the input,
        // without a newline.
        for (const std::string ending : {"\n8\n", ""}) {
            stdin_from input(c.line + ending);
            std::vector<console_result> results;
            std::vector<int> values;
            {
                // The inner block ends the capture before the checks, so that it covers the two
                // reads alone.
                stdout_capture quiet;
                // The second read shows what the first one left: 8 if exactly one line was
                // consumed, otherwise a remnant of the long line.
                for (int i = 0; i < 2; ++i) {
                    int target = untouched;
                    results.push_back(console_read_int("n?", &target));
                    values.push_back(target);
                }
            }
            const bool more = !ending.empty();
            EXPECT_EQ(results,
                      (std::vector{c.result, more ? console_result::number : console_result::end}));
            EXPECT_EQ(values, (std::vector{c.value, more ? 8 : untouched}));
        }
    }
}

}  // namespace
