# Debian's arm64 (scripts/test-cross): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
#   -DNM_CROSS_ROOT=DIR, DIR a root of the target's libraries (scripts/make-root).
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(nm_cross_triplet aarch64-linux-gnu)
set(nm_cross_qemu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
