// A firmware path vouches only for the bytes its source serves. With Secure Boot enforcing,
// after End-of-DXE: an image presented on a trusted volume's file path, or on an embedded
// device's ROM path, that is not exactly what the volume's PE32 section (or the ROM range)
// holds is verified like any other image; the bytes the source really serves are admitted
// without a check. One request reads the source once, however many handlers classify it.
#include "integration/VerifyScenario.h"
#include "support/VolumeFakes.h"

namespace {

using namespace verifyscenario;

class ServedBytes : public VerifyScenario {
 protected:
  static Bytes TrustedFile() { return ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::TRUSTED_VOLUME); }
  static Bytes LastByteFlipped(Bytes Image) {
    Image.back() ^= 0x01;
    return Image;
  }
  host::FirmwareVolume& TrustedVolume() { return *Devices->Volumes[0]; }
};

TEST_F(ServedBytes, AFirmwareFilePathWithOtherBytesIsVerified) {
  SetDb(Fixture("root.esl"));
  Boot();
  const Bytes Unsigned = Fixture("image.efi");
  Devices->Serve(Unsigned);
  EXPECT_EQ(Verify(Unsigned, TrustedFile()), EFI_SUCCESS) << "control: the bytes the trusted volume serves";
  EXPECT_TRUE(Crypto().SignatureCalls().empty()) << "admitted as firmware, without a check";
  EXPECT_TRUE(Records().empty());

  EXPECT_EQ(Verify(LastByteFlipped(Unsigned), TrustedFile()), EFI_ACCESS_DENIED)
      << "other bytes on the same path: an unsigned image, refused";
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_EQ(Verify(Unsigned, ORIGIN_DEVICES::VolumeFile(ORIGIN_DEVICES::OTHER_VOLUME)), EFI_ACCESS_DENIED)
      << "the same bytes from a volume in no region";
  const Bytes Other = host::DevicePathBuilder().FvVolume(ORIGIN_DEVICES::TRUSTED_VOLUME).FvFile(FIXTURE_OWNER).Build();
  EXPECT_EQ(Verify(Unsigned, Other), EFI_ACCESS_DENIED) << "a file the trusted volume does not hold";

  // A signed image on the firmware path that the volume does not hold is judged by "db".
  const size_t Calls = Crypto().SignatureCalls().size();
  EXPECT_EQ(Verify(Fixture("sha256.efi"), TrustedFile()), EFI_SUCCESS);
  EXPECT_GT(Crypto().SignatureCalls().size(), Calls) << "verified, not taken for firmware";
}

TEST_F(ServedBytes, AnEmbeddedRomPathWithOtherBytesIsVerifiedAsAnOptionRom) {
  Boot();
  const Bytes Unsigned = Fixture("image.efi");
  Devices->Serve(Unsigned);
  const Bytes Rom = ORIGIN_DEVICES::Rom(2, Unsigned.size());
  EXPECT_EQ(Verify(Unsigned, Rom), EFI_SUCCESS) << "control: the embedded device's ROM range";
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(Verify(LastByteFlipped(Unsigned), Rom), EFI_ACCESS_DENIED) << "other bytes than the ROM holds";
  EXPECT_EQ(Verify(Bytes(Unsigned.begin(), Unsigned.end() - 1), ORIGIN_DEVICES::Rom(2, Unsigned.size() - 1)),
            EFI_SUCCESS)
      << "control: a shorter range holds the shorter image";
  EXPECT_EQ(Verify(Unsigned, ORIGIN_DEVICES::Rom(2, Unsigned.size() + 1)), EFI_ACCESS_DENIED)
      << "a range past the ROM's end";
  Devices->EmbeddedRom->SetRom({});
  EXPECT_EQ(Verify(Unsigned, Rom), EFI_ACCESS_DENIED) << "an embedded device that has no ROM";
  EXPECT_EQ(Records().size(), 3u) << "one record for each refusal";
}

// A trusted volume that cannot read the file back (no ReadSection member, or a read that
// succeeds without a section) vouches for nothing: the unsigned image on its path is verified
// and refused; with the volume's own read the same request is admitted as firmware again.
TEST_F(ServedBytes, AVolumeThatCannotReadTheFileBackVouchesForNothing) {
  Boot();
  const Bytes Unsigned = Fixture("image.efi");
  Devices->Serve(Unsigned);
  EXPECT_EQ(Verify(Unsigned, TrustedFile()), EFI_SUCCESS) << "control: the volume reads its file back";
  EFI_FIRMWARE_VOLUME2_PROTOCOL* Fv2 = TrustedVolume().Fv2Protocol();
  const EFI_FV_READ_SECTION Original = Fv2->ReadSection;
  Fv2->ReadSection = nullptr;
  EXPECT_EQ(Verify(Unsigned, TrustedFile()), EFI_ACCESS_DENIED) << "no ReadSection";
  Fv2->ReadSection = test_support::ServesNoSection<0>;
  EXPECT_EQ(Verify(Unsigned, TrustedFile()), EFI_ACCESS_DENIED) << "a read that succeeds without a section";
  Fv2->ReadSection = Original;
  EXPECT_EQ(Verify(Unsigned, TrustedFile()), EFI_SUCCESS) << "control again";
  EXPECT_EQ(Records().size(), 1u) << "the second refusal repeats the first record";
}

// Deferral, verification and measurement each ask for the origin of one request; the volume is
// read once per request, and a second request with the same buffer reads it again.
TEST_F(ServedBytes, OneRequestReadsTheVolumeOnce) {
  Boot();
  const Bytes Unsigned = Fixture("image.efi");
  Devices->Serve(Unsigned);
  const size_t Before = TrustedVolume().CallCount("ReadSection");
  EXPECT_EQ(Verify(Unsigned, TrustedFile()), EFI_SUCCESS);
  EXPECT_EQ(TrustedVolume().CallCount("ReadSection"), Before + 1);
  EXPECT_EQ(Verify(Unsigned, TrustedFile()), EFI_SUCCESS);
  EXPECT_EQ(TrustedVolume().CallCount("ReadSection"), Before + 2);
}

// Before End-of-DXE the same rows are deferred: only the bytes the source serves start.
TEST_F(ServedBytes, BeforeEndOfDxeOnlyTheServedBytesStart) {
  Devices = std::make_unique<ORIGIN_DEVICES>(Platform);
  Start();
  const Bytes Served = ImageBytes();
  Devices->Serve(Served);
  auto Present = [&](const Bytes& Image, const Bytes& Path) {
    return Security2->FileAuthentication(Security2, Keep(Path), Platform.Keep(Image), Image.size(), FALSE);
  };
  EXPECT_EQ(Present(Served, TrustedFile()), EFI_SUCCESS);
  EXPECT_EQ(Present(LastByteFlipped(Served), TrustedFile()), EFI_ACCESS_DENIED);
  EXPECT_EQ(Present(Served, ORIGIN_DEVICES::Rom(2)), EFI_SUCCESS);
  EXPECT_EQ(Present(LastByteFlipped(Served), ORIGIN_DEVICES::Rom(2)), EFI_ACCESS_DENIED);
  EXPECT_EQ(ListedPaths(), (std::vector<Bytes>{TrustedFile(), ORIGIN_DEVICES::Rom(2)}));
}

}  // namespace
