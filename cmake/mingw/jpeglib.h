// JUCE includes jpeglib.h inside a namespace of its own and then uses that namespace's
// 'boolean'. On Windows, libjpeg's jconfig.h leaves 'boolean' to the global one of
// rpcndr.h once windows.h has been read, so the namespace would have none: declare it
// there with the library's own type (unsigned char on Windows), then read the real header.
typedef unsigned char boolean;
#include_next <jpeglib.h>
