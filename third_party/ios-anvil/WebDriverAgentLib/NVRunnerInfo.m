#import "WebDriverAgentLib.h"

@implementation NVRunnerInfo

+ (NSString *)kind
{
  return @"emulated";
}

+ (NSUInteger)port
{
  NSString *port = NSProcessInfo.processInfo.environment[@"USE_PORT"];
  return port.integerValue > 0 ? (NSUInteger)port.integerValue : 8100;
}

@end
