// CoreVideo, as far as sim-video/mac/platform_mac.mm uses it. Written from Apple's public reference documentation
// for the macOS compile check (scripts/macos-check); this is not the SDK's header.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOSurface/IOSurface.h>

#ifdef __cplusplus
extern "C" {
#endif

// Zero means success and other values are error codes, so a create call's out parameter may be
// read only after this has been compared with kCVReturnSuccess.
typedef int32_t CVReturn;
enum : CVReturn {
  kCVReturnSuccess = 0,
};

typedef struct __CVBuffer *CVBufferRef;
// Image buffers and pixel buffers are the same opaque pointer type, so a CVPixelBufferRef can be
// given to VTCompressionSessionEncodeFrame, which takes a CVImageBufferRef, without a cast.
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;
typedef struct __CVPixelBufferPool *CVPixelBufferPoolRef;

extern const CFStringRef kCVPixelBufferPixelFormatTypeKey;
extern const CFStringRef kCVPixelBufferWidthKey;
extern const CFStringRef kCVPixelBufferHeightKey;
extern const CFStringRef kCVPixelBufferIOSurfacePropertiesKey;

void CVPixelBufferRelease(CVPixelBufferRef texture);
size_t CVPixelBufferGetWidth(CVPixelBufferRef pixelBuffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef pixelBuffer);
// Wraps the surface's own memory, so no pixels are copied. The caller owns the buffer it gets and
// gives it back with CVPixelBufferRelease.
CVReturn CVPixelBufferCreateWithIOSurface(CFAllocatorRef allocator, IOSurfaceRef surface,
                                          CFDictionaryRef pixelBufferAttributes, CVPixelBufferRef *pixelBufferOut);

CVReturn CVPixelBufferPoolCreate(CFAllocatorRef allocator, CFDictionaryRef poolAttributes,
                                 CFDictionaryRef pixelBufferAttributes, CVPixelBufferPoolRef *poolOut);
// The caller owns the result here too; its last release hands the memory back to the pool for
// reuse.
CVReturn CVPixelBufferPoolCreatePixelBuffer(CFAllocatorRef allocator, CVPixelBufferPoolRef pixelBufferPool,
                                            CVPixelBufferRef *pixelBufferOut);
void CVPixelBufferPoolRelease(CVPixelBufferPoolRef pixelBufferPool);

#ifdef __cplusplus
}
#endif
