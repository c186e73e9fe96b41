// Leak checking for fuzz targets that reach the codec libraries.
// libvorbisfile and libopusfile keep a few bytes of their own when opening a
// damaged file fails (libopusfile 0.12 inside op_open_callbacks); that is
// the library's, not the reader's. The default fast unwinder loses the
// frames above an allocation made inside a library built without frame
// pointers, so allocation stacks are unwound in full and the suppressions
// name the library that owns the leak. Include in one source of a target.
#pragma once

extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

extern "C" const char* __lsan_default_suppressions() { return "leak:libvorbisfile.so\nleak:libopusfile.so\n"; }
