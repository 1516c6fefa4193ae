// Forced into every driver source of the fuzzing build (and only there): the driver's writable
// globals go to two sections of their own, so FreshDriverState (DriverState.h) can find them
// and give each input a driver whose module state is that of a freshly loaded image. The names
// contain dots so AddressSanitizer still puts redzones around every global.
#pragma clang section bss = ".imageauth.bss" data = ".imageauth.data"
