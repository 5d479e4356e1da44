// Metal, as far as sim-video/mac/platform_mac.mm uses it. Written from Apple's public reference documentation for
// the macOS compile check (scripts/macos-check); this is not the SDK's header.
#pragma once

#import <Foundation/Foundation.h>

@protocol MTLDevice <NSObject>
@end

#ifdef __cplusplus
extern "C" {
#endif

// The caller owns the device it gets.
id<MTLDevice> MTLCreateSystemDefaultDevice(void) __attribute__((ns_returns_retained));

#ifdef __cplusplus
}
#endif
