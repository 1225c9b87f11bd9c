// The RADIUS authentication method.
#include "auth/authrad.h"

#include "auth/radclnt.h"
#include "util/strstuff.h"

namespace v6tunnel {
namespace {

// Puts sign-in questions to the RADIUS servers and turns each result code into a return value plus
// `decided`. Password and challenge requests build the outgoing name with RadiusName and read the
// result through MapResult. HasPassword and UserExists send marked names through the inherited
// CheckPassword, which ends in Authenticate here.
TAuthRad* authRad = nullptr;

// User "ann" in realm "office" goes out as "ann@office"; without a realm the name stays "ann".
ShortString RadiusName(const ShortString& user, const ShortString& realm) {
  if (realm.empty()) return user;
  return user + "@" + realm;
}

// Accept: yes, decided. Refused: no, decided. No answer: no, undecided.
bool MapResult(std::uint8_t result, bool& decided) {
  // Any code other than these two counts as no answer, so the caller can tell silence from a
  // refusal.
  decided = result == rrAccepted || result == rrRefused;
  return result == rrAccepted;
}

}  // namespace

bool TAuthRad::Authenticate(const ShortString& user, const ShortString& realm,
                            const ShortString& extraInfo, const ShortString& password,
                            bool& decided, ShortString& homeDir, std::size_t homeDirCapacity,
                            TAccessList& /*access*/, bool& isSupervisor) {
  // The outputs are set before the request, so a refusal or silence leaves them defined too.
  homeDir.Assign("\\unknown", homeDirCapacity);
  isSupervisor = false;
  const ShortString name = RadiusName(user, realm);
  RadiusPacket reply;
  const bool accepted = MapResult(RadiusPasswordRequest(name, extraInfo, password, reply), decided);
  // The whole outgoing name is compared: "Supervisor" matches, "supervisor@office" does not.
  if (accepted) isSupervisor = LowerStr(name) == "supervisor";
  return accepted;
}

bool TAuthRad::CheckChallenge(const ShortString& user, const ShortString& realm,
                              const ShortString& extraInfo, const ShortString& challenge,
                              const ShortString& response, std::uint8_t ident, bool& decided) {
  TRadiusPrefix prefix;
  return CheckChallengeFor(user, realm, extraInfo, challenge, response, ident, decided, prefix);
}

bool TAuthRad::CheckChallengeFor(const ShortString& user, const ShortString& realm,
                                 const ShortString& extraInfo, const ShortString& challenge,
                                 const ShortString& response, std::uint8_t ident, bool& decided,
                                 TRadiusPrefix& prefix) {
  RadiusPacket reply;
  // Cleared first, so a refused or unanswered request cannot leave the caller's earlier prefix in
  // place.
  prefix = TRadiusPrefix{};
  const bool accepted = MapResult(
      RadiusChallengeRequest(RadiusName(user, realm), extraInfo, challenge, response, ident, reply),
      decided);
  if (accepted) RadiusRoutedPrefix(reply, prefix);
  return accepted;
}

bool TAuthRad::HasPassword(const ShortString& user, const ShortString& realm,
                           const ShortString& extraInfo, bool& decided) {
  RadiusReloadIfChanged();  // the secret of the current file, also on a run's first call
  // The mark precedes the user only and the realm is added later: "#haspassword ann@office".
  return CheckPassword(ShortString("#haspassword ") + user, realm, extraInfo, RadiusSecret(),
                       decided);
}

bool TAuthRad::UserExists(const ShortString& user, const ShortString& realm,
                          const ShortString& extraInfo, bool& decided) {
  // Must come before RadiusSecret() is read below, or a changed file would still be asked with the
  // old secret.
  RadiusReloadIfChanged();
  return CheckPassword(ShortString("#exists ") + user, realm, extraInfo, RadiusSecret(), decided);
}

void InitAuthRad() {
  if (!authRad) authRad = new TAuthRad();
}

TAuthRad* AuthRad() noexcept { return authRad; }

}  // namespace v6tunnel
