// The broadcast upload extension's principal class. Emulated: screen and audio capture are served by the host's
// runner emulator, so the handler only ends a broadcast that was started.
#import <ReplayKit/ReplayKit.h>

@interface SampleHandler : RPBroadcastSampleHandler
@end

@implementation SampleHandler

- (void)broadcastStartedWithSetupInfo:(NSDictionary<NSString *, NSObject *> *)setupInfo
{
  NSError *error = [NSError errorWithDomain:@"com.nolvo.WebDriverAgentBroadcast"
                                       code:1
                                   userInfo:@{NSLocalizedDescriptionKey : @"emulated runner: no device capture"}];
  [self finishBroadcastWithError:error];
}

@end
