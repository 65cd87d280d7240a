# The programs that CPack's DEB generator runs for the Debian packages (preset package), looked
# for before anything is built. Without dpkg-shlibdeps CPack says nothing and makes packages
# whose Depends lack the libraries their binaries link; without file it stops, but only once
# everything is built. Either is refused here, naming the Debian package to install.
set(deb_tools dpkg-shlibdeps dpkg-dev file file)
set(missing)
set(missing_packages)
while(deb_tools)
    list(POP_FRONT deb_tools program package)
    string(MAKE_C_IDENTIFIER "VELLORIS_${program}" variable)
    # Looked for at every configure, so that a tool removed since the last one is noticed.
    unset(${variable} CACHE)
    find_program(${variable} ${program})
    if(NOT ${variable})
        list(APPEND missing "${program} (Debian package ${package})")
        list(APPEND missing_packages ${package})
    endif()
endwhile()
if(missing)
    list(JOIN missing ", " missing)
    list(JOIN missing_packages " " missing_packages)
    message(FATAL_ERROR "The Debian packages cannot be made here: no ${missing}. Install what "
                        "packaging needs with `scripts/install-deps native cli package`, or "
                        "`apt-get install ${missing_packages}`.")
endif()
