// The RADIUS authentication method: password, challenge and the "#haspassword"/"#exists"
// pseudo-user questions put to the RADIUS servers of the RADIUS client.
#pragma once

#include "auth/auth_obj.h"
#include "auth/radprefix.h"

namespace v6tunnel {

// Accept gives true and decided; a refusal (or no server configured) false and decided; no
// answer false and undecided. User names go out as "user" or "user@realm".
class TAuthRad : public TAuthentication {
 public:
  // HomeDir becomes "\unknown"; IsSupervisor when the name (no realm) is "supervisor" in any
  // case. Access is left alone.
  bool Authenticate(const ShortString& user, const ShortString& realm, const ShortString& extraInfo,
                    const ShortString& password, bool& decided, ShortString& homeDir,
                    std::size_t homeDirCapacity, TAccessList& access, bool& isSupervisor) override;
  bool CheckChallenge(const ShortString& user, const ShortString& realm,
                      const ShortString& extraInfo, const ShortString& challenge,
                      const ShortString& response, std::uint8_t ident, bool& decided) override;
  // CheckChallenge that also hands over the routed prefix of an Access-Accept (length 0 when
  // it names none).
  bool CheckChallengeFor(const ShortString& user, const ShortString& realm,
                         const ShortString& extraInfo, const ShortString& challenge,
                         const ShortString& response, std::uint8_t ident, bool& decided,
                         TRadiusPrefix& prefix);
  // Password requests for "#haspassword <user>" and "#exists <user>" with the shared secret
  // as the password.
  bool HasPassword(const ShortString& user, const ShortString& realm, const ShortString& extraInfo,
                   bool& decided) override;
  bool UserExists(const ShortString& user, const ShortString& realm, const ShortString& extraInfo,
                  bool& decided) override;
};

// Creates AuthRad once; later calls do nothing.
void InitAuthRad();
// The start-up instance; null before InitAuthRad. It lives until the process ends.
TAuthRad* AuthRad() noexcept;

}  // namespace v6tunnel
