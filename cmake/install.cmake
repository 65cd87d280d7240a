# Installing the Linux build, and the Debian packages made from that installation:
#   libvelloris0       the shared library
#   libvelloris-dev    velloris.h, velloris_engine.h, the link-time name, the CMake package and
#                      velloris.pc
#   libvelloris-pages0 the page layer's shared library (on libvelloris0 and the image libraries)
#   libvelloris-pages-dev  velloris_pages.h, its link-time name, its part of the CMake package
#                      (velloris::velloris-pages) and velloris-pages.pc
#   velloris           the command-line tool and its manual page
#   python3-velloris   the Python module
# Paths follow GNUInstallDirs, so with the prefix /usr on Debian the library goes to
# /usr/lib/<triplet>. `cmake --workflow --preset package` builds them into build/package/.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VELLORIS_PYTHON_INSTALL_DIR lib/python3/dist-packages CACHE STRING
    "Folder for the velloris Python package, relative to the prefix (Debian's layout)")
set(VELLORIS_PACKAGE_MAINTAINER
    "velloris maintainers <maintainers@users.noreply.c-seed-5f6fb619.example>"
    CACHE STRING "Maintainer field of the Debian packages")

# libvelloris.so.0.3.0 with the SONAME libvelloris.so.0: a host is bound to the major version,
# which changes only when an export changes or goes (0.3.0 only added the C interface).
set_target_properties(velloris PROPERTIES VERSION ${PROJECT_VERSION}
                                          SOVERSION ${PROJECT_VERSION_MAJOR})
install(TARGETS velloris
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/lib/velloris.h ${PROJECT_SOURCE_DIR}/lib/velloris_engine.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
# The page layer has packages of its own, so that a host of the driver alone never pulls in the
# image libraries: libvelloris-dev stays without the page layer's header and link-time name.
if(TARGET velloris_pages)
    install(TARGETS velloris_pages
            LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT pages_runtime
                    NAMELINK_COMPONENT pages_development)
    install(FILES ${PROJECT_SOURCE_DIR}/lib/velloris_pages.h
            DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT pages_development)
endif()

# ---- CMake package and pkg-config file ---------------------------------------------------------
# Both find the prefix from their own location, so an installed tree can be moved or unpacked
# anywhere and still be used.
set(cmake_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/velloris)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/velloris-config.cmake.in
    ${PROJECT_BINARY_DIR}/cmake/velloris-config.cmake
    INSTALL_DESTINATION ${cmake_package_dir}
    PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
# The SONAME changes with the major version only, so any 0.x up to 0.3 asks for what 0.3 gives.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/cmake/velloris-config-version.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/velloris-config.cmake
              ${PROJECT_BINARY_DIR}/cmake/velloris-config-version.cmake
        DESTINATION ${cmake_package_dir} COMPONENT development)

file(RELATIVE_PATH VELLORIS_PC_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig
     ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VELLORIS_PC_PREFIX "${VELLORIS_PC_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/velloris.pc.in ${PROJECT_BINARY_DIR}/velloris.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/velloris.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
# The page layer's part of the CMake package (velloris::velloris-pages, the component pages of
# find_package(velloris)) is a file of its own beside velloris-config.cmake, which takes it in
# where libvelloris-pages-dev put it; so is its pkg-config file.
if(TARGET velloris_pages)
    file(RELATIVE_PATH VELLORIS_CMAKE_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/cmake/velloris
         ${CMAKE_INSTALL_PREFIX})
    configure_file(${CMAKE_CURRENT_LIST_DIR}/velloris-pages.cmake.in
                   ${PROJECT_BINARY_DIR}/cmake/velloris-pages.cmake @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/cmake/velloris-pages.cmake
            DESTINATION ${cmake_package_dir} COMPONENT pages_development)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/velloris-pages.pc.in
                   ${PROJECT_BINARY_DIR}/velloris-pages.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/velloris-pages.pc
            DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT pages_development)
endif()

