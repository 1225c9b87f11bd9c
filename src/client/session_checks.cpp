// The session controller's checks of what the server sends beyond the dialogue's texts: the
// addresses of its sign-in reply and the lines it sends unasked.
#include <cerrno>
#include <cstring>
#include <string>

#include "client/reply_check.h"
#include "client/transport.h"
#include "client/tunnel_client1.h"
#include "platform/sockets.h"

namespace v6tunnel {
namespace {
constexpr std::size_t kReplyMax = 255;
}  // namespace

bool TSessionController::TunnelEndsAcceptable(const TTunnelAddresses& a) {
  platform::HostNetworks host;
  const int rc = options_.hostNetworks ? options_.hostNetworks(&host) : -ENOSYS;
  const std::string why = rc < 0 ? "this host's addresses and routes cannot be read (" +
                                       std::string(std::strerror(-rc)) + ")"
                                 : RefusedTunnelEnds(a, serverV4_, host);
  if (why.empty()) return true;
  Failure1("-ERR tunnel addresses refused.");
  Note("nothing built: " + why);
  return false;
}

void TSessionController::DropUnrequestedLines() {
  if (state_ != ssTunnelUp) return;
  while (InputWaiting()) {
    if (TextEof(InStream)) return;  // the peer closed: the next exchange reports it
    ShortString line;
    ReadText(InStream, line, kReplyMax);
    SkipLine(InStream);
    if (const std::int32_t status = TakeStatus(); status != 0) {
      Failure1("-ERR read failed.");
      NoteSocketError(status);
      Disconnect();
      return;
    }
    if (++unrequestedLines_ > kUnrequestedLinesMax) {
      Failure1("-ERR too many lines from server.");
      Note("more than " + std::to_string(kUnrequestedLinesMax) +
           " lines from the server answered no request between two keep-alives");
      Disconnect();
      return;
    }
    Note("dropped a line from the server that answers no request: " + WithTokenHidden(line).str());
  }
}

bool TSessionController::InputWaiting() {
  if (InStream.BufPos < InStream.BufEnd) return true;
  if (tls_ && tls_->Pending()) return true;  // decrypted already, unseen by the socket
  platform::SocketPollEntry e{InStream.Handle, true, false, false, false, false, false};
  return platform::SocketPoll(&e, 1, 0) > 0 && (e.canRead || e.hasExcept);
}

}  // namespace v6tunnel
