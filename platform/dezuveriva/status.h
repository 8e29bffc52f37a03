// The answers of the reference VPN database service: {"error":N}.
#ifndef PLATFORM_DEZUVERIVA_STATUS_H
#define PLATFORM_DEZUVERIVA_STATUS_H

namespace dezuveriva {

enum Status { kDone = 0, kBadRequest = 1, kRefused = 2, kUnknownMethod = 3, kStorageFailed = 4 };

}  // namespace dezuveriva

#endif
