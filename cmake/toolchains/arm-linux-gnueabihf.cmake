# 32-bit ARM, hard float, ARMv7-A with VFPv3-D16 and Thumb-2: Debian's armhf.
set(ARM_TRIPLE arm-linux-gnueabihf)
set(ARM_FLAGS "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
include(${CMAKE_CURRENT_LIST_DIR}/arm-linux.cmake)
