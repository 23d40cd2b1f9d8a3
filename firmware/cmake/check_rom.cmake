# Checks the ROM image's contract in rom.bin (run after the link): the header
# words, the sixty 64-slot tables and the trap stubs.
#   cmake -DBIN=rom.bin -DNM=arm-none-eabi-nm -DELF=rom.elf -DSLOTS=rom_slots.def -P check_rom.cmake

cmake_minimum_required(VERSION 3.21)



file(SIZE ${BIN} bin_size)
if(bin_size GREATER 65536)
    message(FATAL_ERROR "rom.bin is ${bin_size} bytes, more than 64 KiB")
endif()
file(READ ${BIN} hex HEX)

include(${CMAKE_CURRENT_LIST_DIR}/image_words.cmake)

# Word at a ROM address.
function(rom_word out address)
    math(EXPR byte "${address} - 0x01000000")
    image_word(value ${byte})
    set(${out} ${value} PARENT_SCOPE)
endfunction()

set(errors "")

# Header: words 0..3 hold 0; word 4 + n the address of table n (n = 0..59).
foreach(t RANGE 0 59)
    symbol_address(table_${t} rom_table_${t})
endforeach()
foreach(i RANGE 0 63)
    math(EXPR off "${i} * 4")
    math(EXPR addr "0x01000000 + ${off}")
    rom_word(w ${addr})
    if(i GREATER_EQUAL 4)
        math(EXPR t "${i} - 4")
        set(expect ${table_${t}})
    else()
        set(expect 0)
    endif()
    if(NOT w EQUAL expect)
        math(EXPR wh "${w}" OUTPUT_FORMAT HEXADECIMAL)
        math(EXPR eh "${expect}" OUTPUT_FORMAT HEXADECIMAL)
        string(APPEND errors "  header word at offset ${off}: ${wh}, expected ${eh}\n")
    endif()
endforeach()

# Used slots from the slot list.
file(STRINGS ${SLOTS} slot_lines REGEX "^ROM_SLOT\\(")
foreach(line ${slot_lines})
    string(REGEX MATCH "ROM_SLOT\\(([0-9]+), *([0-9]+), *([A-Za-z0-9_]+)\\)" m "${line}")
    set(used_${CMAKE_MATCH_1}_${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
endforeach()

set(used_count 0)
foreach(t RANGE 0 59)
    foreach(s RANGE 0 63)
        math(EXPR addr "${table_${t}} + 4 * ${s}")
        rom_word(w ${addr})
        if(DEFINED used_${t}_${s})
            symbol_address(fn ${used_${t}_${s}})
            math(EXPR expect "${fn} | 1")
            math(EXPR used_count "${used_count} + 1")
        else()
            math(EXPR expect "0x01008000 + 0x100 * ${t} + 4 * ${s} + 1")
        endif()
        if(NOT w EQUAL expect)
            math(EXPR wh "${w}" OUTPUT_FORMAT HEXADECIMAL)
            math(EXPR eh "${expect}" OUTPUT_FORMAT HEXADECIMAL)
            string(APPEND errors "  table ${t} slot ${s}: ${wh}, expected ${eh}\n")
        endif()
    endforeach()
endforeach()

# Trap stubs: 3840 x `b.w .` (halfwords 0xF7FF 0xBFFE) from 0x01008000.
math(EXPR off "0x8000 * 2")
string(SUBSTRING "${hex}" ${off} 30720 traps)
string(REPEAT "fff7febf" 3840 expect_traps)
if(NOT traps STREQUAL expect_traps)
    string(APPEND errors "  trap stubs at 0x01008000..0x0100BBFF are not 3840 x b.w .\n")
endif()

if(errors)
    message(FATAL_ERROR "ROM image check failed:\n${errors}")
endif()
message(STATUS "rom.bin: ${bin_size} bytes; header and 60 x 64 slots as listed (${used_count} kit functions, the rest trap stubs)")
