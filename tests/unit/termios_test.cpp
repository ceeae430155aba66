// The simulated platform for real: the controller's port on a pseudo-terminal linked into the
// simulator's folder, and the GPIO header as a file there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib/arduino.h"
#include "lib/switch.h"
#include "platform/cancel.h"
#include "platform/platform.h"
#include "platform/sim_folder.h"
#include "protocol/gpio_pins.h"
#include "protocol/serial_line.h"
#include "tests/unit/fixtures/stdout_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A folder of its own for each test, named by ROBOT_SIM_DIR while the test runs.
class sim_dir : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string name = (fs::temp_directory_path() / "robot-sim-XXXXXX").string();
        ASSERT_NE(mkdtemp(name.data()), nullptr);
        dir = name;
        setenv("ROBOT_SIM_DIR", dir.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ROBOT_SIM_DIR");
        fs::remove_all(dir);
    }
    fs::path dir;
};

// The controller's end of the line: a pseudo-terminal whose slave is the folder's ttyACM0.
class sim_serial : public sim_dir {
  protected:
    void SetUp() override {
        sim_dir::SetUp();
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        const char* slave = ptsname(master);
        ASSERT_NE(slave, nullptr);
        fs::create_symlink(slave, dir / sim_folder::serial_file);
    }
    void TearDown() override {
        if (master >= 0) {
            close(master);
        }
        sim_dir::TearDown();
    }

    // Up to n bytes that the program wrote, waiting for them at most `patience`.
    std::vector<std::uint8_t> read_master(std::size_t n, std::chrono::milliseconds patience) {
        std::vector<std::uint8_t> got;
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) == 1) {
                std::uint8_t buf[16];
                const ssize_t r = read(master, buf, std::min(sizeof buf, n - got.size()));
                if (r > 0) {
                    got.insert(got.end(), buf, buf + r);
                }
            }
        }
        return got;
    }

    int master = -1;
};

int open_link() {
    stdout_capture quiet;
    return arduino_open();
}

void close_link() {
    stdout_capture quiet;
    arduino_close();
}

TEST_F(sim_serial, opens_the_folders_port_raw_at115200) {
    const int fd = serialOpen("/dev/ttyACM0", protocol::baud);
    ASSERT_GE(fd, 0);
    termios tio{};
    ASSERT_EQ(tcgetattr(fd, &tio), 0);
    serialClose(fd);

    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ISTRIP | ICRNL | INLCR | IGNCR | BRKINT | PARMRK), 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetispeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
}

