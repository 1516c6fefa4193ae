/* The benchmark image: a small freestanding EFI application whose constant payload fills a
 * section of its own, so the file reaches the size the build asks for (PAYLOAD_SIZE bytes)
 * and the Authenticode digest covers it as one section range. */
typedef unsigned long long u64;
typedef unsigned char u8;

#ifndef PAYLOAD_SIZE
#define PAYLOAD_SIZE 4096
#endif

__attribute__((section(".payload"), used)) static const u8 kPayload[PAYLOAD_SIZE] = {
    0x49, 0x4D, 0x41, 0x47, 0x45, 0x41, 0x55, 0x54, 0x48, 0x20, 0x62, 0x65, 0x6E, 0x63, 0x68,
};

u64 efi_main(void* ImageHandle, void* SystemTable) {
  u64 At = ((u64)ImageHandle ^ (u64)SystemTable) % PAYLOAD_SIZE;
  return kPayload[At];
}
