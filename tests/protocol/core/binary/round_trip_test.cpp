#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protocol/core/binary/decoder.h"
#include "protocol/core/binary/encoder.h"
#include "protocol/core/binary/token.h"
#include "test_printers.h"

namespace kestrel::binary {
namespace {

using types::JID;

class TreeGenerator {
 public:
  explicit TreeGenerator(uint32_t seed) : rng_(seed) {}

  Node Tree(int depth) {
    Node n;
    n.Tag = Text(/*non_empty=*/true);
    int attrs = Pick(0, 4);
    for (int i = 0; i < attrs; ++i) {
      Value v = Pick(0, 3) == 0 ? Value(Jid()) : Value(Text(true));
      n.Attrs.insert_or_assign(Text(true), std::move(v));
    }
    switch (Pick(0, depth > 0 ? 4 : 3)) {
      case 0:
        break;
      case 1:
        n.Content = AsContent(Text(false));
        break;
      case 2: {
        Bytes b(static_cast<size_t>(Pick(0, Pick(0, 9) == 0 ? 70000 : 300)));
        for (auto& c : b) c = static_cast<uint8_t>(Pick(0, 255));
        n.Content = std::move(b);
        break;
      }
      case 3:
        n.Content = Jid();
        break;
      default: {
        Nodes children(static_cast<size_t>(Pick(1, 6)));
        for (auto& c : children) c = Tree(depth - 1);
        n.Content = std::move(children);
      }
    }
    return n;
  }

 private:
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  std::string Text(bool non_empty) {
    switch (Pick(0, 4)) {
      case 0:
        return std::string(*GetSingleToken(static_cast<uint8_t>(Pick(1, 235))));
      case 1:
        return std::string(*GetDoubleToken(Pick(0, 3), Pick(0, 255)));
      case 2:
        return Alphabet("0123456789-.", non_empty);
      case 3:
        return Alphabet("0123456789ABCDEF", non_empty);
      default:
        return Alphabet("abcxyz0123456789 _-.:@\n\xc3\xa9", non_empty, 200);
    }
  }

  std::string Alphabet(std::string_view chars, bool non_empty, int max = 140) {
    std::string s(static_cast<size_t>(Pick(non_empty ? 1 : 0, max)), ' ');
    for (auto& c : s) c = chars[static_cast<size_t>(Pick(0, static_cast<int>(chars.size()) - 1))];
    return s;
  }

  JID Jid() {
    std::string user = Alphabet("0123456789", true, 20);
    switch (Pick(0, 7)) {
      case 0:
        return JID(user, "s.whatsapp.net");
      case 1:
        return JID(user, 0, static_cast<uint16_t>(Pick(1, 255)), 0, "s.whatsapp.net");
      case 2:
        return JID(user, 0, static_cast<uint16_t>(Pick(0, 255)), 0, Pick(0, 1) ? "hosted" : "hosted.lid");
      case 3:
        return JID(user, 0, static_cast<uint16_t>(Pick(1, 255)), 0, "lid");
      case 4:
        return JID(user, 0, static_cast<uint16_t>(Pick(0, 65535)), 0, "msgr");
      case 5:
        return JID(user, 0, static_cast<uint16_t>(Pick(0, 65535)), static_cast<uint16_t>(Pick(0, 65535)), "interop");
      case 6:
        return JID("", Pick(0, 1) ? "s.whatsapp.net" : "g.us");
      default:
        return JID(user, "g.us");
    }
  }

  // Content texts that the encoder writes as binary come back as bytes.
  static Value AsContent(std::string text) {
    bool token = IndexOfSingleToken(text) || IndexOfDoubleToken(text);
    bool nibble = text.size() < 128 && text.find_first_not_of("0123456789-.") == std::string::npos;
    bool hex = text.size() < 128 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    if (token || nibble || hex) return text;
    return ToBytes(text);
  }

  std::mt19937 rng_;
};

TEST(RoundTripTest, RandomTrees) {
  TreeGenerator gen(20240611);
  for (int i = 0; i < 300; ++i) {
    Node tree = gen.Tree(4);
    auto payload = Marshal(tree);
    ASSERT_TRUE(payload) << payload.error().Message();
    auto unpacked = Unpack(*payload);
    ASSERT_TRUE(unpacked) << unpacked.error().Message();
    auto back = Unmarshal(*unpacked);
    ASSERT_TRUE(back) << i << ": " << back.error().Message();
    ASSERT_EQ(*back, tree) << "tree " << i;
  }
}

}  // namespace
}  // namespace kestrel::binary
