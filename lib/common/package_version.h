/*
 * package_version.h - the version of the packages, the shared library and the C interface, in
 * the one place it is written; the build takes the project version from here. The driver's own
 * version text, which its hosts compare, is written in driver/version.h and moves on its own.
 */
#ifndef VELLORIS_COMMON_PACKAGE_VERSION_H
#define VELLORIS_COMMON_PACKAGE_VERSION_H

#define VELLORIS_PACKAGE_VERSION "0.3.0"

#endif
