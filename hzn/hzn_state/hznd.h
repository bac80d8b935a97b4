#pragma once
// Where the programs of this system meet the product's daemon hznd, which lies outside it: always
// through files, a kernel set or a socket, never by a call.
//  - its pid file, whose existence the CAPTCHA daemon requires (the content is not read);
//  - the saved state it writes (see state.h);
//  - the kernel set of actively blocked addresses, which it creates and fills; the firewall only
//    matches it and the CAPTCHA daemon only deletes single members;
//  - the Unix socket it serves, on which the event index daemon writes framed block requests
//    without reading a reply.
#include "kx_file/file.h"

namespace hzn_state {

inline constexpr char kHzndPidPath[] = "/var/hzn/data/hznd.pid";
inline constexpr char kHzndProgram[] = "/var/hzn/bin/hznd";
inline constexpr char kActiveResponseSet[] = "KX-ACTIVE-RESPONSE";
inline constexpr char kIndexdSocketPath[] = "/var/hzn/data/hznindexd.sock";
inline constexpr char kBlocklistFlag[] = "hznindexd-blocklist";

// True when the daemon's pid file exists.
inline bool HzndPresent() { return kx_file::FileExists(kHzndPidPath); }

}  // namespace hzn_state
