/*
 * Holds the one list of libraries that a release leaves to the system, grouped by reason, and
 * answers whether a library name is on it. The same answer steers several steps of a release:
 * gathering skips a listed library, the run path step passes over an object that needs nothing
 * else and has no run path yet, and the last check before packing accepts it as provided. The tool
 * also prints the groups with their reasons, so the texts are output as well as documentation.
 */
#include "tools/release/system_libraries.h"

#include <algorithm>
#include <fnmatch.h>

namespace mscan::release {

// Adding a name here both keeps that library out of the bundle and makes the final check accept
// its absence, so a wrong entry shows up only on a computer that lacks the library. Taking a name
// out makes gathering look for the library on the build machine and copy it into Frameworks.
const std::vector<SystemLibraryGroup>& systemLibraryGroups() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid and callers can loop over it without a copy. The order matters only for
    // printing; the lookup accepts a match in any group.
    static const std::vector<SystemLibraryGroup> groups{
        {"the C library and the dynamic loader: they are the system itself, and a program built against "
         "glibc 2.36 runs on every newer one",
         {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1", "libresolv.so.2",
          "libutil.so.1", "libanl.so.1", "ld-linux-x86-64.so.2"}},
        {"the compiler's C++ runtime: the system's GPU drivers and GTK load it too, so the one in the "
         "process must be the system's, which is never older than the build machine's on a system we run on",
         {"libstdc++.so.6", "libgcc_s.so.1"}},
        {"OpenGL, EGL and Vulkan: thin front ends to the GPU drivers, which must match the kernel and the "
         "hardware of the computer",
         {"libGL.so.1", "libEGL.so.1", "libOpenGL.so.0", "libGLX.so.0", "libGLdispatch.so.0", "libgbm.so.1",
          "libdrm.so.2", "libvulkan.so.1"}},
        {"the X11 and xcb clients, the keyboard map and session management: they speak to the desktop's own "
         "X server and read its keyboard data",
         {"libX11.so.6", "libX11-xcb.so.1", "libxcb*.so.*", "libXau.so.6", "libXdmcp.so.6", "libXext.so.6",
          "libXrender.so.1", "libXi.so.6", "libXcursor.so.1", "libXrandr.so.2", "libXfixes.so.3",
          "libXinerama.so.1", "libXcomposite.so.1", "libXdamage.so.1", "libSM.so.6", "libICE.so.6",
          "libxkbcommon.so.0", "libxkbcommon-x11.so.0"}},
        {"the Wayland clients: they speak to the desktop's own compositor",
         {"libwayland-client.so.0", "libwayland-cursor.so.0", "libwayland-egl.so.1"}},
        {"fontconfig, FreeType and HarfBuzz: they read the desktop's fonts and its font configuration, "
         "whose format follows the system's version; GTK's text (through the GTK theme) uses the same ones",
         {"libfontconfig.so.1", "libfreetype.so.6", "libharfbuzz.so.0"}},
        {"D-Bus: its library reads the system's bus configuration and speaks to its daemons",
         {"libdbus-1.so.3"}},
        {"GLib: the desktop's event loop, settings and portals; GTK and the input methods load it too",
         {"libglib-2.0.so.0", "libgobject-2.0.so.0", "libgio-2.0.so.0", "libgmodule-2.0.so.0",
          "libgthread-2.0.so.0"}},
        {"GTK 3 and what it draws with, for Qt's GTK theme only: the theme exists to look like the "
         "desktop's GTK; Qt leaves it out where GTK is missing",
         {"libgtk-3.so.0", "libgdk-3.so.0", "libpango-1.0.so.0", "libpangocairo-1.0.so.0",
          "libpangoft2-1.0.so.0", "libcairo.so.2", "libcairo-gobject.so.2", "libgdk_pixbuf-2.0.so.0",
          "libatk-1.0.so.0", "libatk-bridge-2.0.so.0", "libepoxy.so.0"}},
        {"OpenSSL: the system's gets its security fixes with the system's updates, keeps its ABI across 3.x, "
         "and reads the system's own configuration and providers; the openssl tool that makes the CA is the "
         "system's too",
         {"libssl.so.3", "libcrypto.so.3"}},
        {"SANE: the user's scanner drivers, configured in the system's /etc/sane.d", {"libsane.so.1"}},
        {"libraries that the system's libraries above load themselves (FreeType, GLib, D-Bus, SANE and the "
         "GPU drivers): a process holds one copy of each, so it must be the system's, as new as what those "
         "were built against",
         {"libz.so.1",         "libzstd.so.1",         "liblzma.so.5",      "libbz2.so.1.0",
          "liblz4.so.1",       "libexpat.so.1",        "libffi.so.8",       "libpng16.so.16",
          "libxml2.so.2",      "libusb-1.0.so.0",      "libudev.so.1",      "libsystemd.so.0",
          "libpcre2-8.so.0",   "libbrotlicommon.so.1", "libbrotlidec.so.1", "libuuid.so.1",
          "libmount.so.1",     "libblkid.so.1",        "libselinux.so.1",   "libgcrypt.so.20",
          "libgpg-error.so.0", "libcap.so.2"}},
#ifdef MSCAN_SANITIZER_RUNTIMES
        {"the sanitizers' runtimes of a sanitizer build, which the tests pack and no release carries",
         {"libasan.so.*", "libubsan.so.*"}},
#endif
    };
    return groups;
}

// `name` is the bare name an ELF object lists as needed, version included. "libssl.so.3" is the
// system's, but "libssl.so.1.1" matches nothing and would be bundled; a name with a folder before
// it does not match the plain entries either.
bool isSystemLibrary(const std::string& name) {
    return std::any_of(systemLibraryGroups().begin(), systemLibraryGroups().end(), [&](const auto& group) {
        return std::any_of(group.names.begin(), group.names.end(), [&](std::string_view pattern) {
            // fnmatch returns 0 for a match and compares the whole name as a shell pattern, where
            // a dot is just a dot and "*" may stand for nothing: "libxcb*.so.*" takes both
            // "libxcb.so.1" and "libxcb-randr.so.0". The copy into a std::string supplies the
            // closing null that a string_view does not promise.
            return fnmatch(std::string(pattern).c_str(), name.c_str(), 0) == 0;
        });
    });
}

} // namespace mscan::release
