# CPack's package script (the External generator, files staged): the zip of the staged files,
# written by make_zip.py so that its bytes depend on nothing but the files' contents. CPack copies
# it into the package folder.
get_filename_component(zip ${CPACK_TEMPORARY_DIRECTORY}/../${CPACK_PACKAGE_FILE_NAME}.zip ABSOLUTE)
execute_process(COMMAND ${CPACK_VELLORIS_PYTHON} ${CPACK_VELLORIS_MAKE_ZIP} ${zip}
                        ${CPACK_TEMPORARY_DIRECTORY} ${CPACK_PACKAGE_FILE_NAME} ${CPACK_VELLORIS_EPOCH}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "make_zip.py failed: ${status}")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES ${zip})
