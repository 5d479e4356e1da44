// CoreImage, as far as sim-video/mac/platform_mac.mm uses it. Written from Apple's public reference documentation
// for the macOS compile check (scripts/macos-check); this is not the SDK's header.
#pragma once

#import <Foundation/Foundation.h>
#include <CoreGraphics/CoreGraphics.h>
#include <CoreVideo/CoreVideo.h>

@protocol MTLDevice;

@interface CIImage : NSObject <NSCopying>
+ (CIImage *)imageWithCVPixelBuffer:(CVPixelBufferRef)pixelBuffer;
- (CIImage *)imageByApplyingTransform:(CGAffineTransform)matrix;
@end

typedef NSString *CIContextOption;

#ifdef __cplusplus
extern "C" {
#endif

extern CIContextOption const kCIContextCacheIntermediates;

#ifdef __cplusplus
}
#endif

@interface CIContext : NSObject
+ (CIContext *)contextWithMTLDevice:(id<MTLDevice>)device options:(NSDictionary<CIContextOption, id> *)options;
- (void)render:(CIImage *)image toCVPixelBuffer:(CVPixelBufferRef)buffer;
@end
