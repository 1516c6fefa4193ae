// The one front door of a host object that answers through CRYPTO_SERVICE_PROTOCOL (the OpenSSL
// service and the recorder in front of it): the protocol record's Owner gets the call; a null or
// ownerless record, and anything the owner throws, give the refusing answer, so a "dbx" question
// that cannot be asked is caught and every other call fails. Nothing unwinds into the caller's
// firmware frames.
// Caveats: the record must be the owner's RECORD, Protocol first (the interface pointer is the
// record's address); a HashRanges call that cannot be made fails and leaves Digest as it was.
#pragma once

#include <new>

#include "Protocol/CryptoService.h"

namespace host {

// The questions whose undecided answer is "forbidden": the "dbx" ones.
inline bool IsForbiddingQuestion(UINT8 Operation) {
  return Operation == CRYPTO_OP_CHECK_DBX || Operation == CRYPTO_OP_CHECK_DBX_ANCHOR ||
         Operation == CRYPTO_OP_CHECK_DBX_TIME_STAMP;
}

// What a SignatureOperation call that could not be made answers, for a failure with Error.
inline EFI_STATUS RefusingAnswer(UINT8 Operation, EFI_STATUS Error) {
  return IsForbiddingQuestion(Operation) ? EFI_SUCCESS : Error;
}

template <typename OWNER>
struct SERVICE_DOOR {
  static OWNER* OwnerOf(CRYPTO_SERVICE_PROTOCOL* This) {
    return This == nullptr ? nullptr : reinterpret_cast<typename OWNER::RECORD*>(This)->Owner;
  }

  static EFI_STATUS EFIAPI SignatureOperation(CRYPTO_SERVICE_PROTOCOL* This, const UINT8* Signature,
                                              UINTN SignatureSize, const UINT8* TrustedData, UINTN TrustedDataSize,
                                              VOID** Out, UINTN* OutSize, UINT8 Operation, UINT32 Options) {
    OWNER* Owner = OwnerOf(This);
    if (Owner == nullptr) {
      return RefusingAnswer(Operation, EFI_INVALID_PARAMETER);
    }
    try {
      return Owner->SignatureOperation(Signature, SignatureSize, TrustedData, TrustedDataSize, Out, OutSize, Operation,
                                       Options);
    } catch (const std::bad_alloc&) {
      return RefusingAnswer(Operation, EFI_OUT_OF_RESOURCES);
    } catch (...) {
      return RefusingAnswer(Operation, EFI_DEVICE_ERROR);
    }
  }

  static EFI_STATUS EFIAPI HashRanges(CRYPTO_SERVICE_PROTOCOL* This, const EFI_GUID* HashAlgorithm, UINTN RangeCount,
                                      const VOID* const* RangeStarts, const UINTN* RangeLengths, UINT8* Digest) {
    OWNER* Owner = OwnerOf(This);
    if (Owner == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    try {
      return Owner->HashRanges(HashAlgorithm, RangeCount, RangeStarts, RangeLengths, Digest);
    } catch (const std::bad_alloc&) {
      return EFI_OUT_OF_RESOURCES;
    } catch (...) {
      return EFI_DEVICE_ERROR;
    }
  }

  // Fills the record's members with the door's and names the owner.
  static void Open(typename OWNER::RECORD* Record, OWNER* Owner) {
    Record->Protocol.Reserved = nullptr;
    Record->Protocol.SignatureOperation = SignatureOperation;
    Record->Protocol.HashRanges = HashRanges;
    Record->Owner = Owner;
  }
};

}  // namespace host
