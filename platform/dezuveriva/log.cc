#include "log.h"

#include <stdio.h>

namespace dezuveriva {

// One call for the whole line: standard error is unbuffered, and lines of
// the loop and the workers must not mix.
void log_line(const std::string& text) { fprintf(stderr, "dezuveriva: %s\n", text.c_str()); }

}  // namespace dezuveriva
