// CoreFoundation, as far as sim-video/mac/platform_mac.mm uses it. Written from Apple's public reference
// documentation for the macOS compile check (scripts/macos-check); this is not the SDK's header.
#pragma once

#include <MacTypes.h>
#include <stddef.h>
#include <stdint.h>
// The real framework's stream API takes dispatch queues, so including it makes dispatch available too; a file
// that relies on that must compile here as it would on a Mac.
#include <dispatch/dispatch.h>

#ifdef __OBJC__
@class NSString, NSArray, NSDictionary, NSNumber;
// Toll-free bridged types carry the Objective-C class they bridge to, so a __bridge cast to the wrong class warns.
#define CF_BRIDGED_TYPE(T) __attribute__((objc_bridge(T)))
#else
#define CF_BRIDGED_TYPE(T)
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef signed long CFIndex;
typedef const void *CFTypeRef;
typedef const struct __CFAllocator *CFAllocatorRef;
typedef const struct CF_BRIDGED_TYPE(NSString) __CFString *CFStringRef;
typedef const struct CF_BRIDGED_TYPE(NSArray) __CFArray *CFArrayRef;
typedef const struct CF_BRIDGED_TYPE(NSDictionary) __CFDictionary *CFDictionaryRef;
typedef const struct CF_BRIDGED_TYPE(NSNumber) __CFNumber *CFNumberRef;
typedef const struct __CFBoolean *CFBooleanRef;

extern const CFAllocatorRef kCFAllocatorDefault;

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);

CFIndex CFArrayGetCount(CFArrayRef theArray);
const void *CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void *key);

extern const CFBooleanRef kCFBooleanTrue;
extern const CFBooleanRef kCFBooleanFalse;
Boolean CFBooleanGetValue(CFBooleanRef boolean);

// A CF_ENUM: a distinct enumeration type with CFIndex underneath.
enum CFNumberType : CFIndex {
  kCFNumberSInt64Type = 4,
  kCFNumberFloat64Type = 6,
};
typedef enum CFNumberType CFNumberType;
CFNumberRef CFNumberCreate(CFAllocatorRef allocator, CFNumberType theType, const void *valuePtr);

#ifdef __cplusplus
}
#endif
