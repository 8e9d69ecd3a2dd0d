#include <ostream>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "waAdv/WAAdv.pb.h"
#include "waCert/WACert.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using WAWebProtobufsE2E::Message;

std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

std::string Raw(std::initializer_list<unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ProtoSchemaTest, GoldenConversation) {
  Message m;
  m.set_conversation("hi");
  EXPECT_EQ(Hex(m.SerializeAsString()), "0a 02 68 69");
}

TEST(ProtoSchemaTest, GoldenNestedReply) {
  Message m;
  auto* text = m.mutable_extendedtextmessage();
  text->set_text("hi");
  text->mutable_contextinfo()->set_stanzaid("X");
  text->mutable_contextinfo()->mutable_quotedmessage()->set_conversation("q");
  // Field 17 (contextInfo) needs a two-byte tag.
  EXPECT_EQ(Hex(m.SerializeAsString()), "32 0f 0a 02 68 69 8a 01 08 0a 01 58 1a 03 0a 01 71");

  Message back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(back.extendedtextmessage().contextinfo().quotedmessage().conversation(), "q");
}

TEST(ProtoSchemaTest, EmptyButPresentFieldsAreEncoded) {
  Message m;
  m.mutable_imagemessage()->set_filesha256("");
  EXPECT_EQ(Hex(m.SerializeAsString()), "1a 02 22 00");
  Message back;
  ASSERT_TRUE(back.ParseFromString(m.SerializeAsString()));
  EXPECT_TRUE(back.imagemessage().has_filesha256());
  EXPECT_FALSE(back.imagemessage().has_url());
}

TEST(ProtoSchemaTest, UnknownFieldsDecodeAndSurviveReencoding) {
  // conversation "hi", then field 17 (not in the schema) as bytes "xyz" and
  // field 200 as varint 7.
  const std::string wire = Raw({0x0a, 0x02, 'h', 'i', 0x8a, 0x01, 0x03, 'x', 'y', 'z', 0xc0, 0x0c, 0x07});
  Message m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.conversation(), "hi");
  EXPECT_EQ(m.GetReflection()->GetUnknownFields(m).field_count(), 2);
  EXPECT_EQ(Hex(m.SerializeAsString()), Hex(wire));
}

TEST(ProtoSchemaTest, UnknownFieldBeforeKnownOnesKeepsTheirValues) {
  // Field 250 as bytes, then imageMessage { URL "u", fileLength 5 }.
  const std::string wire = Raw({0xd2, 0x0f, 0x01, 0x00, 0x1a, 0x05, 0x0a, 0x01, 'u', 0x28, 0x05});
  Message m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.imagemessage().url(), "u");
  EXPECT_EQ(m.imagemessage().filelength(), 5u);
  Message again;
  ASSERT_TRUE(again.ParseFromString(m.SerializeAsString()));
  EXPECT_EQ(again.GetReflection()->GetUnknownFields(again).field_count(), 1);
}

TEST(ProtoSchemaTest, OpaqueFieldWithUnexpectedWireTypeIsKeptAsUnknown) {
  // `call` (10) is held as encoded bytes; a varint there must not fail the decode.
  const std::string wire = Raw({0x0a, 0x01, 'a', 0x50, 0x01});
  Message m;
  ASSERT_TRUE(m.ParseFromString(wire));
  EXPECT_EQ(m.conversation(), "a");
  EXPECT_FALSE(m.has_call());
  EXPECT_EQ(Hex(m.SerializeAsString()), Hex(wire));
}

TEST(ProtoSchemaTest, EditedMessageOfProtocolMessageAndWrapperAreDistinct) {
  Message in_protocol;
  auto* pm = in_protocol.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT);
  pm->mutable_editedmessage()->set_conversation("a");
  EXPECT_EQ(Hex(in_protocol.SerializeAsString()), "62 07 10 0e 72 03 0a 01 61");

  Message wrapped;
  wrapped.mutable_editedmessage()->mutable_message()->set_conversation("a");
  EXPECT_EQ(Hex(wrapped.SerializeAsString()), "d2 03 05 0a 03 0a 01 61");

  Message back;
  ASSERT_TRUE(back.ParseFromString(in_protocol.SerializeAsString()));
  EXPECT_FALSE(back.has_editedmessage());
  EXPECT_EQ(back.protocolmessage().editedmessage().conversation(), "a");
  ASSERT_TRUE(back.ParseFromString(wrapped.SerializeAsString()));
  EXPECT_FALSE(back.has_protocolmessage());
  EXPECT_EQ(back.editedmessage().message().conversation(), "a");
}

