#include <gtest/gtest.h>

#include "core/Deferral.h"

namespace {

TEST(Deferral, EndOfDxeNotifySetsTheFlag) {
  EXPECT_EQ(EndOfDxeReached, FALSE);
  OnEndOfDxe(nullptr, nullptr);
  EXPECT_EQ(EndOfDxeReached, TRUE);
  OnEndOfDxe(nullptr, nullptr);
  EXPECT_EQ(EndOfDxeReached, TRUE);
}

TEST(Deferral, GetImageInfoChecksEveryPointerBeforeTheIndex) {
  EFI_DEVICE_PATH_PROTOCOL* Path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(0x1);
  VOID* Image = reinterpret_cast<VOID*>(0x2);
  UINTN Size = 3;
  BOOLEAN Boot = 4;
  EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This = &DeferredImageLoadProtocol;
  struct Row {
    const char* Name;
    EFI_DEFERRED_IMAGE_LOAD_PROTOCOL* This;
    EFI_DEVICE_PATH_PROTOCOL** Path;
    VOID** Image;
    UINTN* Size;
    BOOLEAN* Boot;
  };
  const Row Rows[] = {
      {"null This", nullptr, &Path, &Image, &Size, &Boot},       {"null path", This, nullptr, &Image, &Size, &Boot},
      {"null image", This, &Path, nullptr, &Size, &Boot},        {"null size", This, &Path, &Image, nullptr, &Boot},
      {"null boot option", This, &Path, &Image, &Size, nullptr},
  };
  for (const Row& R : Rows) {
    for (UINTN Index : {UINTN{0}, UINTN{5}}) {
      EXPECT_EQ(GetImageInfo(R.This, Index, R.Path, R.Image, R.Size, R.Boot), EFI_INVALID_PARAMETER) << R.Name;
    }
  }
  // Nothing has been deferred: every index is past the end, and the outputs are untouched.
  for (UINTN Index : {UINTN{0}, UINTN{1}, ~UINTN{0}}) {
    EXPECT_EQ(This->GetImageInfo(This, Index, &Path, &Image, &Size, &Boot), EFI_NOT_FOUND);
  }
  EXPECT_EQ(Path, reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL*>(0x1));
  EXPECT_EQ(Size, 3u);
}

}  // namespace
