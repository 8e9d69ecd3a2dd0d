// Links typed as the whole message: fetched from a loopback web server within their bounds and sent as the file they
// name, documents only from trusted addresses (also after redirects), and the link as text whenever that fails.
#include <gtest/gtest.h>

#include <future>

#include "file_send_fixture.h"
#include "media_fixtures.h"
#include "session/link_fetch.h"
#include "session/send_message.h"
#include "tests/service/proxy_process.h"
#include "tests/service/web/link_server.h"

namespace kestrel::session {
namespace {

using namespace std::string_literals;
using testing::FakeAccount;
using testing::FakeHost;
using testing::kAlice;
using testing::MediaOf;
using testing::Str;

// Each test types a link through the handler and judges the result by the content the fixture
// recorded as sent. The web server is started anew for each test, so its answers and request list
// begin fresh.
class SendLinkTest : public testing::FileSendTest {
 protected:
  void SetUp() override {
    FileSendTest::SetUp();
    // A fatal failure in the base set-up only leaves that function, so it has to be checked here
    // before the rest builds on it.
    if (HasFatalFailure()) return;
    auto web = sim::LinkServer::Start();
    ASSERT_TRUE(web) << web.error().Message();
    web_ = std::move(*web);
    FakeHost::Get().SetSetting(FakeAccount(0), "embed-max-file-size", 1);  // MiB
    // The pattern contains the server's own address and port, so it can only be built once the
    // server runs. It is anchored and ends in /trusted/, which leaves /docs/ on the same server
    // untrusted.
    FakeHost::Get().SetSetting(FakeAccount(0), "trusted-url-regex", "^" + Escaped(web_->Url("/trusted/")));
    web_->Set("/trusted/report.pdf", {200, {}, pdf_});
    web_->Set("/trusted/My%20Notes.pdf", {200, {}, pdf_});
    web_->Set("/trusted/", {200, {}, "%PDF-1.1\n"});
    web_->Set("/pics/photo.png", {200, {}, ToString(png_)});
    web_->Set("/docs/secret.pdf", {200, {}, pdf_});
    // The typed address matches the trust pattern and the final one does not, so this link is
    // refused only if trust is judged after the redirect.
    web_->Redirect("/trusted/go", web_->Url("/docs/secret.pdf"));
    web_->Redirect("/loop", "/loop");
    // One byte over the 1 MiB set above: 1048577 against the 1048576 named in the expected log
    // line.
    sim::LinkAnswer big{200, {}, std::string((1 << 20) + 1, 'x')};
    big.no_length = true;  // HEAD cannot tell; the body is cut off at the bound
    web_->Set("/big.txt", big);
    sim::LinkAnswer announced{200, {}, "small"};
    // The real body is five bytes and would fit, so a refusal can only come from the announced 2
    // MiB.
    announced.announced = (2u << 20);
    web_->Set("/announced.txt", announced);
  }

  static std::string Escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
      if (std::string_view(".?*+()[]{}|\\^$").find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
    return out;
  }

  // Sends the text as typed; what went out, and whether it went as text.
  std::string Send(const std::string& text, const Context& ctx = Context()) {
    // The count tells a new message from one left by an earlier call in the same test; without it
    // LastSent could report the old one.
    const size_t before = SentCount();
    EXPECT_TRUE(send_message(*h_, ctx, kAlice, text, false)) << text;
    if (SentCount() == before) return "nothing";
    const auto content = LastSent();
    std::string kind;
    const auto* m = MediaOf(content, &kind);
    if (m == nullptr) return content.conversation() == text ? "text" : "other: " + content.ShortDebugString();
    if (kind == "documentMessage") return "document " + Str(*m, "fileName");
    return kind;
  }

  bool SystemSaid(const std::string& text) const {
    for (const auto& r : FakeHost::Get().Records(LARK_MESSAGE_SYSTEM)) {
      if (r.text == text) return true;
    }
    return false;
  }
  // Counts GET requests alone, so a HEAD request for the same path does not disturb an expected
  // zero.
  size_t Gets(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : web_->Requests()) n += r.method == "GET" && r.path == path ? 1 : 0;
    return n;
  }

