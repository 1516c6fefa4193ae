// The time a "dbt" acceptance hands back is the time stamp's own, to the second, on either side of
// every calendar rule: leap days (2000 and 2024, and 2100, which is none), the turn of a year and
// of a century, the end of UTCTime in 2049, and 1970 itself; from RFC 3161 tokens (GeneralizedTime)
// and from countersignatures (signingTime).
#include <gtest/gtest.h>

#include <string>

#include "Pkcs7Edit.h"
#include "SigningFixtures.h"

namespace {

using fixtures::By;
using fixtures::BYTES;
using fixtures::Read;

class TimeStampTime : public fixtures::ServiceTest {
 protected:
  EFI_STATUS Dbt(const BYTES& Sig, UINTN* Time) {
    return Check(Sig, CRYPTO_OP_CHECK_DBT, Read("tsaroot.der"), {}, Time);
  }
};

TEST_F(TimeStampTime, EveryTimeStampTimeIsReadToTheSecond) {
  // Each time with its seconds since 1970 as `date -u -d TIME +%s` gives them.
  const struct {
    const char* When;
    int64_t Seconds;
  } Times[] = {
      {"1970-01-01T00:00:00", 0},           {"1996-02-29T12:00:00", 825595200},  {"1999-12-31T23:59:59", 946684799},
      {"2000-02-29T00:00:00", 951782400},   {"2000-03-01T00:00:00", 951868800},  {"2023-02-28T23:59:59", 1677628799},
      {"2024-02-29T08:30:15", 1709195415},  {"2049-12-31T23:59:59", 2524607999}, {"2050-01-01T00:00:00", 2524608000},
      {"2100-02-28T12:00:00", 4107499200},  {"2100-03-01T00:00:00", 4107542400}, {"2101-01-01T00:00:00", 4133980800},
      {"2400-02-29T00:00:00", 13574563200},
  };
  for (const auto& Time : Times) {
    SCOPED_TRACE(Time.When);
    for (bool Token : {true, false}) {
      SCOPED_TRACE(Token ? "token" : "countersignature");
      const BYTES Sig = Token ? fixtures::TimeStamped("osslsigncode-sha256.efi", {By("tsa", Time.Seconds)})
                              : fixtures::TimeStamped("osslsigncode-sha256.efi", {}, {By("tsa", Time.Seconds)});
      UINTN Accepted = 0;
      EXPECT_EQ(Dbt(Sig, &Accepted), EFI_SUCCESS) << Service.LastFailure();
      EXPECT_EQ(Accepted, static_cast<UINTN>(Time.Seconds));
      Done(Sig);
    }
  }
}

}  // namespace
