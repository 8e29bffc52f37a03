# What the toolchain files share: a Debian cross toolchain (crossbuild-essential-ARCH)
# and the target's libraries as multiarch packages (libjsoncpp-dev:ARCH...), whose
# files live in the machine's own folders under the target's triplet. Set
# nm_cross_triplet and nm_cross_qemu before including this file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${nm_cross_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${nm_cross_triplet}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${nm_cross_triplet})

# Programs (sh, valgrind, pkg-config) are the machine's own; libraries,
# headers and packages are searched in the target's folders alone.
set(CMAKE_FIND_ROOT_PATH /usr/${nm_cross_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${nm_cross_triplet}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# CTest starts the test programs through qemu; what those programs start in
# turn (the client, the daemons, the fixtures) runs through qemu registered
# with binfmt_misc.
find_program(nm_cross_emulator qemu-${nm_cross_qemu}-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${nm_cross_emulator})