  std::unique_ptr<sim::LinkServer> web_;
  const std::string pdf_ = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\n";
  const Bytes png_ = kestrel::testing::Picture("png", 12, 10);
};

TEST_F(SendLinkTest, LinksBecomeFilesOrText) {
  struct Case {
    std::string path;
    std::string sent;
    std::string log = {};
  } cases[] = {
      {"/trusted/report.pdf", "document report"},
      {"/trusted/My%20Notes.pdf", "document My Notes"},
      {"/trusted/", "document file"},
      {"/pics/photo.png", "imageMessage"},
      {"/docs/secret.pdf", "text", "Error while sending file: sending file as document message has been suppressed"},
      {"/trusted/go", "text", "Error while sending file: sending file as document message has been suppressed"},
      {"/missing.pdf", "text", "' returned status code 404."},
      {"/loop", "text", "HTTP HEAD request on '"},
      {"/big.txt", "text", "the file is larger than 1048576 bytes"},
      {"/announced.txt", "text"},
  };
  for (const auto& c : cases) {
    const std::string url = web_->Url(c.path);
    EXPECT_EQ(Send(url), c.sent) << c.path;
    // Comparing the two truth values checks both directions: the notice appears for each file sent
    // and is absent when the link went as text.
    EXPECT_EQ(SystemSaid(url + " has been forwarded."), c.sent != "text") << c.path;
    if (!c.log.empty()) {
      EXPECT_TRUE(Logged(c.log)) << c.path << " should log " << c.log;
    }
  }
  // The announced length alone keeps the body from being fetched.
  EXPECT_EQ(Gets("/announced.txt"), 0u);
  // The 404 is already known from the HEAD request, so no GET may follow.
  EXPECT_EQ(Gets("/missing.pdf"), 0u);
}

TEST_F(SendLinkTest, TheFetchedBytesAreWhatTheContactOpens) {
  ASSERT_EQ(Send(web_->Url("/pics/photo.png")), "imageMessage");
  std::string kind;
  const auto content = LastSent();
  ExpectBlob(*MediaOf(content, &kind), kind, png_, "photo");
}

TEST_F(SendLinkTest, AnInvalidTrustPatternTrustsNothing) {
  // The back-reference makes the pattern fail, as the log line shows. The report lies under the
  // address trusted in SetUp, yet it must now go as text.
  FakeHost::Get().SetSetting(FakeAccount(0), "trusted-url-regex", "(a)\\1");
  EXPECT_EQ(Send(web_->Url("/trusted/report.pdf")), "text");
  EXPECT_TRUE(Logged("Checking URL trust failed due to "));
  // Pictures need no trust.
  EXPECT_EQ(Send(web_->Url("/pics/photo.png")), "imageMessage");
}

TEST_F(SendLinkTest, ABodyCutOffMidwayIsADownloadError) {
  auto [ctx, cancel] = WithCancel(Context());
  std::promise<void> fetched;
  // The callback keeps its own copy of the future, which a plain std::future would not allow.
  std::shared_future<void> done = fetched.get_future().share();
  sim::LinkAnswer slow{200, {}, std::string(4096, 's')};
  // The sender gives up while the body is on its way; the rest comes only once the fetch has returned.
  slow.halfway = [cancel = cancel, done] {
    cancel();
    done.wait_for(std::chrono::seconds(10));
  };
  web_->Set("/slow.txt", slow);
  auto got = get_link(ctx, web_->Url("/slow.txt"), LinkFetchOptions{{}, 1 << 20});
  // Must come after get_link has returned, or the rest of the body could arrive and the fetch
  // succeed. It stands before the assertions so that a failing one does not leave the server
  // waiting.
  fetched.set_value();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, LinkError::kBody);
  EXPECT_TRUE(Is(got.error().error, kErrCanceled)) << got.error().error.Message();
}

TEST_F(SendLinkTest, AProxiedAccountFetchesThroughItsProxyAndNeverAroundIt) {
  const uint16_t port = sim::FreePort();
  sim::ProxyProcess socks({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}, port,
                          dir_.path() / "microsocks.log");
  ASSERT_TRUE(socks.ready());
  const std::string url = web_->Url("/pics/photo.png");
  ASSERT_TRUE(h_->client->SetProxyAddress("socks5://127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ(Send(url), "imageMessage");
  const std::string web_port = url.substr(url.rfind(':') + 1, url.find('/', 7) - url.rfind(':') - 1);
  EXPECT_TRUE(sim::Eventually([&] {
    return socks.Output().find("connected to 127.0.0.1:" + web_port) != std::string::npos;
  })) << socks.Output();

  // A proxy that is not there: no request reaches the web server, and the link goes as text.
  const size_t requests = web_->Requests().size();
  ASSERT_TRUE(h_->client->SetProxyAddress("http://127.0.0.1:" + std::to_string(sim::FreePort())));
  EXPECT_EQ(Send(url), "text");
  EXPECT_EQ(web_->Requests().size(), requests);
}

TEST(FileNameFromUrl, Table) {
  // An empty last segment gives "file". Separators that appear only after decoding become
  // underscores: "a%2Fb%3F.txt" decodes to "a/b?.txt" and ends as "a_b_.txt". Neither spelling of
  // ".." survives as a name.
  struct Case {
    std::string url;
    std::string name;
  } cases[] = {
      {"https://example.org/a/b/report.pdf", "report.pdf"},
      {"https://example.org/a/My%20File.pdf?x=1#y", "My File.pdf"},
      {"https://example.org/a/", "file"},
      {"https://example.org", "file"},
      {"https://example.org/a%2Fb%3F.txt", "a_b_.txt"},
      {"https://example.org/..", "file"},
      {"https://example.org/%2e%2e", "_"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_from_url(c.url), c.name) << c.url;
}

}  // namespace
}  // namespace kestrel::session
