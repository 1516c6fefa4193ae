// A bounds-checked reader for the few DER elements the crypto service looks at itself (the
// outer signature element, SpcIndirectDataContent, a certificate's TBSCertificate); OpenSSL
// parses everything else. Every read either succeeds inside the given bytes or returns
// nothing and leaves the reader where it was.
// Caveats: definite lengths of up to eight length octets and low tag numbers (below 31) only;
// no check that a length is minimally encoded (certificates signed in BER keep their
// encoding, and their TBSCertificate is measured as it stands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace host::der {

constexpr uint8_t TAG_INTEGER = 0x02;
constexpr uint8_t TAG_OCTET_STRING = 0x04;
constexpr uint8_t TAG_NULL = 0x05;
constexpr uint8_t TAG_OID = 0x06;
constexpr uint8_t TAG_SEQUENCE = 0x30;
constexpr uint8_t TAG_CONTEXT_0 = 0xA0;

struct ELEMENT {
  uint8_t Tag;
  std::span<const uint8_t> Whole;    // tag, length and contents
  std::span<const uint8_t> Content;  // contents only
};

// Reads the element at the start of Bytes; bytes after it are not looked at.
inline std::optional<ELEMENT> ReadElement(std::span<const uint8_t> Bytes) {
  if (Bytes.size() < 2 || (Bytes[0] & 0x1F) == 0x1F) {
    return std::nullopt;
  }
  size_t HeaderSize = 2;
  size_t Length = Bytes[1];
  if (Length & 0x80) {
    size_t LengthBytes = Length & 0x7F;
    if (LengthBytes == 0 || LengthBytes > sizeof(uint64_t) || Bytes.size() - 2 < LengthBytes) {
      return std::nullopt;  // indefinite or oversized length, or truncated length field
    }
    // Leading zero octets are allowed (BER); the value is bounded by the bytes that remain
    // before it can grow past 56 bits, so the shift never loses a set bit.
    Length = 0;
    for (size_t I = 0; I < LengthBytes; I++) {
      if (Length > Bytes.size()) {
        return std::nullopt;
      }
      Length = (Length << 8) | Bytes[2 + I];
    }
    HeaderSize += LengthBytes;
  }
  if (Length > Bytes.size() - HeaderSize) {
    return std::nullopt;
  }
  return ELEMENT{Bytes[0], Bytes.subspan(0, HeaderSize + Length), Bytes.subspan(HeaderSize, Length)};
}

// Walks the elements of one constructed element's contents in order.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> Contents) : rest_(Contents) {}
  bool Empty() const { return rest_.empty(); }
  std::optional<ELEMENT> Next() {
    auto Element = ReadElement(rest_);
    if (Element) {
      rest_ = rest_.subspan(Element->Whole.size());
    }
    return Element;
  }
  // The next element, only when it has the expected tag.
  std::optional<ELEMENT> Next(uint8_t Tag) {
    auto Element = ReadElement(rest_);
    if (!Element || Element->Tag != Tag) {
      return std::nullopt;
    }
    rest_ = rest_.subspan(Element->Whole.size());
    return Element;
  }

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace host::der
