#include "console.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

console_result console_read_int(const char* prompt, int* target) {
    std::puts(prompt);
    char line[256];
    if (std::fgets(line, sizeof line, stdin) == nullptr) {
        return console_result::end;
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