TEST_F(sim_serial, counts_and_reads_the_waiting_bytes) {
    const int fd = serialOpen("/dev/ttyACM0", protocol::baud);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(serialDataAvail(fd), 0);
    const std::uint8_t sent[] = {0xFF, 0x00, 0x80};
    ASSERT_EQ(write(master, sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (serialDataAvail(fd) < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    const int counted = serialDataAvail(fd);
    const std::vector<int> got{serialGetchar(fd), serialGetchar(fd), serialGetchar(fd)};
    const int left = serialDataAvail(fd);
    serialClose(fd);
    EXPECT_EQ(counted, 3);
    EXPECT_EQ(got, (std::vector<int>{0xFF, 0x00, 0x80}));
    EXPECT_EQ(left, 0);
}

// Bytes that a cooked line would change or swallow: CR, XOFF, XON, erase, ^C, newline, and a
// start mark that stripping would turn into ^C.
constexpr arduino_frame awkward_frame{0x83, 0x0D, 0x13, 0x11, 0x7F, 0x03, 0x0A};
constexpr arduino_message awkward_message = arduino_decode2(arduino_decode1(awkward_frame));
static_assert(arduino_encode1(arduino_encode2(awkward_message)) == awkward_frame);

TEST_F(sim_serial, a_frame_sent_arrives_whole_at_the_controller) {
    ASSERT_EQ(open_link(), 0);
    arduino_send(awkward_message);
    const std::vector<std::uint8_t> got = read_master(7, 5s);
    const std::vector<std::uint8_t> more = read_master(1, 100ms);
    close_link();
    EXPECT_EQ(got, std::vector<std::uint8_t>(awkward_frame.begin(), awkward_frame.end()));
    EXPECT_TRUE(more.empty());
}

TEST_F(sim_serial, a_frame_from_the_controller_is_received_whole) {
    ASSERT_EQ(open_link(), 0);
    ASSERT_EQ(write(master, awkward_frame.data(), awkward_frame.size()),
              static_cast<ssize_t>(awkward_frame.size()));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    arduino_message message{1, 1, 1};
    int received = -1;
    while (std::chrono::steady_clock::now() < deadline) {
        received = arduino_receive(&message);
        if (received == 0) {
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    close_link();
    ASSERT_EQ(received, 0);
    EXPECT_EQ(message, awkward_message);
}

// robotsim's clock counts the bytes that the program's writes have handed to the line, so that
// it can tell when all of them have arrived. In a process of its own, whose count file is there
// from the first write on, as robotsim makes it before it starts the program.
TEST_F(sim_serial, counts_every_byte_written_for_the_clock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::ofstream(dir / "clock-sent") << std::string(8, '\0');
            if (open_link() != 0) {
                std::_Exit(2);
            }
            arduino_send(awkward_message);
            arduino_send(awkward_message);
            std::uint64_t count = 0;
            std::ifstream(dir / "clock-sent").read(reinterpret_cast<char*>(&count), sizeof count);
            std::_Exit(count == 14 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(sim_dir, a_missing_port_fails_to_open) {
    stdout_capture out;
    const int result = arduino_open();
    EXPECT_EQ(out.text(), "failed to open Arduino\n");
    EXPECT_EQ(result, -1);
}

TEST(sim_no_dir, without_the_folder_the_port_fails_to_open) {
    unsetenv("ROBOT_SIM_DIR");
    EXPECT_LT(serialOpen("/dev/ttyACM0", protocol::baud), 0);
}

// The GPIO header file: byte N is the level of pin N.
using protocol::bench_output_pin;
using protocol::decide_pin;
using protocol::left_pin;
using protocol::right_pin;

class sim_gpio : public sim_dir {
  protected:
    void SetUp() override {
        sim_dir::SetUp();
        std::string levels(sim_folder::gpio_pins, sim_folder::high);
        levels[left_pin] = sim_folder::low;
        write_file(levels);
    }
    void write_file(const std::string& levels) {
        std::ofstream(dir / sim_folder::gpio_file) << levels;
    }
    std::string file() {
        std::ifstream in(dir / sim_folder::gpio_file);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

TEST_F(sim_gpio, reads_each_level_afresh_and_writes_digits) {
    ASSERT_EQ(wiringPiSetupGpio(), 0);
    pinMode(decide_pin, 0);
    pullUpDnControl(decide_pin, 2);
    pinMode(bench_output_pin, 1);
    std::string expected(sim_folder::gpio_pins, sim_folder::high);
    expected[left_pin] = sim_folder::low;
    EXPECT_EQ(file(), expected);
    EXPECT_EQ(digitalRead(decide_pin), 1);
    EXPECT_EQ(digitalRead(left_pin), 0);

    expected[decide_pin] = sim_folder::low;
    expected[left_pin] = sim_folder::high;
    write_file(expected);
    EXPECT_EQ(digitalRead(decide_pin), 0);
    EXPECT_EQ(digitalRead(left_pin), 1);

    digitalWrite(bench_output_pin, 0);
    expected[bench_output_pin] = sim_folder::low;
    EXPECT_EQ(file(), expected);
    digitalWrite(bench_output_pin, 1);
    expected[bench_output_pin] = sim_folder::high;
    EXPECT_EQ(file(), expected);
}

// A script that writes a new file and renames it over the old one: from the rename on, reads and
// writes go to the new file, and the old one, still open elsewhere, no longer counts.
TEST_F(sim_gpio, reads_and_writes_the_file_the_path_names_now) {
    ASSERT_EQ(wiringPiSetupGpio(), 0);
    EXPECT_EQ(digitalRead(decide_pin), 1);
    EXPECT_EQ(digitalRead(left_pin), 0);
    std::fstream old_file(dir / sim_folder::gpio_file, std::ios::in | std::ios::out);
    ASSERT_TRUE(old_file.is_open());

    std::string levels(sim_folder::gpio_pins, sim_folder::high);
    levels[decide_pin] = sim_folder::low;
    std::ofstream(dir / "gpio.new") << levels;
    fs::rename(dir / (std::string(sim_folder::gpio_file) + ".new"), dir / sim_folder::gpio_file);
    EXPECT_EQ(digitalRead(decide_pin), 0);
    EXPECT_EQ(digitalRead(left_pin), 1);

    old_file.seekp(right_pin);
    old_file.put(sim_folder::low);
    old_file.flush();
    EXPECT_EQ(digitalRead(right_pin), 1);

    digitalWrite(bench_output_pin, 0);
    levels[bench_output_pin] = sim_folder::low;
    EXPECT_EQ(file(), levels);

    // No file under the name: every button reads as released until one is there again.
    fs::remove(dir / sim_folder::gpio_file);
    EXPECT_EQ(digitalRead(decide_pin), 1);
    digitalWrite(bench_output_pin, 1);
    EXPECT_FALSE(fs::exists(dir / sim_folder::gpio_file));
    write_file(std::string(sim_folder::gpio_pins, sim_folder::low));
    EXPECT_EQ(digitalRead(decide_pin), 0);
}

// Files renamed over the path again and again while the panel is read, the buttons held in every
// other one: the readings follow the renames as they come, and end at the last file's levels.
TEST_F(sim_gpio, the_panel_follows_renames_while_it_reads) {
    ASSERT_EQ(wiringPiSetupGpio(), 0);
    std::atomic<bool> renaming{true};
    std::thread script([this, &renaming] {
        for (int i = 0; i < 2000; ++i) {
            std::string levels(sim_folder::gpio_pins, sim_folder::high);
            levels[decide_pin] = levels[left_pin] = levels[right_pin] =
                (i % 2 == 0) ? sim_folder::low : sim_folder::high;
            std::ofstream(dir / "gpio.new") << levels;
            fs::rename(dir / (std::string(sim_folder::gpio_file) + ".new"),
                       dir / sim_folder::gpio_file);
        }
        renaming = false;
    });
    int seen[2] = {0, 0};  // readings of decide pressed, released
    while (renaming) {
        int decide = -1, left = -1, right = -1;
        switch_get(&decide, &left, &right);
        ++seen[decide];
    }
    script.join();
    EXPECT_GT(seen[0], 0);
    EXPECT_GT(seen[1], 0);
    int decide = -1, left = -1, right = -1;
    switch_get(&decide, &left, &right);
    EXPECT_EQ(std::vector({decide, left, right}), std::vector({1, 1, 1}));
}

// Only '0' is a pressed button: a byte of anything else, a file a script wrote wrong, reads
// as released, never as a press that nobody made.
TEST_F(sim_gpio, reads_any_byte_but_0_as_released) {
    ASSERT_EQ(wiringPiSetupGpio(), 0);
    for (const char byte : {'x', '2', ' ', '\0', '\n', 'O', '\xff'}) {
        SCOPED_TRACE(testing::Message() << "byte " << static_cast<int>(byte));
        std::string levels(64, '0');
        levels[decide_pin] = byte;
        write_file(levels);
        EXPECT_EQ(digitalRead(decide_pin), 1);
        EXPECT_EQ(digitalRead(left_pin), 0);
    }
}

TEST_F(sim_gpio, the_panel_reads_the_file) {
    stdout_capture out;
    const int result = switch_open();
    EXPECT_EQ(out.text(), "GPIO opened\n");
    ASSERT_EQ(result, 0);
    int decide = -1, left = -1, right = -1;
    switch_get(&decide, &left, &right);
    EXPECT_EQ(decide, 1);
    EXPECT_EQ(left, 0);
    EXPECT_EQ(right, 1);
}

TEST_F(sim_dir, without_the_gpio_file_the_panel_fails_to_open) {
    EXPECT_NE(wiringPiSetupGpio(), 0);
    stdout_capture out;
    const int result = switch_open();
    EXPECT_EQ(out.text(), "failed to open GPIO\n");
    EXPECT_EQ(result, -1);
}

// A sleep on the system's clock, as the simulated platform sleeps without robotsim's clock and
// the robot always does, ends at once when its thread is asked to stop: a course worker that
// slept on would hold the robot's rest frames up for the rest of a 3 s pause.
TEST(real_sleep, ends_at_once_when_its_thread_is_asked_to_stop) {
    const auto start = std::chrono::steady_clock::now();
    bool cancelled_seen = false;
    std::jthread sleeper([&cancelled_seen](std::stop_token stop) {
        const cancel_scope scope(std::move(stop));
        try {
            platform_sleep_us(60'000'000);
        } catch (const cancelled&) {
            cancelled_seen = true;
        }
    });
    std::this_thread::sleep_for(50ms);
    sleeper.request_stop();
    sleeper.join();
    EXPECT_TRUE(cancelled_seen);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "slept on after the stop request";
}

}  // namespace
