# Holds the library's layers and the tool's parts to the dependency rules of lib/README.md and
# the README: which folder's headers each may include. SOURCE is the source tree.
cmake_policy(VERSION 3.25)

# The library, below lib/: each layer and the folders it may include (paths from lib/).
set(allowed_lib_common "common")
set(allowed_lib_image "common;image")
set(allowed_lib_lzw "common;lzw")
set(allowed_lib_autothreshold "common;image;lzw;autothreshold")
set(allowed_lib_driver "common;image;lzw;autothreshold;driver")
set(allowed_lib_engine "common;image;lzw;autothreshold;engine")
# The page layer stands on the shared library's public headers and the image libraries alone,
# and implements velloris_pages.h.
set(allowed_lib_pages "pages")
# The tool, below tool/: the outputs know the files they write, the run puts them and the page
# layer to work. Each sees the rest of the library only through its public headers.
set(allowed_tool_outputs "outputs")
set(allowed_tool_run "pages;outputs;run")
set(allowed_tool "pages;outputs;run")
set(public_headers "velloris.h;velloris_engine.h;velloris_pages.h")

set(problems)
function(check_folder folder key)
    file(GLOB sources ${SOURCE}/${folder}/*.h ${SOURCE}/${folder}/*.cpp ${SOURCE}/${folder}/*.c)
    if(NOT sources)
        set(problems ${problems} "${folder}: no sources (moved without this check?)" PARENT_SCOPE)
        return()
    endif()
    foreach(source IN LISTS sources)
        get_filename_component(leaf ${source} NAME)
        file(STRINGS ${source} includes REGEX "^#include \"")
        foreach(line IN LISTS includes)
            string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${line}")
            set(ok FALSE)
            foreach(entry IN LISTS allowed_${key})
                if(included MATCHES "^${entry}/")
                    set(ok TRUE)
                endif()
            endforeach()
            # Hosts include the public headers bare; the library's own layers include nothing of
            # theirs but the driver's and the engine's, which implement them.
            if(included IN_LIST public_headers)
                if(key MATCHES "^tool" OR key STREQUAL "lib_pages" OR (key STREQUAL "lib_driver" AND included STREQUAL "velloris.h")
                   OR (key STREQUAL "lib_engine" AND included STREQUAL "velloris_engine.h"))
                    set(ok TRUE)
                endif()
            endif()
            # The page layer reports the size curve's valley by the driver's own search, compiled
            # into it (lib/pages/CMakeLists.txt): of the layers below, that header alone.
            if(key STREQUAL "lib_pages" AND included STREQUAL "autothreshold/threshold_search.h")
                set(ok TRUE)
            endif()
            # The stream writer stays out of the shared library: only its own sources see it.
            if(included STREQUAL "lzw/lzw_stream.h" AND NOT leaf MATCHES "^(lzw_stream|code_writer)\\.")
                set(ok FALSE)
            endif()
            if(NOT ok)
                file(RELATIVE_PATH name ${SOURCE} ${source})
                list(APPEND problems "${name} includes ${included}")
            endif()
        endforeach()
    endforeach()
    set(problems ${problems} PARENT_SCOPE)
endfunction()

foreach(layer common image lzw autothreshold driver engine pages)
    check_folder(lib/${layer} lib_${layer})
endforeach()
# The public headers include nothing of the project, but velloris_pages.h the engine's header,
# whose engines it takes.
foreach(header IN LISTS public_headers)
    file(STRINGS ${SOURCE}/lib/${header} includes REGEX "^#include \"")
    if(header STREQUAL "velloris_pages.h")
        list(REMOVE_ITEM includes "#include \"velloris_engine.h\"")
    endif()
    if(includes)
        list(APPEND problems "lib/${header} includes ${includes}")
    endif()
endforeach()
foreach(part outputs run)
    check_folder(tool/${part} tool_${part})
endforeach()
check_folder(tool tool)

if(problems)
    string(REPLACE ";" "\n  " text "${problems}")
    message(FATAL_ERROR "includes against the dependency rules:\n  ${text}")
endif()
message(STATUS "the library's layers and the tool's parts include only what the rules allow")