struct FieldCase {
  const char* record;
  const char* field;
  int number;
  const char* type;  // full record or enum name, or the scalar type name
  bool repeated = false;
};

void PrintTo(const FieldCase& c, std::ostream* os) { *os << c.record << "." << c.field; }

std::string TypeOf(const FieldDescriptor* f) {
  if (f->message_type() != nullptr) return f->message_type()->full_name();
  if (f->enum_type() != nullptr) return f->enum_type()->full_name();
  return f->type_name();
}

class FieldTableTest : public testing::TestWithParam<FieldCase> {};

TEST_P(FieldTableTest, NumberAndType) {
  const FieldCase& c = GetParam();
  // Name look-ups only see schemas whose code is linked in; make sure every file is.
  for (const auto* linked :
       {Message::descriptor(), WAWebProtobufsWa6::HandshakeMessage::descriptor(), WACert::CertChain::descriptor(),
        WAAdv::ADVDeviceIdentity::descriptor(), WACompanionReg::DeviceProps::descriptor()}) {
    ASSERT_NE(linked, nullptr);
  }
  const auto* record = DescriptorPool::generated_pool()->FindMessageTypeByName(c.record);
  ASSERT_NE(record, nullptr) << c.record;
  const FieldDescriptor* f = record->FindFieldByName(c.field);
  ASSERT_NE(f, nullptr) << c.record << "." << c.field;
  EXPECT_EQ(f->number(), c.number);
  EXPECT_EQ(TypeOf(f), c.type);
  EXPECT_EQ(f->is_repeated(), c.repeated);
  EXPECT_FALSE(f->is_packed());
  EXPECT_TRUE(f->is_repeated() || f->has_presence());
}

constexpr const char* kMsg = "WAWebProtobufsE2E.Message";
constexpr const char* kFutureProof = "WAWebProtobufsE2E.FutureProofMessage";

INSTANTIATE_TEST_SUITE_P(
    Message, FieldTableTest,
    testing::Values(FieldCase{kMsg, "conversation", 1, "string"},
                    FieldCase{kMsg, "senderKeyDistributionMessage", 2,
                              "WAWebProtobufsE2E.SenderKeyDistributionMessage"},
                    FieldCase{kMsg, "extendedTextMessage", 6, "WAWebProtobufsE2E.ExtendedTextMessage"},
                    FieldCase{kMsg, "call", 10, "bytes"},
                    FieldCase{kMsg, "protocolMessage", 12, "WAWebProtobufsE2E.ProtocolMessage"},
                    FieldCase{kMsg, "fastRatchetKeySenderKeyDistributionMessage", 15,
                              "WAWebProtobufsE2E.SenderKeyDistributionMessage"},
                    FieldCase{kMsg, "liveLocationMessage", 18, "bytes"},
                    FieldCase{kMsg, "stickerMessage", 26, "WAWebProtobufsE2E.StickerMessage"},
                    FieldCase{kMsg, "messageContextInfo", 35, "WAWebProtobufsE2E.MessageContextInfo"},
                    FieldCase{kMsg, "ephemeralMessage", 40, kFutureProof},
                    FieldCase{kMsg, "reactionMessage", 46, "WAWebProtobufsE2E.ReactionMessage"},
                    FieldCase{kMsg, "stickerSyncRmrMessage", 47, "bytes"},
                    FieldCase{kMsg, "pollUpdateMessage", 50, "WAWebProtobufsE2E.PollUpdateMessage"},
                    FieldCase{kMsg, "keepInChatMessage", 51, "WAWebProtobufsE2E.KeepInChatMessage"},
                    FieldCase{kMsg, "editedMessage", 58, kFutureProof},
                    FieldCase{kMsg, "pollCreationMessageV3", 64, "WAWebProtobufsE2E.PollCreationMessage"},
                    FieldCase{kMsg, "ptvMessage", 66, "WAWebProtobufsE2E.VideoMessage"},
                    FieldCase{kMsg, "callLogMesssage", 69, "bytes"},
                    FieldCase{kMsg, "secretEncryptedMessage", 82, "WAWebProtobufsE2E.SecretEncryptedMessage"},
                    FieldCase{kMsg, "richResponseMessage", 97, "bytes"},
                    FieldCase{kMsg, "pollCreationMessageV5", 111, "WAWebProtobufsE2E.PollCreationMessage"},
                    FieldCase{kMsg, "rootSecretDistributeMessage", 127, "bytes"},
                    FieldCase{kMsg, "instantImageMessage", 135, "WAWebProtobufsE2E.ImageMessage"},
                    FieldCase{kMsg, "instantVideoMessage", 140, "WAWebProtobufsE2E.VideoMessage"},
                    FieldCase{kMsg, "paymentDetailsMessage", 141, "bytes"}));

