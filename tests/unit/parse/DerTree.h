// Test helper: a real certificate decoded into a tree of DER elements that tests change with
// one named mutation and encode again (minimal lengths), plus small element builders.
#pragma once

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace parse_test {

using Bytes = std::vector<uint8_t>;

// Bit 0x20 of Identifier decides which member counts: Encode writes Children when it is set and
// Content otherwise, and ignores the other one.
struct Node {
  uint8_t Identifier = 0;  // low-tag-number form only, which is all certificates use
  bool Constructed() const { return (Identifier & 0x20) != 0; }
  Bytes Content;               // primitive content
  std::vector<Node> Children;  // constructed content

  // at() throws when a test names a child the certificate does not have, instead of reading out of
  // range.
  Node& operator[](size_t Index) { return Children.at(Index); }
};

// Recursive: Used reports header plus content, which lets the caller step to the next sibling. It
// is set only on success; malformed input throws.
inline Node Decode(const uint8_t* Data, size_t Length, size_t* Used) {
  if (Length < 2) throw std::runtime_error("short element");
  Node Result;
  Result.Identifier = Data[0];
  size_t Header = 2;
  size_t ContentLength = Data[1];
  if (Data[1] & 0x80) {
    // For 82 01 00 this is 2, giving a length of 256 and a header of 4; a count of 0, the
    // indefinite form, is refused.
    size_t Count = Data[1] & 0x7F;
    if (Count == 0 || Count > 4 || Length < 2 + Count) throw std::runtime_error("bad length");
    ContentLength = 0;
    for (size_t I = 0; I < Count; I++) ContentLength = (ContentLength << 8) | Data[2 + I];
    Header += Count;
  }
  // The checks above keep Header within Length, so the subtraction cannot wrap.
  if (ContentLength > Length - Header) throw std::runtime_error("content past end");
  const uint8_t* Content = Data + Header;
  if (Result.Constructed()) {
    size_t At = 0;
    while (At < ContentLength) {
      size_t ChildUsed;
      // A child sees only the bytes left in its parent, so At cannot pass ContentLength.
      Result.Children.push_back(Decode(Content + At, ContentLength - At, &ChildUsed));
      At += ChildUsed;
    }
  } else {
    Result.Content.assign(Content, Content + ContentLength);
  }
  *Used = Header + ContentLength;
  return Result;
}

// Bytes after the first element are ignored, since Used is dropped.
inline Node Decode(const Bytes& Der) {
  size_t Used;
  return Decode(Der.data(), Der.size(), &Used);
}

inline void AppendLength(Bytes& Out, size_t Length) {
  if (Length < 0x80) {
    Out.push_back(static_cast<uint8_t>(Length));
    return;
  }
  Bytes Octets;
  // Prepending puts the highest octet first without leading zeros: 0x100 becomes 82 01 00.
  for (size_t L = Length; L != 0; L >>= 8) Octets.insert(Octets.begin(), static_cast<uint8_t>(L));
  Out.push_back(static_cast<uint8_t>(0x80 | Octets.size()));
  Out.insert(Out.end(), Octets.begin(), Octets.end());
}

// Lengths are worked out from the children upward, so a mutation needs no repair of the enclosing
// lengths.
inline Bytes Encode(const Node& Element) {
  Bytes Content;
  if (Element.Constructed()) {
    for (const Node& Child : Element.Children) {
      Bytes Part = Encode(Child);
      Content.insert(Content.end(), Part.begin(), Part.end());
    }
  } else {
    Content = Element.Content;
  }
  Bytes Out{Element.Identifier};
  AppendLength(Out, Content.size());
  Out.insert(Out.end(), Content.begin(), Content.end());
  return Out;
}

// Identifier must have bit 0x20 clear, or Encode would write the empty Children and lose Content.
inline Node Primitive(uint8_t Identifier, Bytes Content) {
  Node Result;
  Result.Identifier = Identifier;
  Result.Content = std::move(Content);
  return Result;
}

inline Node Constructed(uint8_t Identifier, std::vector<Node> Children) {
  Node Result;
  Result.Identifier = Identifier;
  Result.Children = std::move(Children);
  return Result;
}

inline Node Sequence(std::vector<Node> Children) { return Constructed(0x30, std::move(Children)); }
inline Node Set(std::vector<Node> Children) { return Constructed(0x31, std::move(Children)); }
inline Node Text(uint8_t Identifier, const std::string& Value) {
  return Primitive(Identifier, Bytes(Value.begin(), Value.end()));
}
inline Node Utf8(const std::string& Value) { return Text(0x0C, Value); }

// OBJECT IDENTIFIER from its arcs.
inline Node Oid(std::initializer_list<uint32_t> Arcs) {
  // At least two arcs are required, because A[0] and A[1] are read unconditionally.
  std::vector<uint32_t> A(Arcs);
  Bytes Content;
  // Seven bits an octet, high group first, with 0x80 on all but the last: 840 becomes 86 48, and 0
  // is a single 00.
  auto Push = [&Content](uint32_t Value) {
    Bytes Groups{static_cast<uint8_t>(Value & 0x7F)};
    for (Value >>= 7; Value != 0; Value >>= 7)
      Groups.insert(Groups.begin(), static_cast<uint8_t>(0x80 | (Value & 0x7F)));
    Content.insert(Content.end(), Groups.begin(), Groups.end());
  };
  Push(A[0] * 40 + A[1]);
  for (size_t I = 2; I < A.size(); I++) Push(A[I]);
  return Primitive(0x06, Content);
}

// One RDN holding one attribute.
inline Node Attribute(Node Type, Node Value) { return Set({Sequence({std::move(Type), std::move(Value)})}); }

// Binary mode keeps the DER bytes free of newline translation.
inline Bytes ReadFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw std::runtime_error("cannot read " + Path);
  return Bytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

}  // namespace parse_test
