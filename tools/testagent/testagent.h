// A small agent for tests and the demo: it enrols with a join token
// (pinning the agent port's certificate by the fingerprint the token
// carries, as agents do), syncs over POST and reads stream frames, all in
// the agent link's own messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "moatwarden/v1/agent.pb.h"

namespace mw::http {
class Client;
class ClientStream;
}  // namespace mw::http

namespace mw::testagent {

namespace pb = ::moatwarden::v1;

// A join token as the token command prints it: the token, then "@" and the
// agent port's certificate fingerprint when it is self-signed.
struct JoinToken {
  std::string token;
  std::string fingerprint;  // "" when the token carries none
};
JoinToken SplitToken(std::string_view text);

struct Options {
  std::string url;  // the agent port, "https://127.0.0.1:17453" or "http://…"
  std::string hostname;
  std::string version = "0.1.0";
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
};

// The frames of one open stream.
class Stream {
 public:
  explicit Stream(std::unique_ptr<http::ClientStream> body);
  ~Stream();
  Stream(Stream&&) noexcept;
  int status() const;
  // The next frame: a 4-byte big-endian length, then a SyncResponse. Fails
  // at the end of the stream, on a frame over 32 MiB, or one that does not
  // decode.
  Result<pb::SyncResponse> Next();

 private:
  Status readFull(char* buf, size_t n);
  std::unique_ptr<http::ClientStream> body_;
};

class Agent {
 public:
  explicit Agent(Options options);
  ~Agent();

  // Enrols with the join token; with a fingerprint in it, every later
  // exchange pins the port's certificate to it. A non-200 answer is an
  // error carrying its body.
  Status Enrol(std::string_view join_token);
  // Sends req as this machine's sync (hostname, version and cursors filled
  // in when left empty) and keeps the reply's cursors and revision. A reply
  // that is not 200 is an error.
  Result<pb::SyncResponse> Sync(pb::SyncRequest req = {});
  // Opens the stream from the cursors held.
  Result<Stream> OpenStream();

  // A sanction as an agent reports it (an address in prefix form), ids
  // counting up from 1.
  pb::Sanction Ban(std::string_view value, std::string_view rule = "ssh-auth",
                   std::chrono::seconds length = std::chrono::hours(1));

  const std::string& credential() const { return credential_; }
  const std::string& revision() const { return revision_; }
  uint64_t fleetCursor() const { return fleet_; }
  uint64_t liftCursor() const { return lift_; }

 private:
  http::Client& client();

  Options opt_;
  std::string pin_;
  std::unique_ptr<http::Client> client_;
  std::string credential_;
  std::string revision_;
  uint64_t fleet_ = 0, lift_ = 0, order_ = 0, acked_ = 0, nextID_ = 1;
};

}  // namespace mw::testagent
