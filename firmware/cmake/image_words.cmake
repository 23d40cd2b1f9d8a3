# Helpers of the post-link checks: symbols from nm, little-endian words of a
# binary image read as hex (the includer sets NM, ELF and `hex`).

execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE image_symbols RESULT_VARIABLE image_nm_rc)
if(NOT image_nm_rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${ELF}")
endif()

# Address of the symbol `name` (any type).
function(symbol_address out name)
    string(REGEX MATCH "([0-9a-f]+) [A-Za-z] ${name}\n" hit "${image_symbols}")
    if(NOT hit)
        message(FATAL_ERROR "symbol ${name} not found in ${ELF}")
    endif()
    math(EXPR value "0x${CMAKE_MATCH_1}")
    set(${out} ${value} PARENT_SCOPE)
endfunction()

# The 32-bit word at byte offset `offset` of the image.
function(image_word out offset)
    math(EXPR off "${offset} * 2")
    string(SUBSTRING "${hex}" ${off} 8 w)
    string(SUBSTRING "${w}" 0 2 b0)
    string(SUBSTRING "${w}" 2 2 b1)
    string(SUBSTRING "${w}" 4 2 b2)
    string(SUBSTRING "${w}" 6 2 b3)
    math(EXPR value "0x${b3}${b2}${b1}${b0}")
    set(${out} ${value} PARENT_SCOPE)
endfunction()
