// The service's one way to standard error: each line "dezuveriva: TEXT",
// whichever thread writes it.
#ifndef PLATFORM_DEZUVERIVA_LOG_H
#define PLATFORM_DEZUVERIVA_LOG_H

#include <string>

namespace dezuveriva {

void log_line(const std::string& text);

}  // namespace dezuveriva

#endif