INSTANTIATE_TEST_SUITE_P(
    Content, FieldTableTest,
    testing::Values(FieldCase{kFutureProof, "message", 1, kMsg}, FieldCase{"WACommon.MessageKey", "ID", 3, "string"},
                    FieldCase{"WAWebProtobufsE2E.ContextInfo", "quotedMessage", 3, kMsg},
                    FieldCase{"WAWebProtobufsE2E.ContextInfo", "mentionedJID", 15, "string", true},
                    FieldCase{"WAWebProtobufsE2E.ContextInfo", "placeholderKey", 24, "WACommon.MessageKey"},
                    FieldCase{"WAWebProtobufsE2E.ContextInfo", "forwardReachScore", 87, "fixed32"},
                    FieldCase{"WAWebProtobufsE2E.ExtendedTextMessage", "textArgb", 7, "fixed32"},
                    FieldCase{"WAWebProtobufsE2E.ImageMessage", "scanLengths", 22, "uint32", true},
                    FieldCase{"WAWebProtobufsE2E.StickerMessage", "audioMessage", 26, "WAWebProtobufsE2E.AudioMessage"},
                    FieldCase{"WAWebProtobufsE2E.AudioMessage", "PTT", 6, "bool"},
                    FieldCase{"WAWebProtobufsE2E.VideoMessage", "motionPhotoPresentationOffsetMS", 29, "uint64"},
                    FieldCase{"WAWebProtobufsE2E.LocationMessage", "speedInMps", 8, "float"},
                    FieldCase{"WAWebProtobufsE2E.PollCreationMessage", "options", 3,
                              "WAWebProtobufsE2E.PollCreationMessage.Option", true},
                    FieldCase{"WAWebProtobufsE2E.PollVoteMessage", "selectedOptions", 1, "bytes", true},
                    FieldCase{"WAWebProtobufsE2E.ProtocolMessage", "editedMessage", 14, kMsg},
                    FieldCase{"WAWebProtobufsE2E.ProtocolMessage", "groupRootKeyShare", 41, "bytes"},
                    FieldCase{"WAWebProtobufsE2E.MessageContextInfo", "messageSecret", 3, "bytes"},
                    FieldCase{"WAWebProtobufsE2E.MessageSecretMessage", "version", 1, "sfixed32"},
                    FieldCase{"WAWebProtobufsE2E.HistorySyncNotification", "encHandle", 14, "string"},
                    FieldCase{"WAWebProtobufsE2E.AppStateSyncKeyFingerprint", "deviceIndexes", 3, "uint32", true},
                    FieldCase{"WAWebProtobufsE2E.PeerDataOperationRequestResponseMessage.PeerDataOperationResult",
                              "placeholderMessageResendResponse", 4,
                              "WAWebProtobufsE2E.PeerDataOperationRequestResponseMessage.PeerDataOperationResult."
                              "PlaceholderMessageResendResponse"},
                    FieldCase{"WAWebProtobufsE2E.KeepInChatMessage", "keepType", 2, "int32"}));

