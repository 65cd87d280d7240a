/*
 * version.h - the driver's version, in the one place it is written: the number, and the text
 * that GetDllDriverVersion hands out. Hosts compare this text, so it stays "0.02" while the
 * packages move on: their version (0.3.0, the C interface's velloris_version) is written in
 * common/package_version.h.
 *
 * The text names the width of the Windows DLL that hosts load: a 64-bit Windows build says so;
 * every other build, the native Unix ones included, gives the 32-bit text.
 */
#ifndef VELLORIS_DRIVER_VERSION_H
#define VELLORIS_DRIVER_VERSION_H

#define VELLORIS_VERSION_NUMBER "0.02"

#if defined(_WIN64)
#define VELLORIS_VERSION_TEXT "Velloris 64 bits Driver Version " VELLORIS_VERSION_NUMBER
#else
#define VELLORIS_VERSION_TEXT "Velloris 32 bits Driver Version " VELLORIS_VERSION_NUMBER
#endif

#endif
