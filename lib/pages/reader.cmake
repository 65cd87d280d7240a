# The tool's image reader as a static library of its own, which the tool and the fuzz target
# image_file_fuzz both link: velloris_add_image_reader(<target>) defines it once (the fuzz build
# compiles the same source again with its instrumentation, under another name). Leptonica
# decodes WebP and JPEG 2000; libpng, giflib, libjpeg and libtiff the others (image_decoders.h).
find_package(PkgConfig REQUIRED)
find_package(TIFF REQUIRED)
find_package(PNG REQUIRED)
find_package(GIF REQUIRED)
find_package(JPEG REQUIRED)
if(NOT TARGET PkgConfig::LEPTONICA)
    pkg_check_modules(LEPTONICA REQUIRED IMPORTED_TARGET GLOBAL lept)
endif()

function(velloris_add_image_reader target)
    if(TARGET ${target})
        return()
    endif()
    add_library(${target} STATIC ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/image_reader.cpp
                                 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/image_decoders.cpp
                                 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/tiff_pages.cpp
                                 ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/size_bounds.cpp)
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/..)
    target_link_libraries(${target} PUBLIC PkgConfig::LEPTONICA TIFF::TIFF PNG::PNG GIF::GIF
                          JPEG::JPEG PRIVATE velloris_warnings)
endfunction()
