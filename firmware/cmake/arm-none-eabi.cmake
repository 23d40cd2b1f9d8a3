# Cross toolchain for the norvale firmware: the Debian arm-none-eabi GCC for a
# Cortex-M4 core with its single-precision floating-point unit (hard-float ABI).
#
#   cmake -S firmware -B build-fw --toolchain firmware/cmake/arm-none-eabi.cmake

set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER   arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
find_program(CMAKE_LINKER  arm-none-eabi-ld      REQUIRED)
find_program(CMAKE_OBJCOPY arm-none-eabi-objcopy REQUIRED)
find_program(CMAKE_OBJDUMP arm-none-eabi-objdump REQUIRED)
find_program(CMAKE_SIZE    arm-none-eabi-size    REQUIRED)
find_program(CMAKE_NM      arm-none-eabi-nm      REQUIRED)

# There is no hosted run-time to link a probe program against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(NORVALE_ARCH_FLAGS "-mcpu=cortex-m4 -mthumb -mfpu=fpv4-sp-d16 -mfloat-abi=hard")
# -ffp-contract=off: every floating-point step is rounded on its own (no fused
# multiply-add), as the decode of the sensor readings requires.
set(NORVALE_COMMON_FLAGS "${NORVALE_ARCH_FLAGS} -ffp-contract=off -Os -g -ffunction-sections -fdata-sections -fno-common -Wall -Wextra -Werror")

set(CMAKE_C_FLAGS_INIT   "${NORVALE_COMMON_FLAGS} -ffreestanding")
set(CMAKE_CXX_FLAGS_INIT "${NORVALE_COMMON_FLAGS} -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit -fno-unwind-tables -fno-asynchronous-unwind-tables -Wpedantic")
set(CMAKE_ASM_FLAGS_INIT "${NORVALE_ARCH_FLAGS} -g -x assembler-with-cpp")
# No C library and no start files: the firmware brings its own run-time start-up;
# libgcc supplies the double-precision helpers (added on the link line).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
