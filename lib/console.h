// Numbers typed at the console of the interactive programs: the prompt as a line, then one line
// of input (at most 255 characters; a longer line is taken in pieces by the next reads) and one
// decimal integer from its start, as "%d" reads it. A number beyond int saturates.
#pragma once

enum class console_result {
    number,     // a number was read into the target
    no_number,  // the line held no number; the target is unchanged
    end,        // standard input has ended; the target is unchanged
};

console_result console_read_int(const char* prompt, int* target);
