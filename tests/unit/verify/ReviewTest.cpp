// Edges of the execution records' repeat test, the kind a lookup reports after a malformed list,
// the named-authority name written from a subject without a common name, and one-byte reads of
// the two image read functions.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "host/dxe/DevicePathBuilder.h"
#include "unit/verify/VerifyTestSupport.h"
#include "verify/NamedAuthority.h"
#include "verify/PolicyHandlers.h"

namespace {

using namespace verifytest;

const EFI_DEVICE_PATH_PROTOCOL* AsPath(const BYTES& P) {
  return reinterpret_cast<const EFI_DEVICE_PATH_PROTOCOL*>(P.data());
}
const EFI_SIGNATURE_LIST* AsList(const BYTES& L) { return reinterpret_cast<const EFI_SIGNATURE_LIST*>(L.data()); }

// One device path node of Length bytes (header included, data a byte pattern or Data), then End.
BYTES NodeThenEnd(uint8_t Type, uint8_t SubType, const BYTES& Data) {
  BYTES Path = {Type, SubType, static_cast<uint8_t>(4 + Data.size()), static_cast<uint8_t>((4 + Data.size()) >> 8)};
  Append(Path, Data);
  Append(Path, {0x7F, 0xFF, 0x04, 0x00});
  return Path;
}

class Review : public DriverTest {
 protected:
  // Drops the published execution table (and gives its pool back).
  void ResetTable() {
    void* Table = Platform.FindConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID);
    if (Table != nullptr) {
      Platform.InstallConfigurationTable(EFI_IMAGE_SECURITY_DATABASE_GUID, nullptr);
      gBootServices->FreePool(Table);
    }
  }
  void Add(const char16_t* Name, const BYTES& Path, const BYTES* List) {
    AddExecutionInfo(EFI_IMAGE_EXECUTION_AUTH_SIG_FOUND, Name, AsPath(Path), List ? AsList(*List) : nullptr,
                     List ? List->size() : 0);
  }
};

// Each row publishes Old first, then offers New: a repeat adds nothing.
TEST_F(Review, RepeatTestRows) {
  const BYTES Digest = List(EFI_CERT_SHA256_GUID, {BYTES(32, 7)});
  BYTES LastByte = BYTES(32, 7);
  LastByte.back() = 8;
  BYTES LongEntry = BYTES(32, 7);
  Append(LongEntry, BYTES(32, 9));
  const BYTES PciNode = NodeThenEnd(0x01, 0x01, {0x00, 0x1F});  // 10 bytes
  BYTES TwoPciNodes = PciNode;                                  // 16 bytes
  TwoPciNodes.insert(TwoPciNodes.begin(), PciNode.begin(), PciNode.begin() + 6);
  // A record without a list whose path is as long as the new list, followed by a record whose
  // path carries the new list's bytes where the new record's list would start in the first.
  const BYTES FirstPath = NodeThenEnd(0x01, 0x04, BYTES(80, 0x33));  // 88 bytes
  BYTES Carrier = NodeThenEnd(0x01, 0x04, Digest);
  const size_t SecondNameSize = 4;  // u"B"
  const BYTES NewPath = NodeThenEnd(0x01, 0x04, BYTES(FirstPath.size() + 8 + SecondNameSize + 4 - 8, 0x44));

  struct Row {
    const char* Why;
    std::function<void()> Old;
    const char16_t* Name;
    BYTES Path;
    BYTES List;
    bool Repeat;
  };
  const Row Rows[] = {
      {"the same record", [&] { Add(u"img", PciNode, &Digest); }, u"img", PciNode, Digest, true},
      {"the first entry's last byte differs", [&] { Add(u"img", PciNode, &Digest); }, u"img", PciNode,
       List(EFI_CERT_SHA256_GUID, {LastByte}), false},
      {"a smaller SignatureSize over the same first bytes",
       [&] {
         BYTES Old = List(EFI_CERT_SHA256_GUID, {LongEntry});
         Add(u"img", PciNode, &Old);
       },
       u"img", PciNode, Digest, false},
      // The new name is the old one cut short; its shorter name and longer path put the new list
      // where the old record's list lies, so only the name's NUL tells them apart.
      {"the old name is the new one and more", [&] { Add(u"ABCD", PciNode, &Digest); }, u"A", TwoPciNodes, Digest,
       false},
      // The old record has no list: its InfoSize cannot hold one after the new path, whatever
      // lies beyond its end.
      {"a list-less record followed by one carrying the list bytes",
       [&] {
         Add(u"img", FirstPath, nullptr);
         Add(u"B", Carrier, nullptr);
       },
       u"img", NewPath, Digest, false},
  };
  for (const Row& R : Rows) {
    ResetTable();
    R.Old();
    size_t Before = Records().size();
    Add(R.Name, R.Path, &R.List);
    EXPECT_EQ(Records().size(), Before + (R.Repeat ? 0 : 1)) << R.Why;
  }
  ResetTable();
}

