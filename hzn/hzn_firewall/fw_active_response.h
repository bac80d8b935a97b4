#pragma once
// The active-response chain: drops the traffic of the members of the kernel set
// KX-ACTIVE-RESPONSE, which the product's daemon makes and fills, and lets them reach the CAPTCHA
// unblock page on port 29999 when that feature is set up. Runs on the engine's one task.
#include <string>

#include "kx/error.h"
#include "kx_iptables/iptables.h"

namespace hzn_firewall {

inline constexpr char kRecaptchaMarker[] = "/var/hzn/data/.recaptcha_setup";

// Row 5. Never fails.
kx::Result<std::string> fw_active_response(kx_iptables::TIPTablesOut& out);

// FW_AR_RECAPTCHA exactly "on" and the marker file there.
bool RecaptchaOn();

}  // namespace hzn_firewall
