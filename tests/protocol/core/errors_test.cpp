// Error values, retryable connect errors and proxy addresses.
#include <gtest/gtest.h>

#include "base/format.h"
#include "protocol/core/client.h"
#include "protocol/core/errors.h"
#include "protocol/core/proxy_url.h"
#include "protocol/core/retryable.h"
#include "protocol/core/socket/socket_errors.h"
#include "tests/protocol/core/client_test_peer.h"

namespace kestrel::core {
namespace {

binary::Node ErrorChild(int code, std::string text) {
  binary::AttrMap a;
  a["code"] = std::to_string(code);
  a["text"] = std::move(text);
  return binary::Node{"error", std::move(a), {}};
}

TEST(IQErrors, TextsByWhatTheyHold) {
  IQError coded(404, "item-not-found");
  EXPECT_EQ(coded.Message(), "info query returned status 404: item-not-found");
  IQError node_only;
  node_only.ErrorNode = binary::Node{"error", {}, {}};
  EXPECT_EQ(node_only.Message(), "info query returned unknown error: " + node_only.ErrorNode->String());
  IQError raw_only;
  raw_only.RawNode = binary::Node{"ack", {}, {}};
  EXPECT_EQ(raw_only.Message(), "info query returned unexpected response: " + raw_only.RawNode->String());
  EXPECT_EQ(IQError().Message(), "unknown info query error");
}

TEST(IQErrors, ParsedAnswerMatchesFixedValueThroughWrapping) {
  binary::AttrMap a;
  a["type"] = std::string("error");
  binary::Node answer{"iq", a, binary::Nodes{ErrorChild(403, "forbidden")}};
  Error err = ParseIQError(answer);
  EXPECT_TRUE(Is(err, kErrIQForbidden));
  EXPECT_FALSE(Is(err, kErrIQNotAuthorized));
  Error wrapped = Errorf("failed to do thing: %w", err);
  EXPECT_TRUE(Is(wrapped, kErrIQForbidden));
  Error human = Error::New("that group does not exist");
  Error friendly = WrapIQError(human, err);
  EXPECT_EQ(friendly.Message(), "that group does not exist");
  EXPECT_TRUE(Is(friendly, human));
  EXPECT_TRUE(Is(friendly, kErrIQForbidden));
  // Without codes, error nodes that render alike match.
  IQError x, y;
  x.ErrorNode = binary::Node{"error", {}, {}};
  y.ErrorNode = binary::Node{"error", {}, {}};
  EXPECT_TRUE(Is(NewIQError(x), NewIQError(y)));
}

TEST(IQErrors, DisconnectedAndMissingElementTexts) {
  Error d = NewDisconnectedError("info query (retry)", binary::Node{"xmlstreamend", {}, {}});
  EXPECT_EQ(d.Message(), "websocket disconnected before info query (retry) returned response");
  EXPECT_TRUE(Is(d, NewDisconnectedError("info query (retry)", binary::Node{})));
  EXPECT_FALSE(Is(d, NewDisconnectedError("info query", binary::Node{})));
  EXPECT_EQ(NewElementMissingError("result", "mex response").Message(), "missing <result> element in mex response");
}

struct RetryCase {
  const char* name;
  Error err;
  bool retryable;
};

TEST(Retryable, ConnectErrorsTable) {
  auto dial = [](Error cause) { return socket::Extend(socket::kErrDialFailed, ": " + cause.Message(), cause); };
  auto status = [&](int code) {
    return dial(Error::Make<socket::ErrWithStatusCode>(Error::New("bad handshake"), code));
  };
  const RetryCase cases[] = {
      {"refused", Error::New("Connection refused"), true},
      {"reset", Errorf("read: %w", Error::New("Connection reset by peer")), true},
      {"status 408", status(408), true},
      {"status 500", status(500), true},
      {"status 502", status(502), true},
      {"status 504", status(504), true},
      {"status 403", status(403), false},
      {"status 505", status(505), false},
      {"dial", dial(Error::New("something")), true},
      {"handshake timeout", Errorf("noise handshake failed: %w", socket::kErrHandshakeTimedOut), true},
      {"socket closed", socket::kErrSocketClosed, true},
      {"cert", Errorf("noise handshake failed: %w", Error::New("failed to verify server cert")), false},
      {"deleted device", store::kErrInvalidUseOfDeletedDevice, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsRetryableConnectError(c.err), c.retryable) << c.name;
}

TEST(ProxyAddresses, ParseAndEncode) {
  auto p = ParseProxyURL("socks5://us%40er:p%3Ass%20w@127.0.0.1:1080");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->User, "us@er");
  EXPECT_EQ(p->Password, "p:ss w");
  EXPECT_EQ(p->CurlURL(), "socks5://us%40er:p%3Ass%20w@127.0.0.1:1080");
  EXPECT_EQ(p->Redacted(), "socks5://127.0.0.1:1080");
  EXPECT_EQ(Sprintf("%v", *p), "socks5://127.0.0.1:1080");
  EXPECT_EQ(Sprintf("%+v", *p).find("p:ss"), std::string::npos);
  // A raw '@' in the password: the last '@' ends the credentials.
  auto raw = ParseProxyURL("http://user:p@ss@proxy.local:3128");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Password, "p@ss");
  EXPECT_EQ(raw->CurlURL(), "http://user:p%40ss@proxy.local:3128");
  auto def = ParseProxyURL("http://proxy.local");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Port, 80);
  for (const char* bad : {"proxy.local:3128", "http://", "http://host:99999", "http://host:", "http://host/path",
                          "http://user:%zz@host:1", "http://[::1"}) {
    EXPECT_FALSE(ParseProxyURL(bad)) << bad;
  }
}

TEST(ProxyAddresses, ClientSettings) {
  auto client = Client::NewClient(nullptr, nullptr);
  auto st = client->SetProxyAddress("ftp://host:21");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported proxy scheme \"ftp\"");
  EXPECT_FALSE(client->SetProxyAddress("not a url"));
  ASSERT_TRUE(client->SetProxyAddress("socks5://u:p@127.0.0.1:9050"));
  auto ws = Peer(*client).websocketHTTP().ProxyFor("wss://web.whatsapp.com/ws/chat");
  ASSERT_TRUE(ws && ws->has_value());
  EXPECT_EQ((*ws)->Scheme, "socks5h");
  auto media = Peer(*client).mediaHTTP().ProxyFor("https://mmg.whatsapp.net/x");
  ASSERT_TRUE(media && media->has_value());
  ASSERT_TRUE(client->SetProxyAddress(""));
  auto none = Peer(*client).preLoginHTTP().ProxyFor("wss://web.whatsapp.com/ws/chat");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace kestrel::core
