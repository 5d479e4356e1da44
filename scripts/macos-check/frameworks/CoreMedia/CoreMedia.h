// CoreMedia, as far as sim-video/mac/platform_mac.mm uses it. Written from Apple's public reference documentation
// for the macOS compile check (scripts/macos-check); this is not the SDK's header.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreVideo/CoreVideo.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int64_t CMTimeValue;
typedef int32_t CMTimeScale;
typedef int64_t CMTimeEpoch;
// A CF_OPTIONS: in C++ the flags stay the plain integer type so they can be combined.
typedef uint32_t CMTimeFlags;

// CMTime is packed to 4-byte alignment.
#pragma pack(push, 4)
typedef struct {
  CMTimeValue value;
  // Units per second: value 3003 at timescale 90000 is about 33.4 ms.
  CMTimeScale timescale;
  CMTimeFlags flags;
  CMTimeEpoch epoch;
} CMTime;
#pragma pack(pop)

// Told apart from a numeric time by flags, so test those before dividing value by timescale.
extern const CMTime kCMTimeInvalid;
extern const CMTime kCMTimeIndefinite;
CMTime CMTimeMake(int64_t value, int32_t timescale);

typedef FourCharCode CMVideoCodecType;

typedef struct opaqueCMSampleBuffer *CMSampleBufferRef;
typedef const struct opaqueCMFormatDescription *CMFormatDescriptionRef;
// An alias, not a distinct type: the compiler accepts a non-video description here.
typedef CMFormatDescriptionRef CMVideoFormatDescriptionRef;
typedef struct OpaqueCMBlockBuffer *CMBlockBufferRef;

Boolean CMSampleBufferDataIsReady(CMSampleBufferRef sbuf);
// Borrowed, like the other Get results: CFRetain it to keep it past the sample buffer. With
// createIfNecessary false, it is NULL when there are no attachments.
CFArrayRef CMSampleBufferGetSampleAttachmentsArray(CMSampleBufferRef sbuf, Boolean createIfNecessary);
CMFormatDescriptionRef CMSampleBufferGetFormatDescription(CMSampleBufferRef sbuf);
CMBlockBufferRef CMSampleBufferGetDataBuffer(CMSampleBufferRef sbuf);
CMTime CMSampleBufferGetPresentationTimeStamp(CMSampleBufferRef sbuf);

// A missing key means a sync sample, so absence must read as a key frame.
extern const CFStringRef kCMSampleAttachmentKey_NotSync;

// The returned bytes belong to videoDesc and must not be freed or outlive it.
OSStatus CMVideoFormatDescriptionGetH264ParameterSetAtIndex(CMFormatDescriptionRef videoDesc, size_t parameterSetIndex,
                                                            const uint8_t **parameterSetPointerOut,
                                                            size_t *parameterSetSizeOut, size_t *parameterSetCountOut,
                                                            int *NALUnitHeaderLengthOut);
OSStatus CMVideoFormatDescriptionGetHEVCParameterSetAtIndex(CMFormatDescriptionRef videoDesc, size_t parameterSetIndex,
                                                            const uint8_t **parameterSetPointerOut,
                                                            size_t *parameterSetSizeOut, size_t *parameterSetCountOut,
                                                            int *NALUnitHeaderLengthOut);

enum : OSStatus {
  kCMBlockBufferNoErr = 0,
};
// The pointer covers only lengthAtOffsetOut bytes: with 600 of 1000 total, the remaining 400 lie
// elsewhere.
OSStatus CMBlockBufferGetDataPointer(CMBlockBufferRef theBuffer, size_t offset, size_t *lengthAtOffsetOut,
                                     size_t *totalLengthOut, char **dataPointerOut);
// Gathers scattered ranges into destination, which must have room for dataLength bytes.
OSStatus CMBlockBufferCopyDataBytes(CMBlockBufferRef theSourceBuffer, size_t offsetToData, size_t dataLength,
                                    void *destination);

#ifdef __cplusplus
}
#endif
