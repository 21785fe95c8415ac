// Administrator rights and running a tool as root.
//
// The authority is a platform setting, KORVANE_AUTHORIZATION:
//   pkexec (default)  the tool runs through /usr/bin/pkexec, which asks the user's polkit agent. pkexec
//                     clears the environment, so it is refused (denied) unless the platform root is "/";
//                     it is refused too unless the tool, every entry beside it and every folder above it
//                     belong to root and are writable by no one else. pkexec's status 126 (dialog
//                     dismissed) reads as cancelled, 127 (not authorised) as denied.
//   grant             a test double: the tool runs as the caller, gaining no rights, with the minimal
//                     child environment and the platform settings.
//   refuse            a test double: the rights are cancelled and nothing runs.
// Any other value is refused (denied).
//
// A started tool is waited for through its pidfd: the caller watches `pidfd` and then reaps exactly
// that child. SIGCHLD is at its default disposition from the start until the reap, so that an
// inherited "ignore" cannot reap the child first; the caller's disposition is restored then.
#pragma once

#include "Platform/System/Subprocess.h"

#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kvn {

using OSStatus = std::int32_t;

inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidRef = -60002;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationToolExecuteFailure = -60031;

inline constexpr std::uint32_t kAuthorizationFlagInteractionAllowed = 1u << 0;
inline constexpr std::uint32_t kAuthorizationFlagExtendRights = 1u << 1;
inline constexpr std::uint32_t kAuthorizationFlagPreAuthorize = 1u << 4;

inline constexpr const char* kAuthorizationRightExecute = "system.privilege.admin";

struct AuthorizationItem {
    std::string name;
    std::string value;
    std::uint32_t flags = 0;
};
using AuthorizationRights = std::vector<AuthorizationItem>;

enum class AuthorityKind { Pkexec, Grant, Refuse, Unknown };

// What the platform setting chose, with the places the pkexec authority depends on.
struct AuthorityConfiguration {
    AuthorityKind kind = AuthorityKind::Pkexec;
    std::string pkexecPath = "/usr/bin/pkexec";
    std::string platformRoot = "/";
};
// Read once from KORVANE_AUTHORIZATION and KORVANE_ROOT.
AuthorityConfiguration authorityConfiguration();
// Tests hand in another configuration (a stand-in for pkexec, another root); nullopt goes back.
void setAuthorityConfigurationForTesting(std::optional<AuthorityConfiguration> configuration);

class Authorization {
public:
    const AuthorityConfiguration& authority() const { return authority_; }
    explicit Authorization(AuthorityConfiguration authority) : authority_(std::move(authority)) {}

private:
    AuthorityConfiguration authority_;
};
using AuthorizationRef = std::shared_ptr<const Authorization>;

// Obtains the rights named in `rights` for the one run that follows. Answers 0 and sets `*authorization`,
// or the refusal: cancelled for the refusing double, denied for pkexec under another platform root
// or an unknown authority.
OSStatus AuthorizationCreate(const AuthorizationRights* rights, std::uint32_t flags, AuthorizationRef* authorization);

// A tool started with rights, to be reaped with AuthorizationReapChild.
struct PrivilegedChild {
    pid_t pid = -1;
    int pidfd = -1;  // readable once the child has ended
    AuthorityKind kind = AuthorityKind::Pkexec;
    struct sigaction previousSigchld {};
};

// Starts the tool at `path` (absolute) with `arguments`. Answers 0 with the child, denied when the pkexec
// authority finds the tool's folders unsafe, or errAuthorizationToolExecuteFailure when nothing could
// be started (the child is then empty and SIGCHLD untouched).
OSStatus AuthorizationExecuteWithPrivileges(const AuthorizationRef& authorization, const std::string& path,
    std::uint32_t options, const std::vector<std::string>& arguments, PrivilegedChild* child);

struct PrivilegedOutcome {
    OSStatus status = errAuthorizationSuccess;  // the authority's refusal, when it refused at the run
    ProgramOutcome tool;                        // how the tool ended, when it ran
};

// Reaps `child` (that child only, waiting for it when it has not ended yet), closes its pidfd and
// restores the caller's SIGCHLD disposition.
PrivilegedOutcome AuthorizationReapChild(PrivilegedChild& child);

// Why pkexec would refuse to run `tool` for its location: empty when the tool, the entries beside it
// and every folder above belong to root and are writable by no one else.
std::string unsafeToolLocation(const std::string& tool);

}  // namespace kvn
