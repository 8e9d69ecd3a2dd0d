#include "protocol/core/socket/handshake.h"

#include <atomic>

#include "base/task_group.h"
#include "protocol/core/socket/cert_verify.h"
#include "protocol/core/socket/noise_handshake.h"
#include "protocol/core/socket/service_constants.h"
#include "protocol/core/socket/socket_errors.h"

namespace kestrel::socket {
namespace {

const Error kErrProtoParse = Error::New("proto: cannot parse invalid wire-format data");
const Error kErrProtoSerialize = Error::New("proto: failed to serialize message");

Result<Bytes> Marshal(const google::protobuf::MessageLite& msg) {
  Bytes out(msg.ByteSizeLong());
  if (!msg.SerializeToArray(out.data(), static_cast<int>(out.size()))) return Fail(kErrProtoSerialize);
  return out;
}

// Waits for the server hello: the first of a frame, the socket's context
// ending, the caller's context ending and the handshake wait passing.
Result<Frame> WaitForResponse(const Context& ctx, FrameSocket& fs, const HandshakeConfig& config) {
  Context socket_ctx = fs.GetContext();
  auto [wait_ctx, cancel_wait] = WithCancel(socket_ctx);
  uint64_t hook = ctx.OnDone(cancel_wait);
  std::atomic<bool> timed_out{false};
  Result<Frame> frame = Fail(kErrSocketClosed);
  {
    TaskGroup timer(config.log ? config.log : NewNoopLogger(), wait_ctx);
    ClockPtr clock = config.clock ? config.clock : RealClock();
    timer.Go("handshake timer", [&, cancel = cancel_wait](const Context& tctx) {
      if (clock->Sleep(tctx, config.handshake_wait)) {
        timed_out.store(true);
        cancel();
      }
    });
    frame = fs.Frames().Receive(wait_ctx);
    cancel_wait();
  }
  ctx.RemoveOnDone(hook);
  if (frame) return frame;
  if (timed_out.load()) return Fail(kErrHandshakeTimedOut);
  if (ctx.Done() && !socket_ctx.Done()) return Fail(*ctx.Err());
  return Fail(Extend(kErrSocketClosed, " while waiting for handshake response"));
}

}  // namespace

Status StartHandshake(NoiseHandshake& nh, const HandshakeConfig& config) {
  if (auto st = nh.Start(kNoiseProtocolName, kConnHeader); !st) return Fail(st.error());
  return nh.Authenticate(config.ephemeral.pub);
}

Result<Bytes> ProcessServerHello(NoiseHandshake& nh, ByteView response, const HandshakeConfig& config) {
  WAWebProtobufsWa6::HandshakeMessage message;
  if (!message.ParseFromArray(response.data(), static_cast<int>(response.size()))) {
    return Fail(Errorf("failed to unmarshal handshake response: %w", kErrProtoParse));
  }
  const auto& server_hello = message.serverhello();
  if (server_hello.ephemeral().size() != 32 || !server_hello.has_static_() || !server_hello.has_payload()) {
    return Fail(Error::New("missing parts of handshake response"));
  }
  ByteView server_ephemeral = AsBytes(server_hello.ephemeral());

  if (auto st = nh.Authenticate(server_ephemeral); !st) return Fail(st.error());
  if (auto st = nh.MixSharedSecretIntoKey(config.ephemeral.priv, server_ephemeral); !st) {
    return Fail(Errorf("failed to mix server ephemeral key in: %w", st.error()));
  }

  auto static_plain = nh.Decrypt(AsBytes(server_hello.static_()));
  if (!static_plain) return Fail(Errorf("failed to decrypt server static ciphertext: %w", static_plain.error()));
  if (static_plain->size() != 32) {
    return Fail(Errorf("unexpected length of server static plaintext %d (expected 32)", static_plain->size()));
  }
  if (auto st = nh.MixSharedSecretIntoKey(config.ephemeral.priv, *static_plain); !st) {
    return Fail(Errorf("failed to mix server static key in: %w", st.error()));
  }

  auto cert = nh.Decrypt(AsBytes(server_hello.payload()));
  if (!cert) return Fail(Errorf("failed to decrypt noise certificate ciphertext: %w", cert.error()));
  ClockPtr clock = config.clock ? config.clock : RealClock();
  if (auto st = VerifyServerCert(*cert, *static_plain, config.root_key, clock->WallNow()); !st) {
    return Fail(Errorf("failed to verify server cert: %w", st.error()));
  }

  auto encrypted_pub = nh.Encrypt(config.noise_pub);
  if (!encrypted_pub) return Fail(encrypted_pub.error());
  if (auto st = nh.MixSharedSecretIntoKey(config.noise_priv, server_ephemeral); !st) {
    return Fail(Errorf("failed to mix noise private key in: %w", st.error()));
  }

  if (!config.payload) return Fail(Error::New("got nil client payload"));
  auto payload_bytes = Marshal(*config.payload);
  if (!payload_bytes) return Fail(Errorf("failed to marshal client finish payload: %w", payload_bytes.error()));
  auto encrypted_payload = nh.Encrypt(*payload_bytes);
  if (!encrypted_payload) return Fail(encrypted_payload.error());

  WAWebProtobufsWa6::HandshakeMessage finish;
  finish.mutable_clientfinish()->set_static_(std::string(AsText(*encrypted_pub)));
  finish.mutable_clientfinish()->set_payload(std::string(AsText(*encrypted_payload)));
  auto finish_bytes = Marshal(finish);
  if (!finish_bytes) return Fail(Errorf("failed to marshal handshake finish message: %w", finish_bytes.error()));
  return finish_bytes;
}

Result<std::shared_ptr<NoiseSocket>> DoHandshake(const Context& ctx, std::shared_ptr<FrameSocket> fs,
                                                 const HandshakeConfig& config) {
  NoiseHandshake nh;
  if (auto st = StartHandshake(nh, config); !st) return Fail(st.error());

  WAWebProtobufsWa6::HandshakeMessage hello;
  hello.mutable_clienthello()->set_ephemeral(std::string(AsText(config.ephemeral.pub)));
  auto hello_bytes = Marshal(hello);
  if (!hello_bytes) return Fail(Errorf("failed to marshal handshake message: %w", hello_bytes.error()));
  if (auto st = fs->SendFrame(*hello_bytes); !st) {
    return Fail(Errorf("failed to send handshake message: %w", st.error()));
  }

  auto response_frame = WaitForResponse(ctx, *fs, config);
  if (!response_frame) return Fail(response_frame.error());
  auto finish_bytes = ProcessServerHello(nh, response_frame->data, config);
  if (!finish_bytes) return Fail(finish_bytes.error());
  if (auto st = fs->SendFrame(*finish_bytes); !st) {
    return Fail(Errorf("failed to send handshake finish message: %w", st.error()));
  }

  auto ns = nh.Finish(fs, config.on_frame, config.on_disconnect, config.log ? config.log : NewNoopLogger());
  if (!ns) return Fail(Errorf("failed to create noise socket: %w", ns.error()));
  return ns;
}

}  // namespace kestrel::socket