// A list of just a header and an owner (no data) is copied whole into its record.
TEST_F(Review, AListWithoutDataIsRecordedWhole) {
  const BYTES Empty = List(EFI_CERT_X509_GUID, {BYTES{}});
  ASSERT_EQ(Empty.size(), 44u);
  const BYTES Path = NodeThenEnd(0x01, 0x01, {0x00, 0x1F});
  Add(u"x", Path, &Empty);
  auto Got = Records();
  ASSERT_EQ(Got.size(), 1u);
  EXPECT_EQ(Got[0].Signature, Empty);
  ResetTable();
}

// "dbx" holding a list of unrelated image digests, then a malformed list: the answer is TRUE,
// and the kind reported is the malformed list's (none), not the digest list's before it.
TEST_F(Review, AMalformedListIsTheKindExaminedLast) {
  BYTES Bad = List(EFI_CERT_SHA256_GUID, {BYTES(32, 1)});
  PutLe32(Bad, 24, 3);  // SignatureSize below the owner GUID
  SetDatabase(u"dbx", Concat({List(EFI_CERT_SHA256_GUID, {BYTES(32, 2)}), Bad}));
  BYTES Sig = fixtures::Signature("osslsigncode-sha256.efi");
  MATCH_KIND Kind = 0x55;
  EXPECT_TRUE(IsSignatureInDatabase(Sig.data(), Sig.size(), u"dbx", CRYPTO_OP_CHECK_DBX, &Kind));
  EXPECT_EQ(Kind, MATCH_KIND_NONE);
}

// A subject without a common name is compared in its FormatName text: a row naming that text
// finds the certificate.
TEST_F(Review, ASubjectWithoutACommonNameIsComparedAsItsWholeName) {
  std::ifstream In(std::string(IMAGEAUTH_AUTHORITY_FIXTURES) + "/no-cn.esl", std::ios::binary);
  ASSERT_TRUE(In);
  const BYTES Lists((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  const NAMED_AUTHORITY Whole = {"C=US, O=Microsoft UEFI CA 2023", OWNER};
  const NAMED_AUTHORITY Other = {"C=US, O=Microsoft UEFI CA 2024", OWNER};
  EXPECT_EQ(FindNamedAuthority(&Whole, Lists.data(), Lists.size()), EFI_SUCCESS);
  EXPECT_EQ(FindNamedAuthority(&Other, Lists.data(), Lists.size()), EFI_NOT_FOUND);
}

// Both image read functions copy a one-byte read.
TEST_F(Review, OneByteReadsAreCopied) {
  BYTES Image = {0x10, 0x20, 0x30, 0x40};
  VerifyImageState.ImageBufferSize = Image.size();
  MeasureImageSize = Image.size();
  for (auto Read : {ReadVerifyImage, ReadMeasureImage}) {
    uint8_t Out = 0;
    UINT64 Size = 1;
    EXPECT_EQ(Read(Image.data(), 2, &Size, &Out), EFI_SUCCESS);
    EXPECT_EQ(Out, 0x30);
    EXPECT_EQ(Size, 1u);
  }
  MeasureImageSize = 0;
}

}  // namespace
