#include "session/message_cache.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include "temp_dir.h"

namespace kestrel::session {
namespace {

using namespace std::chrono;

types::JID J(std::string_view text) { return *types::ParseJID(text); }

ZonedTime T(int64_t secs, int offset = 7200) {
  return ZonedTime{types::Timestamp(duration_cast<types::Timestamp::duration>(seconds(secs))), offset};
}

WAWebProtobufsE2E::Message Text(const std::string& text) {
  WAWebProtobufsE2E::Message m;
  m.set_conversation(text);
  return m;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }

class MessageCacheTest : public ::testing::Test {
 protected:
  void Add(const std::string& id, const std::string& text, int limit, std::string_view chat = "491511@s.whatsapp.net") {
    auto content = Text(text);
    types::MessageSource source;
    source.Chat = J(chat);
    source.Sender = J(chat);
    cache_.Add(content, id, T(1714566600), J(chat), J(chat), source, limit);
  }
  std::vector<std::string> IDs() const {
    std::vector<std::string> ids;
    for (const auto& m : cache_.Entries()) ids.push_back(m.ID);
    return ids;
  }

  testing::TempDir dir_;
  MemoryLogger log_;
  MessageCache cache_;
};

TEST_F(MessageCacheTest, SizeLimitDropsTheOldestEntryPerAddition) {
  Add("1", "a", 2);
  Add("2", "b", 2);
  Add("3", "c", 2);
  EXPECT_EQ(IDs(), (std::vector<std::string>{"2", "3"}));
}

TEST_F(MessageCacheTest, SizeZeroKeepsNothingButSavesAnEmptyArray) {
  Add("1", "a", 0);
  EXPECT_EQ(cache_.Size(), 0u);
  EXPECT_FALSE(cache_.FindByID("1"));
  cache_.Save(dir_.path() / "c.json", log_);
  EXPECT_EQ(ReadFile(dir_.path() / "c.json"), "[]");
}

TEST_F(MessageCacheTest, NeverFilledCacheIsWrittenAsNull) {
  cache_.Save(dir_.path() / "c.json", log_);
  EXPECT_EQ(ReadFile(dir_.path() / "c.json"), "null");
  // Loading null keeps the never-filled state.
  MessageCache loaded;
  loaded.Load(dir_.path() / "c.json", log_);
  EXPECT_TRUE(log_.Contains("Loaded 0 cached messages."));
  loaded.Save(dir_.path() / "d.json", log_);
  EXPECT_EQ(ReadFile(dir_.path() / "d.json"), "null");
}

TEST_F(MessageCacheTest, LargerLoadedListShrinksOnePerMessage) {
  for (int i = 0; i < 100; ++i) Add(std::to_string(i), "m", 100);
  cache_.Save(dir_.path() / "c.json", log_);
  MessageCache loaded;
  loaded.Load(dir_.path() / "c.json", log_);
  EXPECT_TRUE(log_.Contains("Loaded 100 cached messages."));
  EXPECT_EQ(loaded.Size(), 100u);
  auto content = Text("new");
  loaded.Add(content, "new", T(0), J("1@s.whatsapp.net"), J("1@s.whatsapp.net"), {}, 10);
  EXPECT_EQ(loaded.Size(), 100u);
  EXPECT_FALSE(loaded.FindByID("0"));
  EXPECT_TRUE(loaded.FindByID("1"));
}

TEST_F(MessageCacheTest, ReactionsAreNotCached) {
  WAWebProtobufsE2E::Message content;
  content.mutable_reactionmessage()->set_text("👍");
  cache_.Add(content, "r", T(0), J("1@s.whatsapp.net"), J("1@s.whatsapp.net"), {}, 10);
  EXPECT_EQ(cache_.Size(), 0u);
}

TEST_F(MessageCacheTest, KeepsOnlyTheReducedContentAndStripsQuotedContextInfo) {
  WAWebProtobufsE2E::Message content;
  auto* ext = content.mutable_extendedtextmessage();
  ext->set_text("reply");
  auto* quoted = ext->mutable_contextinfo()->mutable_quotedmessage();
  quoted->set_conversation("original");
  quoted->mutable_messagecontextinfo()->set_messagesecret("secret");
  content.mutable_messagecontextinfo()->set_messagesecret("outer");
  content.mutable_protocolmessage();
  cache_.Add(content, "x", T(0), J("1@s.whatsapp.net"), J("1@s.whatsapp.net"), {}, 10);
  // The caller's content lost the quoted message's context info too.
  EXPECT_FALSE(content.extendedtextmessage().contextinfo().quotedmessage().has_messagecontextinfo());
  auto entry = cache_.FindByID("x");
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->Message.has_messagecontextinfo());
  EXPECT_FALSE(entry->Message.has_protocolmessage());
  EXPECT_EQ(entry->Message.extendedtextmessage().contextinfo().quotedmessage().conversation(), "original");
  EXPECT_FALSE(entry->Message.extendedtextmessage().contextinfo().quotedmessage().has_messagecontextinfo());
}

TEST_F(MessageCacheTest, EntriesAreSnapshots) {
  auto content = Text("before");
  cache_.Add(content, "s", T(0), J("1@s.whatsapp.net"), J("1@s.whatsapp.net"), {}, 10);
  content.set_conversation("after");
  EXPECT_EQ(cache_.FindByID("s")->Message.conversation(), "before");
}

TEST_F(MessageCacheTest, LookupsByIDAndSubstring) {
  Add("dup", "first lunch", 10, "1@s.whatsapp.net");
  Add("dup", "second lunch", 10, "1@s.whatsapp.net");
  Add("other", "lunch elsewhere", 10, "2@s.whatsapp.net");
  EXPECT_EQ(cache_.FindByID("dup")->Message.conversation(), "first lunch");  // oldest first
  EXPECT_EQ(cache_.FindBySubstring(J("1:4@s.whatsapp.net"), "lunch")->Message.conversation(), "second lunch");
  EXPECT_EQ(cache_.FindBySubstring(J("2@s.whatsapp.net"), "lunch")->ID, "other");
  EXPECT_FALSE(cache_.FindBySubstring(J("3@s.whatsapp.net"), "lunch"));

  WAWebProtobufsE2E::Message ext;
  ext.mutable_extendedtextmessage()->set_text("extended dinner");
  cache_.Add(ext, "e", T(0), J("1@s.whatsapp.net"), J("1@s.whatsapp.net"), {}, 10);
  EXPECT_EQ(cache_.FindBySubstring(J("1@s.whatsapp.net"), "dinner")->ID, "e");
}

TEST_F(MessageCacheTest, EditsChangeTheTextInItsFieldAndDeletionsRemove) {
  Add("t", "lunch at noon", 10);
  WAWebProtobufsE2E::Message ext;
  ext.mutable_extendedtextmessage()->set_text("quoting");
  ext.mutable_extendedtextmessage()->mutable_contextinfo()->set_stanzaid("t");
  cache_.Add(ext, "e", T(0), J("1@s.whatsapp.net"), J("1@s.whatsapp.net"), {}, 10);
  Add("gone", "soon gone", 10);

  EXPECT_TRUE(cache_.UpdateText("t", "lunch at one"));
  EXPECT_TRUE(cache_.UpdateText("e", "still quoting"));
  EXPECT_FALSE(cache_.UpdateText("missing", "x"));
  EXPECT_EQ(cache_.FindByID("t")->Message.ShortDebugString(), R"(conversation: "lunch at one")");
  EXPECT_EQ(cache_.FindByID("e")->Message.ShortDebugString(),
            R"(extendedTextMessage { text: "still quoting" contextInfo { stanzaID: "t" } })");

  EXPECT_TRUE(cache_.Remove("gone"));
  EXPECT_FALSE(cache_.Remove("gone"));
  EXPECT_EQ(IDs(), (std::vector<std::string>{"t", "e"}));
  // Emptied by deletions, the cache is still one that was filled.
  EXPECT_TRUE(cache_.Remove("t"));
  EXPECT_TRUE(cache_.Remove("e"));
  cache_.Save(dir_.path() / "c.json", log_);
  EXPECT_EQ(ReadFile(dir_.path() / "c.json"), "[]");

  MessageCache never_filled;
  EXPECT_FALSE(never_filled.UpdateText("t", "x"));
  EXPECT_FALSE(never_filled.Remove("t"));
}

TEST_F(MessageCacheTest, PollLookup) {
  WAWebProtobufsE2E::Message poll;
  poll.mutable_pollcreationmessagev3()->set_name("Lunch on Friday");
  cache_.Add(poll, "p1", T(0), J("1@s.whatsapp.net"), J("1@s.whatsapp.net"), {}, 10);
  Add("p2", "Lunch", 10, "1@s.whatsapp.net");  // no poll
  WAWebProtobufsE2E::Message poll2;
  poll2.mutable_pollcreationmessage()->set_name("Lunch again");
  cache_.Add(poll2, "p3", T(0), J("1@s.whatsapp.net"), J("1@s.whatsapp.net"), {}, 10);
  EXPECT_EQ(cache_.FindPoll(J("1@s.whatsapp.net"), "p1")->ID, "p1");
  EXPECT_EQ(cache_.FindPoll(J("1@s.whatsapp.net"), "Lunch")->ID, "p3");
  EXPECT_FALSE(cache_.FindPoll(J("1@s.whatsapp.net"), "p2"));
  EXPECT_FALSE(cache_.FindPoll(J("2@s.whatsapp.net"), "Lunch"));
}

TEST_F(MessageCacheTest, ExactFileForm) {
  WAWebProtobufsE2E::Message content;
  content.set_conversation("a <b> & c");
  auto* image = content.mutable_imagemessage();
  image->set_url("https://mmg.example/x");
  image->set_filesha256(std::string("\x01\x02\x03", 3));
  image->set_filelength(12345678901234ULL);
  types::MessageSource source;
  source.Chat = J("4915112345678@s.whatsapp.net");
  source.Sender = J("4915112345678:12@s.whatsapp.net");
  source.AddressingMode = "pn";
  source.SenderAlt = J("12345@lid");
  ZonedTime ts = T(1714566600, 7200);
  ts.Time += milliseconds(500);
  cache_.Add(content, "3EB0A1", ts, source.Chat, source.Sender, source, 5);

  WAWebProtobufsE2E::Message ext;
  ext.mutable_extendedtextmessage()->set_text("x");
  ext.mutable_extendedtextmessage()->set_previewtype(1);
  types::MessageSource bsource;
  bsource.IsFromMe = true;
  bsource.IsGroup = true;
  bsource.BroadcastRecipients.push_back({J("1@lid"), J("2@s.whatsapp.net")});
  cache_.Add(ext, "B", T(0, 0), J("120363@g.us"), J("1@s.whatsapp.net"), bsource, 5);

  const auto path = dir_.path() / "491511.json";
  cache_.Save(path, log_);
  const std::string want =
      R"([{"ID":"3EB0A1","Chat":"4915112345678@s.whatsapp.net","Sender":"4915112345678:12@s.whatsapp.net",)"
      R"("Source":{"Chat":"4915112345678@s.whatsapp.net","Sender":"4915112345678:12@s.whatsapp.net","IsFromMe":false,)"
      R"("IsGroup":false,"AddressingMode":"pn","SenderAlt":"12345@lid","RecipientAlt":"","BroadcastListOwner":"",)"
      R"("BroadcastRecipients":null},"Timestamp":"2024-05-01T14:30:00.5+02:00","Message":{"conversation":)"
      R"("a \u003cb\u003e \u0026 c","imageMessage":{"URL":"https://mmg.example/x","fileSHA256":"AQID",)"
      R"("fileLength":12345678901234}}},)"
      R"({"ID":"B","Chat":"120363@g.us","Sender":"1@s.whatsapp.net","Source":{"Chat":"","Sender":"","IsFromMe":true,)"
      R"("IsGroup":true,"AddressingMode":"","SenderAlt":"","RecipientAlt":"","BroadcastListOwner":"",)"
      R"("BroadcastRecipients":[{"LID":"1@lid","PN":"2@s.whatsapp.net"}]},"Timestamp":"1970-01-01T00:00:00Z",)"
      R"("Message":{"extendedTextMessage":{"text":"x","previewType":1}}}])";
  EXPECT_EQ(ReadFile(path), want);

  MessageCache loaded;
  loaded.Load(path, log_);
  EXPECT_TRUE(log_.Contains("Loaded 2 cached messages."));
  auto entries = loaded.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Source, source);
  EXPECT_EQ(entries[0].Timestamp, ts);
  EXPECT_EQ(entries[0].Message.SerializeAsString(), cache_.Entries()[0].Message.SerializeAsString());
  EXPECT_EQ(entries[1].Source, bsource);
  // Written again, the file is byte for byte the same.
  loaded.Save(dir_.path() / "again.json", log_);
  EXPECT_EQ(ReadFile(dir_.path() / "again.json"), want);
}

