// The runner's single test case. In this tree the runner is emulated: the test-without-building stand-in starts
// the host's runner emulator for the destination simulator instead of running this bundle, so the test only
// states what it stands for.
#import <XCTest/XCTest.h>
#import <WebDriverAgentLib/WebDriverAgentLib.h>

@interface UITestingUITests : XCTestCase
@end

@implementation UITestingUITests

- (void)testRunner
{
  NSLog(@"WebDriverAgentRunner (%@) would serve on port %lu", NVRunnerInfo.kind, (unsigned long)NVRunnerInfo.port);
  XCTFail(@"This runner is emulated: build a real runner checkout with `nolvo-ios wda setup --ios-anvil-dir`");
}

@end
