# Debian's cross compilers (g++-aarch64-linux-gnu, g++-arm-linux-gnueabihf):
# included by the toolchain files beside it, which set PCORD_CROSS_TRIPLET
# and CMAKE_SYSTEM_PROCESSOR first. tools/cross.sh picks the file.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${PCORD_CROSS_TRIPLET}-g++)
# The target's headers and libraries only; programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${PCORD_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
