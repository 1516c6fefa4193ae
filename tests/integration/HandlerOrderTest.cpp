// The three handlers of an image request in one boot, once the Secure Boot trigger has arrived:
// the platform policy is asked first, the Secure Boot check reads its databases next, and only
// an image both let through reaches the measurement service. The services' records and the
// platform's call log, side by side, show the order.
#include <memory>

#include "Guids.h"
#include "Protocol/CryptoService.h"
#include "Protocol/SecureBootTrigger.h"
#include "host/crypto/OpenSslCryptoService.h"
#include "integration/MeasurementScenario.h"

namespace {

using measurement::Bytes;

Bytes SigningFixture(const std::string& Name) {
  return host::ReadFileBytes(host::BuiltFilePath("fixtures/signing/" + Name));
}

// "db" holding one X.509 certificate list with Der, owner all zero.
Bytes CertificateList(const Bytes& Der) {
  const uint32_t Size = static_cast<uint32_t>(16 + Der.size());
  const uint32_t ListSize = 28 + Size;
  Bytes Out(28 + 16, 0);
  std::memcpy(Out.data(), &EFI_CERT_X509_GUID, 16);
  std::memcpy(Out.data() + 16, &ListSize, 4);
  std::memcpy(Out.data() + 24, &Size, 4);
  Out.insert(Out.end(), Der.begin(), Der.end());
  return Out;
}

class HandlerOrder : public measurement::MeasurementScenario {
 protected:
  void SetUp() override {
    Platform.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, CertificateList(SigningFixture("root.der")));
    Crypto = host::InstallCryptoService(Platform);
    Start();
    // The trigger arrives after start-up: the Secure Boot handler joins the table.
    EFI_HANDLE Trigger = nullptr;
    ASSERT_EQ(Platform.InstallProtocol(Trigger, SECURE_BOOT_TRIGGER_PROTOCOL_GUID, &TriggerInterface), EFI_SUCCESS);
  }

  // Positions in the platform's call log of the GetVariable calls made from Mark on.
  std::vector<size_t> VariableReadsFrom(size_t Mark) const {
    std::vector<size_t> Out;
    for (size_t I = Mark; I < Platform.Calls().size(); I++) {
      if (Platform.Calls()[I] == "GetVariable") Out.push_back(I);
    }
    return Out;
  }

  std::unique_ptr<host::CryptoService> Crypto;
  uint64_t TriggerInterface = 0;
  Bytes Signed = SigningFixture("sbsign-sha256.efi");
  Bytes Unsigned = SigningFixture("image.efi");
};

TEST_F(HandlerOrder, PolicyThenSecureBootThenMeasurement) {
  host::EmulatedPlatformImagePolicy Policy(Platform);
  host::EmulatedMeasurementService Measurement(Platform);
  host::EmulatedTcg Tcg(Platform);
  const size_t Mark = Platform.Calls().size();
  ASSERT_EQ(Present(NestedFile(), Signed), EFI_SUCCESS);

  ASSERT_EQ(Policy.Queries().size(), 1u);
  ASSERT_EQ(Measurement.Calls(), (std::vector<std::string>{"MeasureDisk", "MeasureImage"}));
  const size_t Asked = Policy.Queries()[0].CallMark;
  const size_t Measured = Measurement.Disks()[0].CallMark;
  const std::vector<size_t> Reads = VariableReadsFrom(Mark);
  ASSERT_FALSE(Reads.empty()) << "the Secure Boot check reads its databases";
  EXPECT_GE(Reads.front(), Asked) << "nothing was read before the policy was asked";
  EXPECT_LT(Reads.back(), Measured) << "every read came before the measurement";
  EXPECT_EQ(Measurement.Images()[0].Path.Bytes, NestedFile());
}

TEST_F(HandlerOrder, ARefusedImageIsNeverMeasured) {
  host::EmulatedPlatformImagePolicy Policy(Platform);
  host::EmulatedMeasurementService Measurement(Platform);
  host::EmulatedTcg Tcg(Platform);
  const size_t Mark = Platform.Calls().size();
  const EFI_STATUS Status = Present(NestedFile(), Unsigned);
  EXPECT_TRUE(EFI_ERROR(Status)) << "an unsigned image from a removable disk";
  EXPECT_EQ(Policy.Queries().size(), 1u) << "the policy was asked first";
  EXPECT_FALSE(VariableReadsFrom(Mark).empty()) << "the Secure Boot check refused it";
  EXPECT_TRUE(Measurement.Calls().empty()) << "neither the disk nor the image was measured";

  // Signed by a certificate "db" does not hold either: refused, not measured.
  Platform.SetVariable(u"db", EFI_IMAGE_SECURITY_DATABASE_GUID, 0x27, CertificateList(SigningFixture("other.der")));
  EXPECT_TRUE(EFI_ERROR(Present(NestedFile(), Signed)));
  EXPECT_TRUE(Measurement.Calls().empty());
}

TEST_F(HandlerOrder, AForbiddenPathNeverReachesTheSecureBootCheck) {
  host::EmulatedPlatformImagePolicy Policy(Platform);
  host::EmulatedMeasurementService Measurement(Platform);
  Policy.SetRule({{Disk()}, EFI_SUCCESS, IMAGE_POLICY_FORBIDDEN});
  const size_t Mark = Platform.Calls().size();
  EXPECT_EQ(Present(NestedFile(), Signed), EFI_SECURITY_VIOLATION);
  EXPECT_TRUE(VariableReadsFrom(Mark).empty()) << "no database was read";
  EXPECT_TRUE(Measurement.Calls().empty());
  // The same image from the fixed disk passes all three.
  EXPECT_EQ(Present(FixedDiskFile(), Signed), EFI_SUCCESS);
  EXPECT_EQ(Measurement.Images().size(), 1u);
}

}  // namespace
