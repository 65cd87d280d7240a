# The zip ZIP made again by MAKE_ZIP (with PYTHON, time EPOCH) from its own files, unpacked into
# UNPACK (top folder TOP): they now have other times and modes, sit in another folder and were
# written in another order, and still give the same bytes.
cmake_policy(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/unpack_zip.cmake)
file(GLOB_RECURSE unpacked ${UNPACK}/${TOP}/*)
foreach(file IN LISTS unpacked)
    file(CHMOD ${file} PERMISSIONS OWNER_READ OWNER_WRITE)
endforeach()
execute_process(COMMAND ${PYTHON} ${MAKE_ZIP} ${UNPACK}/again.zip ${UNPACK}/${TOP} ${TOP} ${EPOCH}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "make_zip.py failed: ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${ZIP} ${UNPACK}/again.zip
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ZIP} is not what its own files give again (${UNPACK}/again.zip)")
endif()
message(STATUS "${ZIP}: the same bytes from its files unpacked elsewhere")