INSTANTIATE_TEST_SUITE_P(
    TransportAndPairing, FieldTableTest,
    testing::Values(FieldCase{"WAWebProtobufsWa6.HandshakeMessage", "clientFinish", 4,
                              "WAWebProtobufsWa6.HandshakeMessage.ClientFinish"},
                    FieldCase{"WAWebProtobufsWa6.HandshakeMessage.ServerHello", "static", 2, "bytes"},
                    FieldCase{"WAWebProtobufsWa6.ClientPayload", "username", 1, "uint64"},
                    FieldCase{"WAWebProtobufsWa6.ClientPayload", "devicePairingData", 19,
                              "WAWebProtobufsWa6.ClientPayload.DevicePairingRegistrationData"},
                    FieldCase{"WAWebProtobufsWa6.ClientPayload", "lidDbMigrated", 41, "bool"},
                    FieldCase{"WAWebProtobufsWa6.ClientPayload.UserAgent", "localeCountryIso31661Alpha2", 12, "string"},
                    FieldCase{"WAWebProtobufsWa6.ClientPayload.WebInfo", "webSubPlatform", 4,
                              "WAWebProtobufsWa6.ClientPayload.WebInfo.WebSubPlatform"},
                    FieldCase{"WACert.CertChain.NoiseCertificate.Details", "notAfter", 5, "uint64"},
                    FieldCase{"WAAdv.ADVSignedDeviceIdentityHMAC", "accountType", 3, "WAAdv.ADVEncryptionType"},
                    FieldCase{"WAAdv.ADVSignedDeviceIdentity", "deviceSignature", 4, "bytes"},
                    FieldCase{"WAAdv.ADVDeviceIdentity", "deviceType", 5, "WAAdv.ADVEncryptionType"},
                    FieldCase{"WACompanionReg.DeviceProps", "historySyncConfig", 5,
                              "WACompanionReg.DeviceProps.HistorySyncConfig"},
                    FieldCase{"WACompanionReg.DeviceProps.HistorySyncConfig", "supportHatchHistory", 22, "bool"},
                    FieldCase{"WACompanionReg.ClientPairingProps", "subscriptionSyncPayload", 5, "bytes"}));

TEST(ProtoSchemaTest, EveryWrapperHoldsAFutureProofMessage) {
  const char* wrappers[] = {"viewOnceMessage",
                            "ephemeralMessage",
                            "documentWithCaptionMessage",
                            "viewOnceMessageV2",
                            "editedMessage",
                            "viewOnceMessageV2Extension",
                            "groupMentionedMessage",
                            "botInvokeMessage",
                            "lottieStickerMessage",
                            "eventCoverImage",
                            "statusMentionMessage",
                            "pollCreationOptionImageMessage",
                            "associatedChildMessage",
                            "groupStatusMentionMessage",
                            "pollCreationMessageV4",
                            "statusAddYours",
                            "groupStatusMessage",
                            "limitSharingMessage",
                            "botTaskMessage",
                            "questionMessage",
                            "groupStatusMessageV2",
                            "botForwardedMessage",
                            "questionReplyMessage",
                            "newsletterAdminProfileMessage",
                            "spoilerMessage",
                            "newsletterAdminProfileStatusMessage",
                            "botPlatformRegistrationSuccessMessage",
                            "newsletterScheduledMessage",
                            "acp2SettingMessage",
                            "audioStickerMessage",
                            "botGroupParticipantMessage"};
  const auto* d = Message::descriptor();
  int future_proof = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->message_type() == WAWebProtobufsE2E::FutureProofMessage::descriptor()) ++future_proof;
  }
  for (const char* name : wrappers) {
    const FieldDescriptor* f = d->FindFieldByName(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->message_type(), WAWebProtobufsE2E::FutureProofMessage::descriptor()) << name;
  }
  EXPECT_EQ(future_proof, static_cast<int>(std::size(wrappers)));
}

