# Sets VELLORIS_FIXTURE_PYTHON to the Python 3 interpreter that make_fixtures.py runs under: the
# first python3 on the search path that has the modules the script imports (numpy and
# scikit-image, Debian's python3-numpy and python3-skimage, scripts/deps/fixtures.txt). A python3
# earlier on the path without them (a version manager's, a virtual environment's) is passed
# over. Set the cache variable to choose another one.
set(VELLORIS_FIXTURE_PYTHON "" CACHE FILEPATH
    "Python 3 interpreter with numpy and scikit-image, for the real-image fixtures")
if(NOT VELLORIS_FIXTURE_PYTHON)
    if(CMAKE_HOST_WIN32)
        set(path_dirs "$ENV{PATH}")
    else()
        string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
    endif()
    foreach(dir IN LISTS path_dirs)
        if(dir STREQUAL "" OR NOT EXISTS "${dir}/python3")
            continue()
        endif()
        execute_process(COMMAND "${dir}/python3" -c "import numpy, skimage"
                        RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
        if(status EQUAL 0)
            set(VELLORIS_FIXTURE_PYTHON "${dir}/python3" CACHE FILEPATH
                "Python 3 interpreter with numpy and scikit-image, for the real-image fixtures"
                FORCE)
            break()
        endif()
    endforeach()
    if(NOT VELLORIS_FIXTURE_PYTHON)
        message(FATAL_ERROR "No python3 on the search path imports numpy and skimage: install "
                            "the packages of scripts/deps/fixtures.txt (scripts/install-deps)")
    endif()
endif()
