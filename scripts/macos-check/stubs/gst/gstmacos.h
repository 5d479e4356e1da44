/* Stand-in for the header that GStreamer's macOS package adds and Debian's lacks; gst/gst.h includes it on
 * macOS. Only the compile check uses it: it declares what the real header declares, nothing of ours uses it. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef int (*GstMainFunc)(int argc, char** argv, gpointer user_data);
typedef int (*GstMainFuncSimple)(gpointer user_data);

int gst_macos_main(GstMainFunc main_func, int argc, char** argv, gpointer user_data);
int gst_macos_main_simple(GstMainFuncSimple main_func, gpointer user_data);

G_END_DECLS
