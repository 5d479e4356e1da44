// Foundation, as far as sim-video/mac/platform_mac.mm uses it, plus what clang needs for Objective-C literals
// (@"…", @{…}, @(…), @YES) and for-in loops. Written from Apple's public reference documentation for the macOS
// compile check (scripts/macos-check); this is not the SDK's header. NSObject, id, BOOL, NSInteger and NSUInteger
// come from the C library's <objc/NSObject.h>.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreGraphics/CoreGraphics.h>
#import <objc/NSObject.h>

typedef struct _NSZone NSZone;

@protocol NSCopying
- (id)copyWithZone:(NSZone *)zone;
@end

typedef struct {
  unsigned long state;
  id __unsafe_unretained *itemsPtr;
  unsigned long *mutationsPtr;
  unsigned long extra[5];
} NSFastEnumerationState;

@protocol NSFastEnumeration
- (NSUInteger)countByEnumeratingWithState:(NSFastEnumerationState *)state
                                  objects:(id __unsafe_unretained[])buffer
                                    count:(NSUInteger)len;
@end

@interface NSString : NSObject <NSCopying>
+ (instancetype)stringWithUTF8String:(const char *)nullTerminatedCString;
@property(readonly) const char *UTF8String __attribute__((objc_returns_inner_pointer));
@end

@interface NSValue : NSObject <NSCopying>
@end

// The factories clang calls for boxed literals, by the boxed expression's type.
@interface NSNumber : NSValue
+ (NSNumber *)numberWithInt:(int)value;
+ (NSNumber *)numberWithUnsignedInt:(unsigned int)value;
+ (NSNumber *)numberWithLongLong:(long long)value;
+ (NSNumber *)numberWithDouble:(double)value;
+ (NSNumber *)numberWithBool:(BOOL)value;
@end

@interface NSArray<__covariant ObjectType> : NSObject <NSCopying, NSFastEnumeration>
@end

@interface NSDictionary<__covariant KeyType, __covariant ObjectType> : NSObject <NSCopying, NSFastEnumeration>
+ (instancetype)dictionaryWithObjects:(ObjectType const[])objects
                              forKeys:(id<NSCopying> const[])keys
                                count:(NSUInteger)cnt;
@end

@interface NSError : NSObject <NSCopying>
@end

typedef NSString *NSExceptionName;

@interface NSException : NSObject <NSCopying>
@property(readonly, copy) NSExceptionName name;
@property(readonly, copy) NSString *reason;
@end

@interface NSUUID : NSObject <NSCopying>
- (instancetype)initWithUUIDString:(NSString *)string;
@property(readonly, copy) NSString *UUIDString;
@end

#ifdef __cplusplus
extern "C" {
#endif

Class NSClassFromString(NSString *aClassName);

#ifdef __cplusplus
}
#endif
