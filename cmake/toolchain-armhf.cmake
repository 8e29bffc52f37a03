# Debian's armhf (scripts/test-cross): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#   -DNM_CROSS_ROOT=DIR, DIR a root of the target's libraries (scripts/make-root).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(nm_cross_triplet arm-linux-gnueabihf)
set(nm_cross_qemu arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
