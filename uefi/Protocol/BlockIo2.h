// EFI_BLOCK_IO2_PROTOCOL (UEFI standard, media access): asynchronous block access to one
// device, with the same media record as EFI_BLOCK_IO_PROTOCOL. Members in the standard's order.
#pragma once
#include "../UefiBaseType.h"
#include "BlockIo.h"

// Non-blocking counterpart of the block interface: a request carries a token, the call may return
// before the transfer ends, and the driver then stores the result in the token and signals its
// event. Without an event in the token, the request is carried out synchronously.
inline constexpr EFI_GUID EFI_BLOCK_IO2_PROTOCOL_GUID = {
    0xA77B2472, 0xE282, 0x4E9F, {0xA2, 0x45, 0xC2, 0xC0, 0xE2, 0x7B, 0xBC, 0xC1}};

typedef struct {
  EFI_EVENT Event;
  // Valid only once Event is signalled; the call's own return value tells just whether the request
  // was queued. Token and data buffer must stay alive until then.
  EFI_STATUS TransactionStatus;
} EFI_BLOCK_IO2_TOKEN;
static_assert(sizeof(EFI_BLOCK_IO2_TOKEN) == 16, "EFI_BLOCK_IO2_TOKEN size");

typedef struct EFI_BLOCK_IO2_PROTOCOL EFI_BLOCK_IO2_PROTOCOL;

typedef EFI_STATUS(EFIAPI* EFI_BLOCK_RESET_EX)(EFI_BLOCK_IO2_PROTOCOL* This, BOOLEAN ExtendedVerification);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_READ_EX)(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                              EFI_BLOCK_IO2_TOKEN* Token, UINTN BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_WRITE_EX)(EFI_BLOCK_IO2_PROTOCOL* This, UINT32 MediaId, EFI_LBA Lba,
                                               EFI_BLOCK_IO2_TOKEN* Token, UINTN BufferSize, VOID* Buffer);
typedef EFI_STATUS(EFIAPI* EFI_BLOCK_FLUSH_EX)(EFI_BLOCK_IO2_PROTOCOL* This, EFI_BLOCK_IO2_TOKEN* Token);

struct EFI_BLOCK_IO2_PROTOCOL {
  // Sits at offset 0 with no Revision before it, so this interface cannot be used through an
  // EFI_BLOCK_IO_PROTOCOL pointer.
  EFI_BLOCK_IO_MEDIA* Media;
  EFI_BLOCK_RESET_EX Reset;
  EFI_BLOCK_READ_EX ReadBlocksEx;
  EFI_BLOCK_WRITE_EX WriteBlocksEx;
  EFI_BLOCK_FLUSH_EX FlushBlocksEx;
};
static_assert(sizeof(EFI_BLOCK_IO2_PROTOCOL) == 40 && __builtin_offsetof(EFI_BLOCK_IO2_PROTOCOL, Media) == 0 &&
                  __builtin_offsetof(EFI_BLOCK_IO2_PROTOCOL, FlushBlocksEx) == 32,
              "EFI_BLOCK_IO2_PROTOCOL layout");