// A file as the plugin writes it: every kind of value the file holds, escapes included, reads and writes back
// byte for byte.
TEST_F(MessageCacheTest, ExistingFileReadsAndWritesBackIdentically) {
  const std::string file =
      R"([{"ID":"3EB0\u2028X","Chat":"120363025246125486@g.us","Sender":"4915112345678:3@s.whatsapp.net",)"
      R"("Source":{"Chat":"120363025246125486@g.us","Sender":"100000000000777:3@lid","IsFromMe":false,"IsGroup":true,)"
      R"("AddressingMode":"lid","SenderAlt":"4915112345678:3@s.whatsapp.net","RecipientAlt":"",)"
      R"("BroadcastListOwner":"","BroadcastRecipients":null},"Timestamp":"2025-01-02T03:04:05.123456789-05:30",)"
      R"("Message":{"pollCreationMessageV3":{"encKey":"AAEC/w==","name":"Lunch \u003e dinner?\n",)"
      R"("options":[{"optionName":"yes 😀","optionHash":"abc"},{"optionName":"no\u001f\t\"x\\"}],)"
      R"("selectableOptionsCount":1,"endTime":-5}}},)"
      R"({"ID":"B","Chat":"4915112345678@s.whatsapp.net","Sender":"4915112345678@s.whatsapp.net",)"
      R"("Source":{"Chat":"","Sender":"","IsFromMe":true,"IsGroup":false,"AddressingMode":"","SenderAlt":"",)"
      R"("RecipientAlt":"","BroadcastListOwner":"1@s.whatsapp.net","BroadcastRecipients":)"
      R"([{"LID":"1@lid","PN":"2@s.whatsapp.net"},{"LID":"","PN":"3@s.whatsapp.net"}]},)"
      R"("Timestamp":"1999-12-31T23:59:59Z","Message":{"documentMessage":{"title":"\u003c/script\u003e \u0026",)"
      R"("fileLength":18446744073709551615,"fileName":"a.pdf"}}},)"
      R"({"ID":"C","Chat":"1@s.whatsapp.net","Sender":"1@s.whatsapp.net","Source":{"Chat":"","Sender":"",)"
      R"("IsFromMe":false,"IsGroup":false,"AddressingMode":"","SenderAlt":"","RecipientAlt":"",)"
      R"("BroadcastListOwner":"","BroadcastRecipients":null},"Timestamp":"2024-02-29T12:00:00.000001+14:00",)"
      R"("Message":{"extendedTextMessage":{"text":"re","contextInfo":{"stanzaID":"Q1",)"
      R"("quotedMessage":{"conversation":"orig\u2029"}}}}}])";
  const auto path = dir_.path() / "existing.json";
  WriteFile(path, file);
  cache_.Load(path, log_);
  ASSERT_TRUE(log_.Contains("Loaded 3 cached messages.")) << (log_.Lines().empty() ? "" : log_.Lines()[0].text);
  cache_.Save(path, log_);
  EXPECT_EQ(ReadFile(path), file);
}

