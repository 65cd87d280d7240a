# The version resource of DLL as llvm-readobj (READOBJ) decodes it: exactly one VERSIONINFO, whose
# fixed part gives VERSION (major.minor.patch) as the file and the product version, and whose
# strings name the file, its BITS-bit build, the version, the copyright and the MIT licence.
cmake_policy(VERSION 3.25)
execute_process(COMMAND ${READOBJ} --coff-resources ${DLL} OUTPUT_VARIABLE dump
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "llvm-readobj --coff-resources ${DLL} failed")
endif()
set(problems)
string(REGEX MATCHALL "Type: VERSIONINFO \\(ID 16\\)" types "${dump}")
list(LENGTH types type_count)
string(REGEX MATCHALL "\n *Data \\(\n" blocks "${dump}")
list(LENGTH blocks block_count)
if(NOT type_count EQUAL 1 OR NOT block_count EQUAL 1)
    message(FATAL_ERROR "${DLL}: ${type_count} VERSIONINFO resources in ${block_count} data "
                        "blocks, expected one:\n${dump}")
endif()

# The resource's bytes: the hex columns of the dump's rows ("0010: 52005300 ... |text|").
string(REGEX MATCH "\n *Data \\(\n(.*)\n *\\)" _ "${dump}")
string(REGEX MATCHALL "[0-9A-F]+: [0-9A-F ]+" rows "${CMAKE_MATCH_1}")
set(hex)
foreach(row IN LISTS rows)
    string(REGEX REPLACE "^[0-9A-F]+: " "" row "${row}")
    string(REPLACE " " "" row "${row}")
    string(APPEND hex "${row}")
endforeach()
string(TOLOWER "${hex}" hex)

# The fixed part: signature FEEF04BD and structure version 1.0, then the file version and the
# product version as two little-endian words each, (major << 16 | minor) and (patch << 16).
if(NOT VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "VERSION must be major.minor.patch, not '${VERSION}'")
endif()
function(le32 value var)
    math(EXPR value "${value}" OUTPUT_FORMAT HEXADECIMAL)
    string(SUBSTRING "${value}" 2 -1 digits)
    string(LENGTH "${digits}" length)
    while(length LESS 8)
        string(PREPEND digits 0)
        math(EXPR length "${length} + 1")
    endwhile()
    string(REGEX REPLACE "^(..)(..)(..)(..)$" "\\4\\3\\2\\1" bytes "${digits}")
    set(${var} ${bytes} PARENT_SCOPE)
endfunction()
le32("(${CMAKE_MATCH_1} << 16) | ${CMAKE_MATCH_2}" high)
le32("${CMAKE_MATCH_3} << 16" low)
set(fixed "bd04effe00000100${high}${low}${high}${low}")
string(FIND "${hex}" "${fixed}" at)
if(at EQUAL -1)
    list(APPEND problems "no fixed file information ${fixed} for version ${VERSION}")
endif()

# The strings: UTF-16 units, each ASCII one as its character and every other as "|", so that a
# key appears as KEY, its terminator and padding as |s, then its value.
string(LENGTH "${hex}" length)
set(text)
set(i 0)
while(i LESS length)
    string(SUBSTRING "${hex}" ${i} 2 unit_low)
    math(EXPR high_at "${i} + 2")
    string(SUBSTRING "${hex}" ${high_at} 2 unit_high)
    math(EXPR code "0x${unit_low}")
    if(unit_high STREQUAL "00" AND code GREATER_EQUAL 32 AND code LESS 127 AND NOT code EQUAL 124)
        string(ASCII ${code} char)
        string(APPEND text "${char}")
    else()
        string(APPEND text "|")
    endif()
    math(EXPR i "${i} + 4")
endwhile()

set(expected
    "CompanyName=The velloris developers"
    "FileDescription=velloris imaging driver (${BITS}-bit)"
    "FileVersion=${VERSION}"
    "InternalName=velloris"
    "LegalCopyright=Copyright (c) The velloris developers. MIT License."
    "OriginalFilename=velloris.dll"
    "ProductName=velloris"
    "ProductVersion=${VERSION}")
foreach(entry IN LISTS expected)
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${entry}")
    set(key "${CMAKE_MATCH_1}")
    set(wanted "${CMAKE_MATCH_2}")
    if(NOT text MATCHES "\\|${key}\\|+([^|]*)\\|")
        list(APPEND problems "no string ${key}")
    elseif(NOT CMAKE_MATCH_1 STREQUAL wanted)
        list(APPEND problems "${key} is \"${CMAKE_MATCH_1}\", expected \"${wanted}\"")
    endif()
endforeach()

if(problems)
    string(REPLACE ";" "\n" text "${problems}")
    message(FATAL_ERROR "${DLL}:\n${text}")
endif()
message(STATUS "${DLL}: version ${VERSION} (fixed and strings), copyright and licence")
