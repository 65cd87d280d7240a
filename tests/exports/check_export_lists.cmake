# Checks every list of the library's exports against the one list, driver/exports.txt: the
# version script, the expected dynamic symbols of libvelloris.so, and the module definitions of
# the x86 and x64 velloris.dll with their expected export tables. SOURCE is the source tree.
cmake_policy(VERSION 3.25)
set(problems)

file(STRINGS ${SOURCE}/driver/exports.txt rows REGEX "^[0-9]")
set(functions)
set(lp64)
set(def_expected)
set(table_expected)
set(def_x64_expected)
set(table_x64_expected)
foreach(row IN LISTS rows)
    if(NOT row MATCHES "^([0-9]+) +([A-Za-z]+) +([^ ]+) +([^ ]+) +([^ ]+) +([^ ]+) *$")
        list(APPEND problems "driver/exports.txt: cannot read \"${row}\"")
        continue()
    endif()
    list(APPEND functions ${CMAKE_MATCH_2})
    list(APPEND lp64 ${CMAKE_MATCH_6})
    list(APPEND def_expected "${CMAKE_MATCH_3}=${CMAKE_MATCH_5} @${CMAKE_MATCH_1}")
    list(APPEND table_expected "${CMAKE_MATCH_1} ${CMAKE_MATCH_3}")
    list(APPEND def_x64_expected "${CMAKE_MATCH_4}=${CMAKE_MATCH_5} @${CMAKE_MATCH_1}")
    list(APPEND table_x64_expected "${CMAKE_MATCH_1} ${CMAKE_MATCH_4}")
endforeach()
list(LENGTH functions count)
if(NOT count EQUAL 13)
    list(APPEND problems "driver/exports.txt: ${count} entry points, not 13")
endif()
set(sorted_functions ${functions})
list(SORT sorted_functions)
if(NOT sorted_functions STREQUAL functions)
    list(APPEND problems "driver/exports.txt: ordinals are not in alphabetical order")
endif()
list(SORT lp64)

# Compares list `actual` with `expected` (both already in the same order) for file `name`.
function(expect_same name actual expected)
    if(NOT "${actual}" STREQUAL "${expected}")
        string(REPLACE ";" "\n    " actual_text "${actual}")
        string(REPLACE ";" "\n    " expected_text "${expected}")
        set(problems ${problems}
            "${name} differs from driver/exports.txt\n  expected:\n    ${expected_text}\n  has:\n    ${actual_text}"
            PARENT_SCOPE)
    endif()
endfunction()

# The version script: the names between "global:" and "local:".
file(READ ${SOURCE}/driver/velloris.map map_text)
if(NOT map_text MATCHES "global:(.*)local:")
    list(APPEND problems "driver/velloris.map: no global: and local: sections")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" map_names "${CMAKE_MATCH_1}")
list(SORT map_names)
expect_same(driver/velloris.map "${map_names}" "${lp64}")

file(STRINGS ${SOURCE}/tests/exports/expected_symbols.txt symbols REGEX "^[^#]")
list(SORT symbols)
expect_same(tests/exports/expected_symbols.txt "${symbols}" "${lp64}")

# A module definition's export lines and an expected export table, for one architecture.
function(expect_windows_lists def table def_wanted table_wanted)
    file(STRINGS ${SOURCE}/${def} def_lines REGEX "^[ \t]+[^ \t;]")
    list(TRANSFORM def_lines STRIP)
    list(TRANSFORM def_lines REPLACE "[ \t]+" " ")
    expect_same(${def} "${def_lines}" "${def_wanted}")
    file(STRINGS ${SOURCE}/${table} table_lines REGEX "^[0-9]")
    expect_same(${table} "${table_lines}" "${table_wanted}")
    set(problems ${problems} PARENT_SCOPE)
endfunction()
expect_windows_lists(windows/velloris.def windows/expected_exports.txt "${def_expected}"
                     "${table_expected}")
expect_windows_lists(windows/velloris_x64.def windows/expected_exports_x64.txt
                     "${def_x64_expected}" "${table_x64_expected}")

if(problems)
    string(REPLACE ";" "\n" text "${problems}")
    message(FATAL_ERROR "${text}")
endif()
message(STATUS "${count} entry points; every export list agrees with driver/exports.txt")
