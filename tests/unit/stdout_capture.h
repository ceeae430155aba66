// Takes over standard output for the code under test and keeps what it prints line by line. With
// each line goes a probe of the test's choosing, taken at the moment the line's newline is written,
// so a test can tell what had already happened when a message came out (all pin calls made, all
// waiting bytes drained), not only what was printed in the end.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

struct printed_line {
    std::string text;  // with its newline
    long long probe;
    friend bool operator==(const printed_line&, const printed_line&) = default;
};

class stdout_capture {
  public:
    explicit stdout_capture(std::function<long long()> probe = [] { return 0LL; })
        : probe_(std::move(probe)), saved_(stdout) {
        cookie_io_functions_t io{};
        io.write = &stdout_capture::write;
        FILE* stream = fopencookie(this, "w", io);
        if (stream != nullptr) {
            // Unbuffered: every write reaches us inside the call that prints it.
            std::setvbuf(stream, nullptr, _IONBF, 0);
            stdout = stream;
        }
    }
    ~stdout_capture() { finish(); }
    stdout_capture(const stdout_capture&) = delete;
    stdout_capture& operator=(const stdout_capture&) = delete;

    // Gives standard output back (so that failures of the test show) and returns what was printed.
    const std::vector<printed_line>& lines() {
        finish();
        return lines_;
    }

    std::string text() {
        std::string all;
        for (const printed_line& line : lines()) {
            all += line.text;
        }
        return all;
    }

  private:
    static ssize_t write(void* cookie, const char* buf, std::size_t size) {
        auto* self = static_cast<stdout_capture*>(cookie);
        for (std::size_t i = 0; i < size; ++i) {
            self->pending_ += buf[i];
            if (buf[i] == '\n') {
                self->lines_.push_back({std::move(self->pending_), self->probe_()});
                self->pending_.clear();
            }
        }
        return static_cast<ssize_t>(size);
    }

    void finish() {
        if (stdout == saved_) {
            return;
        }
        std::fclose(stdout);
        stdout = saved_;
        if (!pending_.empty()) {
            lines_.push_back({std::move(pending_), probe_()});
            pending_.clear();
        }
    }

    std::function<long long()> probe_;
    FILE* saved_;
    std::string pending_;
    std::vector<printed_line> lines_;
};
