# Debian's s390x (scripts/test-cross): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-s390x.cmake
#   -DNM_CROSS_ROOT=DIR, DIR a root of the target's libraries (scripts/make-root).
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(nm_cross_triplet s390x-linux-gnu)
set(nm_cross_qemu s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
