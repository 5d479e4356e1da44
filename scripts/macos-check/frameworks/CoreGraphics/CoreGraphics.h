// CoreGraphics, as far as sim-video/mac/platform_mac.mm uses it. Written from Apple's public reference
// documentation for the macOS compile check (scripts/macos-check); this is not the SDK's header.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#ifdef __cplusplus
extern "C" {
#endif

// Every Mac the helper runs on is 64-bit, where CGFloat is a double.
typedef double CGFloat;

struct CGSize {
  CGFloat width;
  CGFloat height;
};
typedef struct CGSize CGSize;

struct CGAffineTransform {
  CGFloat a, b, c, d;
  CGFloat tx, ty;
};
typedef struct CGAffineTransform CGAffineTransform;

CGAffineTransform CGAffineTransformMakeScale(CGFloat sx, CGFloat sy);

#ifdef __cplusplus
}
#endif
