/* The emulated host's stand-in for a simulator framework binary: what the helper loads by path from the
   developer directory, and the class name it then looks up. The service behind the name is the helper's own
   (platform_linux.cpp), reading the emulated simulators. */
#if defined(NOLVO_FRAMEWORK_CORESIMULATOR)
__attribute__((visibility("default"))) const char* SimServiceContext(void) { return "SimServiceContext"; }
#else
__attribute__((visibility("default"))) const char* SimulatorKitVersion(void) { return "emulated"; }
#endif
