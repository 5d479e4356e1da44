// Umbrella header of the emulated runner's framework.
#import <Foundation/Foundation.h>

FOUNDATION_EXPORT double WebDriverAgentLibVersionNumber;
FOUNDATION_EXPORT const unsigned char WebDriverAgentLibVersionString[];

NS_ASSUME_NONNULL_BEGIN

// What the runner built from this tree is. The server itself is the host's runner emulator; this framework
// only names it so the project has the shape of the real one.
@interface NVRunnerInfo : NSObject
// "emulated": the runner serves from the host's emulator, not from this bundle.
+ (NSString *)kind;
// The WebDriver port: USE_PORT from the test environment, else 8100.
+ (NSUInteger)port;
@end

NS_ASSUME_NONNULL_END
