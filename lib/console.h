// Numbers typed at the console of the interactive programs: the prompt as a line, then one line
// of input and one decimal integer from its start, as "%d" reads it. A line of more than 255
// characters holds no number, and all of it is consumed; so does a number beyond int, which
// would otherwise reach the wire as a value nobody typed.
#pragma once

enum class console_result {
    number,     // a number was read into the target
    no_number,  // the line held no number, or was too long; the target is unchanged
    end,        // standard input has ended; the target is unchanged
    failed,     // standard input failed, which is said on standard error; the target is unchanged
};

console_result console_read_int(const char* prompt, int* target);
