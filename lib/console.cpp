#include "console.h"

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

}  // namespace

console_result console_read_int(const char* prompt, int* target) {
    std::puts(prompt);
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return console_result::end;
    }
    // Taken in pieces, a long line would give numbers that were never typed as such: the digits
    // split at the cut, or a number far into the line read as the next answer.
    const std::size_t length = std::strlen(line);
    if (length == sizeof line - 1 && line[length - 1] != '\n' && drop_rest_of_long_line()) {
        return console_result::no_number;
    }
    // strtol takes what "%d" takes (blanks, a sign, digits) but has a defined result on overflow.
    char* end = nullptr;
    const long value = std::strtol(line, &end, 10);
    if (end == line) {
        return console_result::no_number;
    }
    if (value > INT_MAX) {
        *target = INT_MAX;
    } else if (value < INT_MIN) {
        *target = INT_MIN;
    } else {
        *target = static_cast<int>(value);
    }
    return console_result::number;
}
