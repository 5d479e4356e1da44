// VideoToolbox, as far as sim-video/mac/platform_mac.mm uses it. Written from Apple's public reference
// documentation for the macOS compile check (scripts/macos-check); this is not the SDK's header.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>

#ifdef __cplusplus
extern "C" {
#endif

// A plain CFTypeRef, so that a VTCompressionSessionRef converts to it implicitly in the property
// calls below. The compiler therefore accepts any other object pointer there as well.
typedef CFTypeRef VTSessionRef;
typedef struct OpaqueVTCompressionSession *VTCompressionSessionRef;

// A CF_OPTIONS: in C++ the flags stay the plain integer type so they can be combined.
typedef UInt32 VTEncodeInfoFlags;
// Separate bits, to be tested with & and not compared: 1 is asynchronous, 2 is dropped, and 3 is
// both.
enum : UInt32 {
  kVTEncodeInfo_Asynchronous = 1UL << 0,
  kVTEncodeInfo_FrameDropped = 1UL << 1,
};

// The first argument is the pointer given when the session was created, the second the one given
// with the frame. The call may come on another thread, and sampleBuffer is NULL when the frame was
// dropped or failed.
typedef void (*VTCompressionOutputCallback)(void *outputCallbackRefCon, void *sourceFrameRefCon, OSStatus status,
                                            VTEncodeInfoFlags infoFlags, CMSampleBufferRef sampleBuffer);

// outputCallbackRefCon is a bare pointer that the session does not retain, so what it points to
// must outlive the last callback.
OSStatus VTCompressionSessionCreate(CFAllocatorRef allocator, int32_t width, int32_t height,
                                    CMVideoCodecType codecType, CFDictionaryRef encoderSpecification,
                                    CFDictionaryRef sourceImageBufferAttributes,
                                    CFAllocatorRef compressedDataAllocator,
                                    VTCompressionOutputCallback outputCallback, void *outputCallbackRefCon,
                                    VTCompressionSessionRef *compressionSessionOut);
OSStatus VTCompressionSessionPrepareToEncodeFrames(VTCompressionSessionRef session);
// A zero result says the frame was accepted, not that it was encoded; the outcome comes through
// the output callback.
OSStatus VTCompressionSessionEncodeFrame(VTCompressionSessionRef session, CVImageBufferRef imageBuffer,
                                         CMTime presentationTimeStamp, CMTime duration,
                                         CFDictionaryRef frameProperties, void *sourceFrameRefcon,
                                         VTEncodeInfoFlags *infoFlagsOut);
OSStatus VTCompressionSessionCompleteFrames(VTCompressionSessionRef session, CMTime completeUntilPresentationTimeStamp);
// Ends the session but does not drop the caller's reference, which still needs a CFRelease.
void VTCompressionSessionInvalidate(VTCompressionSessionRef session);

OSStatus VTSessionSetProperty(VTSessionRef session, CFStringRef propertyKey, CFTypeRef propertyValue);
// The out parameter is void * so that the address of any CF variable fits. By the Copy rule the
// caller releases the value.
OSStatus VTSessionCopyProperty(VTSessionRef session, CFStringRef propertyKey, CFAllocatorRef allocator,
                               void *propertyValueOut);

// The specification key belongs in the dictionary given at creation, the property keys go to
// VTSessionSetProperty, and the force-key-frame key goes into the properties of a single frame.
extern const CFStringRef kVTVideoEncoderSpecification_EnableHardwareAcceleratedVideoEncoder;
extern const CFStringRef kVTCompressionPropertyKey_RealTime;
extern const CFStringRef kVTCompressionPropertyKey_AllowFrameReordering;
extern const CFStringRef kVTCompressionPropertyKey_AverageBitRate;
extern const CFStringRef kVTCompressionPropertyKey_ExpectedFrameRate;
extern const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameInterval;
extern const CFStringRef kVTCompressionPropertyKey_MaxKeyFrameIntervalDuration;
extern const CFStringRef kVTCompressionPropertyKey_ProfileLevel;
extern const CFStringRef kVTCompressionPropertyKey_UsingHardwareAcceleratedVideoEncoder;
extern const CFStringRef kVTProfileLevel_H264_Main_AutoLevel;
extern const CFStringRef kVTProfileLevel_HEVC_Main_AutoLevel;
extern const CFStringRef kVTEncodeFrameOptionKey_ForceKeyFrame;

#ifdef __cplusplus
}
#endif
