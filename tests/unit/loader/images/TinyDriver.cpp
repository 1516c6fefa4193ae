// The smallest boot-service driver: built for IA-32 only, as an image the x86-64 loader refuses.
extern "C" unsigned DriverEntry(void* ImageHandle, void* SystemTable) {
  (void)ImageHandle;
  (void)SystemTable;
  return 0;
}