TEST_F(MessageCacheTest, FileIsCreatedForTheOwnerOnly) {
  Add("1", "a", 5);
  const auto path = dir_.path() / "c.json";
  cache_.Save(path, log_);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file another version left readable to others is narrowed too.
  ::chmod(path.c_str(), 0666);
  cache_.Save(path, log_);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(MessageCacheTest, LoadFailuresAreLoggedAndKeepTheCache) {
  Add("keep", "a", 5);
  struct Case {
    const char* content;  // null: no file
    const char* log;
  } cases[] = {
      {nullptr, "Failed to open cached messages file: open "},
      {"[{\"ID\":", "Failed to unmarshal cached messages: "},
      {"{}", "Failed to unmarshal cached messages: "},
      {"[{\"ID\":5}]", "Failed to unmarshal cached messages: "},
      {"[{\"ID\":\"a\",\"Chat\":\"1.2.3@s.whatsapp.net\"}]", "Failed to unmarshal cached messages: "},
      {"[{\"ID\":\"a\",\"Timestamp\":\"yesterday\"}]", "Failed to unmarshal cached messages: "},
      {"[{\"ID\":\"a\",\"Message\":{\"conversation\":7}}]", "Failed to unmarshal cached messages: "},
      {"[{\"ID\":\"a\",\"Source\":{\"BroadcastRecipients\":{}}}]", "Failed to unmarshal cached messages: "},
  };
  for (const auto& c : cases) {
    const auto path = dir_.path() / "bad.json";
    std::filesystem::remove(path);
    if (c.content != nullptr) WriteFile(path, c.content);
    MemoryLogger log;
    cache_.Load(path, log);
    ASSERT_EQ(log.Lines().size(), 1u) << (c.content ? c.content : "(none)");
    EXPECT_EQ(log.Lines()[0].level, LogLevel::kError);
    EXPECT_TRUE(log.Lines()[0].text.starts_with(c.log)) << log.Lines()[0].text;
    EXPECT_EQ(IDs(), std::vector<std::string>{"keep"});
  }
}

TEST_F(MessageCacheTest, LoadAcceptsMissingKeysAndNulls) {
  const auto path = dir_.path() / "c.json";
  WriteFile(path, R"([{"ID":"a","Chat":null,"Unknown":1,"Message":null},{"ID":"b"}])");
  cache_.Load(path, log_);
  ASSERT_EQ(IDs(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(cache_.Entries()[0].Chat.IsEmpty());
}

// The file is replaced only once the new one is complete: a write that fails half-way keeps the old cache.
TEST_F(MessageCacheTest, FailedWriteKeepsTheOldFile) {
  Add("old", "a", 5);
  const auto path = dir_.path() / "c.json";
  cache_.Save(path, log_);
  const std::string old = ReadFile(path);
  ASSERT_FALSE(old.empty());
  for (int i = 0; i < 50; ++i) Add("new" + std::to_string(i), std::string(200, 'x'), 100);

  // A file size limit makes the write fail part of the way through, as a full disk would.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  cache_.Save(path, log_);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);

  EXPECT_TRUE(log_.Contains("Failed to write cached messages to file: ")) << log_.Lines().back().text;
  EXPECT_EQ(ReadFile(path), old);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
}

TEST_F(MessageCacheTest, SaveIntoMissingFolderIsLogged) {
  Add("1", "a", 5);
  cache_.Save(dir_.path() / "missing" / "c.json", log_);
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_TRUE(log_.Lines()[0].text.starts_with("Failed to create cached messages file: open ")) << log_.Lines()[0].text;
}

}  // namespace
}  // namespace kestrel::session
