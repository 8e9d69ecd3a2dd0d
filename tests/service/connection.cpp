#include "tests/service/connection.h"

#include <zlib.h>

#include <algorithm>

#include "base/format.h"
#include "tests/service/noise_responder.h"

namespace kestrel::sim {
namespace {

constexpr uint8_t kConnHeader[4] = {0x57, 0x41, 0x06, 0x03};
constexpr std::string_view kProductionOrigin = "https://web.whatsapp.com";

Result<Bytes> Deflate(ByteView data) {
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  Bytes out(bound);
  if (compress2(out.data(), &bound, data.data(), static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK) {
    return Fail(Error::New("sim: zlib compression failed"));
  }
  out.resize(bound);
  return out;
}

Bytes Framed(ByteView payload) {
  Bytes out;
  out.reserve(payload.size() + 3);
  out.push_back(static_cast<uint8_t>(payload.size() >> 16));
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

bool StartsWithHeader(ByteView data) {
  return data.size() >= 4 && std::equal(std::begin(kConnHeader), std::end(kConnHeader), data.begin());
}

}  // namespace

Connection::Connection(ConnectionSetup setup, std::unique_ptr<ServerTransport> transport)
    : setup_(std::move(setup)), transport_(std::move(transport)) {}

Connection::~Connection() = default;

void Connection::AddProblem(std::string text) {
  setup_.log->Warnf("connection %d: %s", setup_.id, text);
  std::lock_guard<std::mutex> g(mu_);
  problems_.push_back(std::move(text));
}

void Connection::Run() {
  auto req = transport_->Accept(setup_.refuse_status);
  if (!req) {
    state_.store(setup_.refuse_status != 0 ? State::kRefused : State::kFailed);
    setup_.log->Debugf("connection %d: %v", setup_.id, req.error());
  } else {
    {
      std::lock_guard<std::mutex> g(mu_);
      upgrade_ = *req;
    }
    if (req->Header("Origin") != kProductionOrigin) AddProblem(Sprintf("Origin is %q", req->Header("Origin")));
    if (req->Header("Cache-Control") != "no-cache") AddProblem("Cache-Control is not no-cache");
    if (req->Header("Pragma") != "no-cache") AddProblem("Pragma is not no-cache");
    if (req->Header("Sec-WebSocket-Extensions").find("permessage-deflate") == std::string::npos) {
      AddProblem("permessage-deflate not offered");
    }
    Serve();
    if (state_.load() == State::kEstablished) {
      state_.store(State::kClosed);
    } else {
      state_.store(State::kFailed);
    }
  }
  {
    std::lock_guard<std::mutex> g(send_mu_);
    transport_->Close();
  }
  received_.Close();
  if (state_.load() != State::kClosed && setup_.on_ready) setup_.on_ready(shared_from_this());
  closed_.Set();
}

void Connection::Serve() {
  auto hello = NextClientFrame();
  if (!hello) return;
  if (!setup_.answer_hello) {
    while (NextClientFrame()) {
    }
    return;
  }
  NoiseResponder responder(setup_.static_key, kConnHeader);
  auto chain = setup_.certs->Chain(setup_.static_key.pub, setup_.cert_time, setup_.cert_fault);
  if (!chain) {
    AddProblem(Sprintf("certificate chain: %v", chain.error()));
    return;
  }
  auto server_hello = responder.Respond(*hello, *chain);
  if (!server_hello) {
    AddProblem(Sprintf("client hello: %v", server_hello.error()));
    return;
  }
  transport_->Write(Framed(*server_hello), true);
  auto finish_frame = NextClientFrame();
  if (!finish_frame) return;
  auto finish = responder.Finish(*finish_frame);
  if (!finish) {
    AddProblem(Sprintf("client finish: %v", finish.error()));
    return;
  }
  auto keys = responder.Split();
  if (!keys) {
    AddProblem(Sprintf("transport keys: %v", keys.error()));
    return;
  }
  PayloadReport report = CheckClientPayload(finish->payload);
  for (const auto& p : report.problems) AddProblem("payload: " + p);
  {
    std::lock_guard<std::mutex> g(mu_);
    payload_ = std::move(report);
    client_static_ = finish->client_static;
  }
  {
    std::lock_guard<std::mutex> g(send_mu_);
    read_key_ = keys->first;
    write_key_ = keys->second;
  }
  state_.store(State::kEstablished);
  if (setup_.on_ready) setup_.on_ready(shared_from_this());
  for (;;) {
    auto frame = NextClientFrame();
    if (!frame) return;
    auto plaintext = GcmOpen(read_key_, read_counter_, *frame, {});
    uint32_t counter = read_counter_++;
    if (!plaintext) {
      AddProblem(Sprintf("client frame %d does not decrypt", counter));
      continue;
    }
    if (setup_.on_frame) {
      setup_.on_frame(*this, std::move(*plaintext));
    } else if (!received_.TrySend(std::move(*plaintext))) {
      AddProblem("too many unread client frames");
    }
  }
}

Result<Bytes> Connection::NextClientFrame() {
  while (pending_frames_.empty()) {
    auto msg = transport_->Read();
    if (!msg) return Fail(msg.error());
    if (!msg->binary) {
      AddProblem("client sent a non-binary message");
      continue;
    }
    ByteView data(msg->data);
    bool with_header = StartsWithHeader(data);
    {
      std::lock_guard<std::mutex> g(mu_);
      messages_with_header_.push_back(with_header);
    }
    if (first_message_) {
      first_message_ = false;
      if (with_header) {
        data = data.subspan(4);
      } else {
        AddProblem("first message lacks the connection header");
      }
    } else if (with_header && stream_.empty()) {
      AddProblem("connection header sent again");
    }
    stream_.insert(stream_.end(), data.begin(), data.end());
    size_t pos = 0;
    while (stream_.size() - pos >= 3) {
      size_t len = (size_t{stream_[pos]} << 16) | (size_t{stream_[pos + 1]} << 8) | stream_[pos + 2];
      if (stream_.size() - pos - 3 < len) break;
      pending_frames_.emplace_back(stream_.begin() + pos + 3, stream_.begin() + pos + 3 + len);
      pos += 3 + len;
    }
    stream_.erase(stream_.begin(), stream_.begin() + pos);
  }
  Bytes frame = std::move(pending_frames_.front());
  pending_frames_.erase(pending_frames_.begin());
  return frame;
}

UpgradeRequest Connection::upgrade() const {
  std::lock_guard<std::mutex> g(mu_);
  return upgrade_;
}

PayloadReport Connection::payload() const {
  std::lock_guard<std::mutex> g(mu_);
  return payload_;
}

Key32 Connection::client_static() const {
  std::lock_guard<std::mutex> g(mu_);
  return client_static_;
}

std::vector<std::string> Connection::Problems() const {
  std::lock_guard<std::mutex> g(mu_);
  return problems_;
}

std::vector<bool> Connection::MessagesWithHeader() const {
  std::lock_guard<std::mutex> g(mu_);
  return messages_with_header_;
}

Status Connection::SendFrame(ByteView plaintext) {
  std::lock_guard<std::mutex> g(send_mu_);
  if (state_.load() != State::kEstablished || !transport_) {
    return Fail(Error::New("sim: connection is not established"));
  }
  Bytes body(plaintext.begin(), plaintext.end());
  if (compress_) {
    compress_ = false;
    uint8_t flags = body.empty() ? 0 : body[0];
    auto packed = Deflate(body.empty() ? ByteView{} : ByteView(body).subspan(1));
    if (!packed) return Fail(packed.error());
    body = Concat({Bytes{static_cast<uint8_t>(flags | 2)}, *packed});
  }
  auto ciphertext = GcmSeal(write_key_, write_counter_++, body, {});
  if (!ciphertext) return Fail(ciphertext.error());
  if (ciphertext->size() >= (size_t{1} << 24)) return Fail(Error::New("sim: frame too large"));
  if (corrupt_) {
    corrupt_ = false;
    ciphertext->back() ^= 0x01;
  }
  Bytes framed = Framed(*ciphertext);
  if (coalesce_) {
    if (!coalesced_) {
      coalesced_ = std::move(framed);
      return Ok();
    }
    Bytes both = Concat({*coalesced_, framed});
    coalesced_.reset();
    coalesce_ = false;
    transport_->Write(std::move(both), true);
    return Ok();
  }
  if (!split_.empty()) {
    std::vector<size_t> cuts = std::move(split_);
    split_.clear();
    size_t start = 0;
    for (size_t cut : cuts) {
      cut = std::min(cut, framed.size());
      if (cut <= start) continue;
      transport_->Write(Bytes(framed.begin() + start, framed.begin() + cut), true);
      start = cut;
    }
    transport_->Write(Bytes(framed.begin() + start, framed.end()), true);
    return Ok();
  }
  transport_->Write(std::move(framed), true);
  return Ok();
}

void Connection::SendRaw(Bytes message, bool binary) {
  std::lock_guard<std::mutex> g(send_mu_);
  if (transport_) transport_->Write(std::move(message), binary);
}

Result<Bytes> Connection::ReceiveFrame(const Context& ctx) { return received_.Receive(ctx); }

void Connection::Close() {
  std::lock_guard<std::mutex> g(send_mu_);
  if (transport_) transport_->Close();
}

void Connection::Shutdown() {
  std::unique_ptr<ServerTransport> transport;
  {
    std::lock_guard<std::mutex> g(send_mu_);
    transport = std::move(transport_);
    state_.store(State::kClosed);
  }
}

Status Connection::WaitClosed(const Context& ctx) { return closed_.Wait(ctx); }

void Connection::SplitNextFrame(std::vector<size_t> cuts) {
  std::sort(cuts.begin(), cuts.end());
  std::lock_guard<std::mutex> g(send_mu_);
  split_ = std::move(cuts);
}

void Connection::CoalesceNextFrames() {
  std::lock_guard<std::mutex> g(send_mu_);
  coalesce_ = true;
}

void Connection::CorruptNextFrame() {
  std::lock_guard<std::mutex> g(send_mu_);
  corrupt_ = true;
}

void Connection::CompressNextFrame() {
  std::lock_guard<std::mutex> g(send_mu_);
  compress_ = true;
}

}  // namespace kestrel::sim
