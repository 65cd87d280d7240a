# Builds the library and its import libraries again in the folder OTHER, from the source SOURCE
# with the toolchain, build type and warning setting of the build BUILD, and checks that each of
# FILES in OTHER/bin is byte for byte the one in BUILD/bin. No tests are configured in OTHER.
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${OTHER})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${OTHER} -G ${GENERATOR}
                        --toolchain ${TOOLCHAIN} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
                        -DVELLORIS_WERROR=${WERROR} -DVELLORIS_BUILD_TESTS=OFF
                RESULT_VARIABLE status OUTPUT_QUIET)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot configure ${OTHER}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${OTHER} --target velloris_import_libraries
                        --parallel 2
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot build in ${OTHER}:\n${out}")
endif()
set(differ)
foreach(name IN LISTS FILES)
    execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BUILD}/bin/${name}
                            ${OTHER}/bin/${name}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        list(APPEND differ ${name})
    endif()
endforeach()
if(differ)
    message(FATAL_ERROR "built in ${OTHER}, these differ from ${BUILD}/bin: ${differ}")
endif()
file(REMOVE_RECURSE ${OTHER})
message(STATUS "${FILES}: the same bytes when built in ${OTHER}")