TEST(ProtoSchemaTest, EnumValues) {
  EXPECT_EQ(WAWebProtobufsE2E::ProtocolMessage::REVOKE, 0);
  EXPECT_EQ(WAWebProtobufsE2E::ProtocolMessage::MESSAGE_EDIT, 14);
  EXPECT_EQ(WAWebProtobufsE2E::ProtocolMessage::GROUP_ROOT_KEY_SHARE, 44);
  EXPECT_EQ(WAWebProtobufsE2E::SecretEncryptedMessage::EVENT_EDIT, 1);
  EXPECT_EQ(WAWebProtobufsE2E::SecretEncryptedMessage::POLL_ADD_OPTION, 5);
  EXPECT_EQ(WAWebProtobufsE2E::RECENT_CONVERSATIONS_ON_DEMAND_REQUEST, 15);
  EXPECT_EQ(WAWebProtobufsE2E::PLACEHOLDER_MESSAGE_RESEND, 4);
  EXPECT_EQ(WAWebProtobufsWa6::ClientPayload::UserAgent::WEB, 14);
  EXPECT_EQ(WAWebProtobufsWa6::ClientPayload::UserAgent::MACOS, 24);
  EXPECT_EQ(WAWebProtobufsWa6::ClientPayload::WIFI_UNKNOWN, 1);
  EXPECT_EQ(WAWebProtobufsWa6::ClientPayload::USER_ACTIVATED, 1);
  EXPECT_EQ(WAAdv::HOSTED, 1);
  EXPECT_EQ(WACompanionReg::DeviceProps::ANDROID_PHONE, 16);
  EXPECT_EQ(WACompanionReg::DeviceProps::UWP, 21);
}

TEST(ProtoSchemaTest, GoldenTransportRecords) {
  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(std::string(32, '\x11'));
  EXPECT_EQ(Hex(hello.SerializeAsString().substr(0, 4)), "12 22 0a 20");
  EXPECT_EQ(hello.ByteSizeLong(), 36u);

  WAWebProtobufsWa6::ClientPayload payload;
  payload.set_username(123456789);
  payload.set_passive(true);
  payload.mutable_webinfo()->set_websubplatform(WAWebProtobufsWa6::ClientPayload::WebInfo::WEB_BROWSER);
  payload.set_connecttype(WAWebProtobufsWa6::ClientPayload::WIFI_UNKNOWN);
  payload.set_connectreason(WAWebProtobufsWa6::ClientPayload::USER_ACTIVATED);
  payload.set_device(7);
  payload.set_pull(true);
  EXPECT_EQ(Hex(payload.SerializeAsString()), "08 95 9a ef 3a 18 01 32 02 20 00 60 01 68 01 90 01 07 88 02 01");

  WACert::CertChain::NoiseCertificate::Details details;
  details.set_serial(2);
  details.set_issuerserial(0);
  details.set_notafter(1700000000);
  WACert::CertChain chain;
  chain.mutable_leaf()->set_details(details.SerializeAsString());
  chain.mutable_leaf()->set_signature("s");
  EXPECT_EQ(Hex(chain.SerializeAsString()), "0a 0f 0a 0a 08 02 10 00 28 80 e2 cf aa 06 12 01 73");

  WAAdv::ADVSignedDeviceIdentityHMAC container;
  container.set_details("d");
  container.set_hmac("h");
  container.set_accounttype(WAAdv::HOSTED);
  EXPECT_EQ(Hex(container.SerializeAsString()), "0a 01 64 12 01 68 18 01");

  WACompanionReg::DeviceProps props;
  props.set_os("kestrel");
  auto* history = props.mutable_historysyncconfig();
  history->set_fullsyncdayslimit(1);
  history->set_fullsyncsizemblimit(1);
  history->set_storagequotamb(1);
  EXPECT_EQ(Hex(props.SerializeAsString()), "0a 07 6b 65 73 74 72 65 6c 2a 06 08 01 10 01 18 01");
}

}  // namespace
