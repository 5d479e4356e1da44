// IOSurface, as far as sim-video/mac/platform_mac.mm uses it. Written from Apple's public reference documentation
// for the macOS compile check (scripts/macos-check); this is not the SDK's header.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct __IOSurface *IOSurfaceRef;

size_t IOSurfaceGetWidth(IOSurfaceRef buffer);
size_t IOSurfaceGetHeight(IOSurfaceRef buffer);
OSType IOSurfaceGetPixelFormat(IOSurfaceRef buffer);

#ifdef __cplusplus
}
#endif
