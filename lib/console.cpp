#include "lib/console.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// After a read that filled the buffer without reaching the end of the line: true when the line
// went on beyond it, its rest then read and dropped up to and with its newline.
bool drop_rest_of_long_line() {
    int c = std::getchar();
    if (c == '\n' || c == EOF) {
        return false;  // the line filled the buffer exactly
    }
    while (c != '\n' && c != EOF) {
        c = std::getchar();
    }
    return true;
}

// One line of standard input into `line`, as fgets reads it (up to and with its newline, at most
// size - 1 bytes), but counted as it is read: a NUL typed into the line is a byte like any other,
// where strlen would end the line there. The count of bytes read; 0 at the end of input.
std::size_t read_line(char* line, std::size_t size) {
    std::size_t length = 0;
    while (length < size - 1) {
        const int c = std::getchar();
        if (c == EOF) {
            break;
        }
        line[length++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    line[length] = '\0';
    return length;
}

}  // namespace

console_result console_read_int(const char* prompt, int* target) {
    std::puts(prompt);
    char line[256];
    const std::size_t length = read_line(line, sizeof line);
    // A read that failed (a background job of a shell nobody is left to continue gets EIO) is no
    // end of input: the program would end as if the user had finished.
    if (std::ferror(stdin) != 0) {
        std::fprintf(stderr, "failed to read standard input: %s\n", std::strerror(errno));
        return console_result::failed;
    }
    if (length == 0) {
        return console_result::end;
    }
    // Taken in pieces, a long line would give numbers that were never typed as such: the digits
    // split at the cut, or a number far into the line read as the next answer.
    if (length == sizeof line - 1 && line[length - 1] != '\n' && drop_rest_of_long_line()) {
        return console_result::no_number;
    }
    // strtoll takes what "%d" takes (blanks, a sign, digits) but has a defined result on overflow.
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(line, &end, 10);
    if (end == line || errno == ERANGE || value > INT_MAX || value < INT_MIN) {
        return console_result::no_number;
    }
    *target = static_cast<int>(value);
    return console_result::number;
}
