# Checks the vector table at the start of norvale.bin (run after the link):
# entry 0 = 0x20000200, entries 1-3 and 37 the named handlers, the reserved
# entries 0 and every other entry IntDefaultHandler, handlers with bit 0 set.
#   cmake -DBIN=norvale.bin -DNM=arm-none-eabi-nm -DELF=norvale.elf -P check_vectors.cmake

cmake_minimum_required(VERSION 3.21)



file(READ ${BIN} hex LIMIT 620 HEX)
string(LENGTH "${hex}" len)
if(NOT len EQUAL 1240)
    message(FATAL_ERROR "norvale.bin holds fewer than 155 words")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/image_words.cmake)

# Entry `index` of the table.
function(word out index)
    math(EXPR byte "${index} * 4")
    image_word(value ${byte})
    set(${out} ${value} PARENT_SCOPE)
endfunction()

symbol_address(reset "ResetISR")
symbol_address(nmi "NmiSR")
symbol_address(fault "FaultISR")
symbol_address(deflt "IntDefaultHandler")
symbol_address(tick "Timer1IntHandler")

set(reserved 7 8 9 10 13 58 68 69 80 81 82 83 123 124 130 131)
foreach(i RANGE 88 107)
    list(APPEND reserved ${i})
endforeach()

set(zeros 0)
set(defaults 0)
set(errors "")
foreach(i RANGE 0 154)
    word(w ${i})
    if(i EQUAL 0)
        math(EXPR expect "0x20000200")
    elseif(i EQUAL 1)
        math(EXPR expect "${reset} + 1")
    elseif(i EQUAL 2)
        math(EXPR expect "${nmi} + 1")
    elseif(i EQUAL 3)
        math(EXPR expect "${fault} + 1")
    elseif(i EQUAL 37)
        math(EXPR expect "${tick} + 1")
    elseif(i IN_LIST reserved)
        set(expect 0)
    else()
        math(EXPR expect "${deflt} + 1")
    endif()
    if(NOT w EQUAL expect)
        math(EXPR wh "${w}" OUTPUT_FORMAT HEXADECIMAL)
        math(EXPR eh "${expect}" OUTPUT_FORMAT HEXADECIMAL)
        string(APPEND errors "  entry ${i}: ${wh}, expected ${eh}\n")
    endif()
    math(EXPR dplus "${deflt} + 1")
    if(w EQUAL 0)
        math(EXPR zeros "${zeros} + 1")
    elseif(w EQUAL dplus)
        math(EXPR defaults "${defaults} + 1")
    endif()
endforeach()

if(errors)
    message(FATAL_ERROR "vector table check failed:\n${errors}")
endif()
message(STATUS "vector table: 155 entries, stack 0x20000200, ${defaults} x IntDefaultHandler, ${zeros} reserved zeros")
