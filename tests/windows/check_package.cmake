# Installs the build BUILD into STAGE and checks the layout that Windows hosts get.
cmake_policy(VERSION 3.25)
file(REMOVE_RECURSE ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${STAGE}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed")
endif()
file(GLOB_RECURSE installed RELATIVE ${STAGE} ${STAGE}/*)
list(SORT installed)
set(expected LICENSE bin/velloris.dll bin/velloris.dll.debug include/velloris.h
             lib/libvelloris.dll.a lib/velloris.def
             lib/velloris.lib)
if(NOT installed STREQUAL expected)
    message(FATAL_ERROR "installed\n  ${installed}\nexpected\n  ${expected}")
endif()
message(STATUS "installed: ${installed}")
