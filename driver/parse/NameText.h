// Distinguished names (the record the certificate parser fills), their text, and calendar time.
// FormatName never fails: a short buffer cuts the text. TimeToSeconds returns 0, or -1
// (Seconds 0) for a field out of range. The caller passes a parsed CERT_NAME whose texts are
// still valid (the arena not reset since the parse).
// Caveats: the day is not checked against the month's length (31 February is 3 March), a leap
// second is accepted, and instants from 2106-02-07 06:28:16 on wrap in 32 bits.
#pragma once
#include "Uefi.h"

constexpr UINT64 NAME_MAX_ATTRIBUTES = 20;

// Attribute codes of a CERT_NAME entry.
constexpr UINT32 NAME_ATTRIBUTE_DOMAIN_COMPONENT = 1;
constexpr UINT32 NAME_ATTRIBUTE_COMMON_NAME = 2;
constexpr UINT32 NAME_ATTRIBUTE_COUNTRY = 3;
constexpr UINT32 NAME_ATTRIBUTE_LOCALITY = 4;
constexpr UINT32 NAME_ATTRIBUTE_STATE = 5;
constexpr UINT32 NAME_ATTRIBUTE_ORGANIZATION = 6;
constexpr UINT32 NAME_ATTRIBUTE_ORGANIZATIONAL_UNIT = 7;

typedef struct {
  UINT32 Code;
  CHAR8* Text;  // NUL-terminated, in the arena
} NAME_ATTRIBUTE;

typedef struct {
  NAME_ATTRIBUTE Entries[NAME_MAX_ATTRIBUTES];  // recognised attributes in encoding order
  UINT64 Count;
  CHAR8* EmailAddress;  // the last emailAddress met, or null
} CERT_NAME;

// Days before the first of month 1..12, common year (row 0) and leap year (row 1); entry 13 is
// the length of the year.
inline constexpr INT32 DAYS_BEFORE_MONTH[2][14] = {
    {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

// Seconds since 1970-01-01 00:00:00 (POSIX time, no leap seconds counted), in 32 bits.
[[nodiscard]] INT32 TimeToSeconds(INT32 Year, INT32 Month, UINT32 Day, UINT32 Hour, UINT32 Minute, UINT32 Second,
                                  UINT32* Seconds);

// One line of ASCII: "CN=Alpha, O=Beta" in certificate order, then "/emailAddress=..." when the
// name has one. Writes at most BufferSize - 1 characters and a NUL; nothing when BufferSize is 0.
VOID FormatName(const CERT_NAME* Name, CHAR8* Buffer, UINT64 BufferSize);
