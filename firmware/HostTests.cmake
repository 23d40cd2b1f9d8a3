# Host tests of the firmware's target-independent code: the decode step, the
# console formatter and the kit's clock, I2C-rate and baud-rate arithmetic.
#
# Included by the top-level host project:
#   find_package(GTest REQUIRED)
#   enable_testing()
#   include(firmware/HostTests.cmake)

include(GoogleTest)

add_executable(norvale_firmware_tests
    ${CMAKE_CURRENT_LIST_DIR}/app/decode_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kit/format_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/kit/clock_math_test.cpp
)
target_include_directories(norvale_firmware_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR})
target_compile_features(norvale_firmware_tests PRIVATE cxx_std_20)
# The decode's floating-point steps are rounded one by one, as on the target: no
# fused multiply-add, and SSE arithmetic rather than x87 on 32-bit x86 hosts.
target_compile_options(norvale_firmware_tests PRIVATE
    -Wall -Wextra -Wpedantic -Werror -ffp-contract=off)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$")
    target_compile_options(norvale_firmware_tests PRIVATE -msse2 -mfpmath=sse)
endif()
target_link_libraries(norvale_firmware_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(norvale_firmware_tests NO_PRETTY_VALUES)
