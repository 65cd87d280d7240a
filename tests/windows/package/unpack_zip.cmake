# Included by the package checks: unpacks the zip ZIP into a fresh folder UNPACK, as a host
# would, so that every check reads the files the zip holds and nothing an earlier run left.
file(REMOVE_RECURSE ${UNPACK})
file(MAKE_DIRECTORY ${UNPACK})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${ZIP} WORKING_DIRECTORY ${UNPACK}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot unpack ${ZIP}")
endif()
