// Administrator rights and running a tool as root.
//
// The authority is a platform setting, KORVANE_AUTHORIZATION:
//   pkexec (default)  the tool runs through /usr/bin/pkexec, which asks the user's polkit agent. pkexec
//                     clears the environment, so it is refused (denied) unless the platform root is "/";
//                     the tool is not run (tool environment error) unless it, every entry beside it and
//                     every folder above it belong to root and are writable by no one else. pkexec's
//                     status 126 (dialog dismissed) reads as cancelled; 127 reads by what pkexec said:
//                     not authorised (denied), no authentication agent (interaction not allowed), no
//                     polkit authority (internal), or the tool could not be run (tool execute failure).
//   grant             a test double: the tool runs as the caller, gaining no rights, with the minimal
//                     child environment and the platform settings.
//   refuse            a test double: the rights are cancelled and nothing runs.
// Any other value is refused (denied).
//
// A started tool is waited for through its pidfd: the caller watches `pidfd` and then reaps exactly
// that child. SIGCHLD is at its default disposition from the start until the reap, so that an
// inherited "ignore" cannot reap the child first; the caller's disposition is restored then.
//
// The tool's standard error (and pkexec's, which it shares) is a pipe: what arrives is passed on to the
// caller's standard error and its last part kept, so that the caller can show why a run failed. The
// end of the run is the child's end, not the pipe's: a program the tool started may hold the pipe open.
#pragma once

#include "Platform/System/Subprocess.h"

#include <sys/types.h>

#include <csignal>
#include <cstddef>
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
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
inline constexpr OSStatus errAuthorizationInternal = -60008;
inline constexpr OSStatus errAuthorizationToolExecuteFailure = -60031;
inline constexpr OSStatus errAuthorizationToolEnvironmentError = -60032;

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

// The most of the tool's standard error that is kept: its last part.
inline constexpr std::size_t kPrivilegedOutputKept = 8192;

// A tool started with rights, to be reaped with AuthorizationReapChild.
struct PrivilegedChild {
    pid_t pid = -1;
    int pidfd = -1;     // readable once the child has ended
    int errorFd = -1;   // the read end of the child's standard error, non-blocking
    AuthorityKind kind = AuthorityKind::Pkexec;
    std::string program;  // what was run: pkexec or the tool
    std::string tool;
    struct sigaction previousSigchld {};
    std::string errorOutput;  // the last kPrivilegedOutputKept bytes of the child's standard error
    // When nothing was started: why, and the program that could not be started (pkexec or the tool).
    std::string problem;
    std::string failedProgram;
};

// Starts the tool at `path` (absolute) with `arguments`. Answers 0 with the child; the tool environment
// error when the pkexec authority finds the tool's location unsafe (nothing runs, no rights are asked
// for); errAuthorizationToolExecuteFailure when nothing could be started (the child then holds no
// process and SIGCHLD is untouched). `child->problem` says why nothing started.
OSStatus AuthorizationExecuteWithPrivileges(const AuthorizationRef& authorization, const std::string& path,
    std::uint32_t options, const std::vector<std::string>& arguments, PrivilegedChild* child);

struct PrivilegedOutcome {
    OSStatus status = errAuthorizationSuccess;  // the authority's refusal, at the run or before it
    ProgramOutcome tool;                        // how the tool ended, when it ran
    // Why the authority refused or nothing ran, in its own words (pkexec's first line, the safety
    // check's finding, the error of a program that could not be started).
    std::string message;
    std::string failedProgram;  // the program that could not be started, when that was the failure
    std::string errorOutput;    // the last part of the tool's standard error
};

// Reads what the child wrote on its standard error so far, without blocking: passes it on to ours and
// keeps its last part. False once the pipe has ended (or failed): it need not be watched any more.
bool AuthorizationReadChildOutput(PrivilegedChild& child);

// Reaps `child` (that child only, waiting for it when it has not ended yet, reading its standard error
// meanwhile), reads what is left in the pipe, closes its descriptors and restores the caller's SIGCHLD
// disposition. For pkexec, its statuses 126 and 127 read as the authority's refusal (see above).
PrivilegedOutcome AuthorizationReapChild(PrivilegedChild& child);

// Why pkexec would refuse to run `tool` for its location: empty when the tool, the entries beside it
// and every folder above belong to root and are writable by no one else.
std::string unsafeToolLocation(const std::string& tool);

}  // namespace kvn