# ---- The tool and its manual page --------------------------------------------------------------
if(TARGET velloris_cli)
    install(TARGETS velloris_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
    set(man_page ${PROJECT_SOURCE_DIR}/tool/velloris.1)
    set(man_page_gz ${PROJECT_BINARY_DIR}/velloris.1.gz)
    # -n keeps the name and time out of the archive, so the same page gives the same bytes.
    add_custom_command(OUTPUT ${man_page_gz}
        COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${man_page} ${man_page_gz}
        DEPENDS ${man_page} VERBATIM)
    add_custom_target(velloris_man_page ALL DEPENDS ${man_page_gz})
    install(FILES ${man_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()

# ---- Search paths of an installed tree ---------------------------------------------------------
# The tool finds libvelloris.so.0, and the page library its libvelloris.so.0, by their place
# relative to their own folder, so that a tree installed under any prefix (and moved after) runs.
# Where the installed library folder is one the loader searches anyway (/usr/lib/<triplet> of the
# Debian packages), the path is taken out again at installation: Debian's binaries carry none.
# The decision is the installation's, as `cmake --install --prefix` may choose another prefix
# than the build was configured for.
set(installed_binaries)
if(TARGET velloris_cli)
    file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(velloris_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
    list(APPEND installed_binaries "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:velloris_cli>")
endif()
if(TARGET velloris_pages)
    set_target_properties(velloris_pages PROPERTIES INSTALL_RPATH "$ORIGIN")
    list(APPEND installed_binaries "${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:velloris_pages>")
endif()
# A RUNPATH (not an RPATH), which LD_LIBRARY_PATH overrides as it overrides the loader's folders.
foreach(target IN ITEMS velloris_cli velloris_pages)
    if(TARGET ${target})
        target_link_options(${target} PRIVATE -Wl,--enable-new-dtags)
    endif()
endforeach()
set(system_library_dirs ${CMAKE_C_IMPLICIT_LINK_DIRECTORIES} ${CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES})
list(REMOVE_DUPLICATES system_library_dirs)
# Runs after the binaries' own install rules, which set the path.
install(CODE "
    set(system_library_dirs \"${system_library_dirs}\")
    get_filename_component(library_dir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\" ABSOLUTE)
    list(FIND system_library_dirs \"\${library_dir}\" system)
    if(NOT system EQUAL -1)
        foreach(binary IN ITEMS ${installed_binaries})
            if(EXISTS \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${binary}\")
                file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/\${binary}\")
            endif()
        endforeach()
    endif()" ALL_COMPONENTS)

# ---- The Python module -------------------------------------------------------------------------
# The package is copied into the build tree with a _config.py naming the build's library, so
# that the tests (and a developer) import it from there; the installed copy names the library
# by its place relative to the package's own folder. Its extension velloris._velloris is built
# for one interpreter: the tests' (VELLORIS_FIXTURE_PYTHON) when the tests are built, else
# Debian's /usr/bin/python3, whose dist-packages the package installs into.
set(python_package_dir ${PROJECT_BINARY_DIR}/python/velloris)
if(NOT DEFINED Python3_EXECUTABLE)
    if(VELLORIS_FIXTURE_PYTHON)
        set(Python3_EXECUTABLE ${VELLORIS_FIXTURE_PYTHON})
    elseif(EXISTS /usr/bin/python3)
        set(Python3_EXECUTABLE /usr/bin/python3)
    endif()
endif()
# The tests and the Debian packages need it; a build of the library or tool alone goes without.
find_package(Python3 COMPONENTS Interpreter Development.Module NumPy)
if(NOT Python3_FOUND AND (VELLORIS_BUILD_TESTS OR VELLORIS_DEB_PACKAGES))
    message(FATAL_ERROR "The Python module's extension needs Python's and numpy's headers: "
                        "install python3-dev and python3-numpy (scripts/deps/package.txt)")
elseif(NOT Python3_FOUND)
    message(STATUS "No python3-dev or python3-numpy: the Python module is not built")
else()
    Python3_add_library(velloris_python MODULE WITH_SOABI
                        ${PROJECT_SOURCE_DIR}/python/velloris/_velloris.c)
    target_include_directories(velloris_python PRIVATE ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(velloris_python PRIVATE Python3::NumPy velloris_warnings ${CMAKE_DL_LIBS}
                                                  Threads::Threads)
    # The extension is a shared object as the library is: the same linker flags (the package's
    # relro and bind-now).
    set_property(TARGET velloris_python APPEND_STRING
                 PROPERTY LINK_FLAGS " ${CMAKE_SHARED_LINKER_FLAGS}")
    set_target_properties(velloris_python PROPERTIES OUTPUT_NAME _velloris C_STANDARD 11
                          C_VISIBILITY_PRESET hidden
                          LIBRARY_OUTPUT_DIRECTORY ${python_package_dir})
    install(TARGETS velloris_python LIBRARY DESTINATION ${VELLORIS_PYTHON_INSTALL_DIR}/velloris
            COMPONENT python)
endif()
file(GLOB python_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/python/velloris/*.py
                                           ${PROJECT_SOURCE_DIR}/python/velloris/*.pyi
                                           ${PROJECT_SOURCE_DIR}/python/velloris/py.typed)
# An editable install (pip install -e ./python) leaves a _config.py of its own among the sources.
list(FILTER python_sources EXCLUDE REGEX "/_config\\.py$")
foreach(source IN LISTS python_sources)
    get_filename_component(name ${source} NAME)
    configure_file(${source} ${python_package_dir}/${name} COPYONLY)
endforeach()
set(VELLORIS_PY_LIBRARY_DIR "$<TARGET_FILE_DIR:velloris>")
configure_file(${CMAKE_CURRENT_LIST_DIR}/velloris_config.py.in
               ${PROJECT_BINARY_DIR}/cmake/build_config.py.in @ONLY)
file(GENERATE OUTPUT ${python_package_dir}/_config.py
     INPUT ${PROJECT_BINARY_DIR}/cmake/build_config.py.in)

file(RELATIVE_PATH VELLORIS_PY_LIBRARY_DIR /${VELLORIS_PYTHON_INSTALL_DIR}/velloris
     /${CMAKE_INSTALL_LIBDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/velloris_config.py.in
               ${PROJECT_BINARY_DIR}/cmake/install/_config.py @ONLY)
install(FILES ${python_sources} ${PROJECT_BINARY_DIR}/cmake/install/_config.py
        DESTINATION ${VELLORIS_PYTHON_INSTALL_DIR}/velloris COMPONENT python)
# The distribution's metadata beside the module, as Debian's Python packages carry it, so that
# importlib.metadata knows velloris and its version (and velloris-dask as its command).
set(python_dist_info ${PROJECT_BINARY_DIR}/cmake/install/velloris-${PROJECT_VERSION}.dist-info)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/python3/METADATA.in ${python_dist_info}/METADATA
               @ONLY)
install(FILES ${python_dist_info}/METADATA ${CMAKE_CURRENT_LIST_DIR}/debian/python3/entry_points.txt
        DESTINATION ${VELLORIS_PYTHON_INSTALL_DIR}/velloris-${PROJECT_VERSION}.dist-info
        COMPONENT python)
# velloris-dask, the module's command, and its manual page.
install(PROGRAMS ${CMAKE_CURRENT_LIST_DIR}/debian/python3/velloris-dask
        DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT python)
set(dask_man_page_gz ${PROJECT_BINARY_DIR}/velloris-dask.1.gz)
add_custom_command(OUTPUT ${dask_man_page_gz}
    COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/python/velloris-dask.1
            ${dask_man_page_gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/python/velloris-dask.1 VERBATIM)
add_custom_target(velloris_dask_man_page ALL DEPENDS ${dask_man_page_gz})
install(FILES ${dask_man_page_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT python)

# ---- Debian packages ---------------------------------------------------------------------------
set(deb_packages runtime libvelloris${PROJECT_VERSION_MAJOR} development libvelloris-dev
                 tool velloris python python3-velloris)
if(TARGET velloris_pages)
    list(APPEND deb_packages pages_runtime libvelloris-pages${PROJECT_VERSION_MAJOR}
                             pages_development libvelloris-pages-dev)
endif()
# Every package carries its copyright file and changelog in /usr/share/doc/<package>. The
# copyright file is made from LICENSE, the one copy of the licence's text: its copyright line,
# and its permission text as a paragraph of the machine-readable format (lines indented, empty
# lines as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(NOT licence MATCHES "^MIT License\n\nCopyright \\(c\\) ([^\n]+)\n\n(Permission .*[^\n])\n$")
    message(FATAL_ERROR "LICENSE: not the MIT licence's title, copyright line and permission text")
endif()
set(VELLORIS_COPYRIGHT "${CMAKE_MATCH_1}")
string(REPLACE "\n\n" "\n.\n" VELLORIS_LICENCE_TEXT "${CMAKE_MATCH_2}")
string(REPLACE "\n" "\n " VELLORIS_LICENCE_TEXT " ${VELLORIS_LICENCE_TEXT}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in
               ${PROJECT_BINARY_DIR}/cmake/debian/copyright @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
               ${PROJECT_BINARY_DIR}/cmake/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/cmake/debian/changelog.gz
    COMMAND sh -c "gzip -9n < \"$0\" > \"$1\"" ${PROJECT_BINARY_DIR}/cmake/debian/changelog
            ${PROJECT_BINARY_DIR}/cmake/debian/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/cmake/debian/changelog VERBATIM)
add_custom_target(velloris_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/cmake/debian/changelog.gz)
while(deb_packages)
    list(POP_FRONT deb_packages component package)
    install(FILES ${PROJECT_BINARY_DIR}/cmake/debian/copyright
                  ${PROJECT_BINARY_DIR}/cmake/debian/changelog.gz
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
    string(TOUPPER ${component} upper)
    set(CPACK_DEBIAN_${upper}_PACKAGE_NAME ${package})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velloris)
set(CPACK_PACKAGE_CONTACT "${VELLORIS_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tool python)
if(TARGET velloris_pages)
    list(APPEND CPACK_COMPONENTS_ALL pages_runtime pages_development)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends from the libraries each binary links; the shlibs file tells later packages which
# version of libvelloris0 their binaries need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# The tool links libvelloris.so.0, which no installed package provides yet: dpkg-shlibdeps
# finds it in the build tree, and the tool's package names libvelloris0 itself.
get_target_property(library_dir velloris LIBRARY_OUTPUT_DIRECTORY)
if(NOT library_dir)
    get_target_property(library_dir velloris BINARY_DIR)
endif()
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${library_dir})
set(library_depends "libvelloris${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(pages_depends "libvelloris-pages${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")

# CPack indents the lines and marks the empty line between paragraphs.
string(CONCAT about
    "velloris loads a raw 8-bit grey image and binarizes it at a threshold the host\n"
    "sets or steps, or has one chosen from the LZW-compressed size of the bit map\n"
    "at every threshold.\n\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "imaging driver that turns grey images into black-and-white maps\n${about}"
    "This package holds the shared library.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${library_depends}")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "velloris imaging driver - development files\n${about}"
    "This package holds the headers velloris.h (the thirteen entry points) and\n"
    "velloris_engine.h (the reentrant C interface), the CMake package velloris\n"
    "(find_package(velloris)) and the pkg-config file velloris.pc.")
# The page library needs the very driver library it was built with; dpkg-shlibdeps adds the
# image libraries, which libvelloris0 is free of.
set(CPACK_DEBIAN_PAGES_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PAGES_RUNTIME_PACKAGE_DEPENDS "${library_depends}")
string(CONCAT CPACK_DEBIAN_PAGES_RUNTIME_DESCRIPTION
    "imaging driver - page layer for image files\n${about}"
    "This package holds the shared library of the page layer, which reads image\n"
    "files (PNG, JPEG, TIFF, PNM, BMP, GIF, WebP, JPEG 2000) into grey pages and\n"
    "makes their black-and-white maps as the velloris tool does: the driver's\n"
    "threshold, Otsu's or Sauvola's.")
set(CPACK_DEBIAN_PAGES_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_PAGES_DEVELOPMENT_PACKAGE_DEPENDS
    "${pages_depends}, libvelloris-dev (= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_PAGES_DEVELOPMENT_DESCRIPTION
    "velloris imaging driver - page layer development files\n${about}"
    "This package holds the header velloris_pages.h (the page layer's C\n"
    "interface), the page layer's part of the CMake package velloris\n"
    "(velloris::velloris-pages) and the pkg-config file velloris-pages.pc.")
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${library_depends}")
string(CONCAT CPACK_DEBIAN_TOOL_DESCRIPTION
    "binarize grey images with the velloris imaging driver\n${about}"
    "This package holds the velloris tool, which loads image files (PNG, JPEG,\n"
    "TIFF, PNM, BMP, GIF, WebP, JPEG 2000) or raw grey images and writes their\n"
    "black-and-white maps, the table of compressed sizes and a plot of the size\n"
    "curve.")
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
# The extension is built for one minor version of Python and numpy's C ABI, as Debian's
# dh_python3 and dh_numpy3 would state it: numpy's versions file gives its ABI, the least
# numpy of its API, and the virtual package of that ABI.
set(python_depends "python3, python3-numpy")
if(Python3_FOUND)
    math(EXPR python_next_minor "${Python3_VERSION_MINOR} + 1")
    set(python_depends "python3 (>= ${Python3_VERSION_MAJOR}.${Python3_VERSION_MINOR}~), "
                       "python3 (<< ${Python3_VERSION_MAJOR}.${python_next_minor}), python3-numpy")
    string(CONCAT python_depends ${python_depends})
    if(EXISTS /usr/share/numpy3/versions)
        file(STRINGS /usr/share/numpy3/versions numpy_abi REGEX "^abi [0-9]+$")
        file(STRINGS /usr/share/numpy3/versions numpy_least REGEX "^api-min-version [^ ]+$")
        if(numpy_abi AND numpy_least)
            string(REGEX REPLACE "^abi " "" numpy_abi "${numpy_abi}")
            string(REGEX REPLACE "^api-min-version " "" numpy_least "${numpy_least}")
            set(python_depends "${python_depends} (>= ${numpy_least}), python3-numpy-abi${numpy_abi}")
        endif()
    endif()
endif()
# velloris.read and the map methods bind libvelloris-pages.so.0 beside libvelloris.so.0.
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "${python_depends}, ${library_depends}")
if(TARGET velloris_pages)
    string(APPEND CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS ", ${pages_depends}")
endif()
# velloris-dask runs the tool on a Dask cluster.
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "velloris (= ${PROJECT_VERSION}), python3-distributed")
string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
    "velloris imaging driver - Python 3 module\n${about}"
    "This package holds the Python module velloris, which works on numpy arrays,\n"
    "and velloris-dask, which runs a batch of the velloris tool on a Dask cluster.")
# Python byte-compiles the module at installation and removes the cache before removal, as
# Debian's Python packages do.
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/python3/postinst
                                              ${CMAKE_CURRENT_LIST_DIR}/debian/python3/prerm)
# The loader's cache is brought up to date by libc's trigger. The symbols file lists every name
# of the version script with the version that first had it: the thirteen entry points since the
# first package, 0.2.0, and the C interface since 0.3.0.
file(STRINGS ${PROJECT_SOURCE_DIR}/lib/driver/velloris.map exported
     REGEX "^ +(_Z[A-Za-z0-9_]+|velloris_[a-z_]+);")
set(symbols "libvelloris.so.${PROJECT_VERSION_MAJOR} libvelloris${PROJECT_VERSION_MAJOR} #MINVER#\n"
            "* Build-Depends-Package: libvelloris-dev\n")
string(CONCAT symbols ${symbols})
foreach(line IN LISTS exported)
    string(REGEX REPLACE "^ +([A-Za-z0-9_]+);.*" "\\1" name "${line}")
    set(since 0.2.0)
    if(name MATCHES "^velloris_")
        set(since 0.3.0)
    endif()
    string(APPEND symbols " ${name}@Base ${since}\n")
endforeach()
file(WRITE ${PROJECT_BINARY_DIR}/cmake/debian/symbols "${symbols}")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
                                               ${PROJECT_BINARY_DIR}/cmake/debian/symbols)
# The page library's symbols file: every name of its version script, since 0.3.0, its first
# package.
if(TARGET velloris_pages)
    file(STRINGS ${PROJECT_SOURCE_DIR}/lib/pages/velloris-pages.map exported
         REGEX "^ +velloris_[a-z_]+;")
    set(symbols "libvelloris-pages.so.${PROJECT_VERSION_MAJOR} "
                "libvelloris-pages${PROJECT_VERSION_MAJOR} #MINVER#\n"
                "* Build-Depends-Package: libvelloris-pages-dev\n")
    string(CONCAT symbols ${symbols})
    foreach(line IN LISTS exported)
        string(REGEX REPLACE "^ +([A-Za-z0-9_]+);.*" "\\1" name "${line}")
        string(APPEND symbols " ${name}@Base 0.3.0\n")
    endforeach()
    file(WRITE ${PROJECT_BINARY_DIR}/cmake/debian/pages/symbols "${symbols}")
    set(CPACK_DEBIAN_PAGES_RUNTIME_PACKAGE_CONTROL_EXTRA
        ${CMAKE_CURRENT_LIST_DIR}/debian/triggers ${PROJECT_BINARY_DIR}/cmake/debian/pages/symbols)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
