# The export check run on a DLL with a planted fault in its export table: it must fail, and fail
# on the table itself, with everything else about the DLL found in order.
cmake_policy(VERSION 3.25)
execute_process(COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${OBJDUMP} -DDLL=${DLL} -DEXPECTED=${EXPECTED}
                        -DARCH=${ARCH} -P ${CMAKE_CURRENT_LIST_DIR}/check_exports.cmake
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(text "${out}${err}")
if(status EQUAL 0)
    message(FATAL_ERROR "the export check passed ${DLL}:\n${text}")
endif()
if(NOT text MATCHES "export table differs")
    message(FATAL_ERROR "the export check failed ${DLL}, but not on its export table:\n${text}")
endif()
if(text MATCHES "not a PE|magic|DLL flag|entry point|TLS directory|address table has|imports from")
    message(FATAL_ERROR "the export check found more than the planted fault in ${DLL}:\n${text}")
endif()
message(STATUS "refused as it should be:\n${text}")
