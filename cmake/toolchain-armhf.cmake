# Debian's armhf: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake (scripts/test-cross).
set(CMAKE_SYSTEM_PROCESSOR arm)
set(nm_cross_triplet arm-linux-gnueabihf)
set(nm_cross_qemu arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
